// The IP stacks behind a TUN device and what they ask of their handler.
//
//  - "system": the kernel terminates TCP. Packets from the device are
//    rewritten by a NAT of ours to a listener on the device's own address
//    and the original destination is looked up by the accepted peer's port.
//    UDP and ICMP echo are handled in user space.
//  - the user-space stack ("gvisor"): TCP of our own (component/tun/ustack)
//    as well as UDP and ICMP echo.
//  - "mixed": system TCP, user-space UDP (the same as "system" here, since
//    the system stack already keeps UDP in user space).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/net/conn.h"
#include "common/pool/pool.h"
#include "common/asio/asio.h"
#include "component/tun/device.h"

namespace nimbra::tun {

inline const ErrorKind ErrUnknownStack{"unknown stack"};

// Answers of one UDP flow go back through it; safe from any thread.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // Sends payload to the flow's client as if from `from`.
  virtual Result<> WritePacket(std::span<const uint8_t> payload, const net::AddrPort& from) = 0;
};
using PacketWriterPtr = std::shared_ptr<PacketWriter>;

class Handler {
 public:
  virtual ~Handler() = default;
  // One TCP connection the stack accepted (runs on the connection's executor).
  virtual Task<void> NewConnection(net::ConnPtr conn, net::AddrPort src, net::AddrPort dst) = 0;
  // One UDP datagram; the buffer's content is the payload.
  virtual void NewPacket(pool::Buffer payload, net::AddrPort src, net::AddrPort dst, PacketWriterPtr writer) = 0;
  // Whether an echo request to dst is answered by the stack itself; false
  // asks the stack to forward it (ForwardPing).
  virtual bool PingLocally(const net::IP& src, const net::IP& dst) = 0;
  // Sends an echo request to dst over the real network and calls done with
  // the reply's ICMP message (empty on failure); null: no forwarding.
  using PingDone = std::function<void(std::span<const uint8_t> reply)>;
  virtual void ForwardPing(const net::IP& src, const net::IP& dst, std::span<const uint8_t> icmp, PingDone done) = 0;
};

struct StackOptions {
  Device* device = nullptr;  // owned by the caller; outlives the stack
  std::shared_ptr<Handler> handler;
  std::chrono::seconds udp_timeout{300};
  uint32_t gso_max_size = 65536;  // largest super-packet written, with a GSO device
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual Result<> Start() = 0;
  // Stops reading the device and accepting; idempotent.
  virtual Result<> Close() = 0;
};

// kind: "system", "mixed", "gvisor" (any letter case).
Result<std::shared_ptr<Stack>> NewStack(std::string_view kind, StackOptions o);

std::shared_ptr<Stack> NewSystemStack(StackOptions o);
std::shared_ptr<Stack> NewUserStack(StackOptions o);

}  // namespace nimbra::tun
