// Moving packets in and out of a TUN device for the stacks: one reader
// thread per device (poll on the descriptor and an eventfd that Stop raises)
// and writes from any thread (one write(2) per packet is atomic on a TUN
// descriptor). Stop gives the device up at once: the descriptor is swapped
// for /dev/null, so the interface and its routes go away while late writers
// of UDP answers still hold a valid descriptor number.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "component/tun/device.h"
#include "component/tun/ip.h"
#include "component/tun/stack.h"

namespace nimbra::tun {

class DeviceCore : public std::enable_shared_from_this<DeviceCore> {
 public:
  DeviceCore(int fd, uint32_t mtu) : fd_(fd), mtu_(mtu) {}
  ~DeviceCore();
  void Write(std::span<const uint8_t> pkt);
  // An IP packet from -> to around an ICMP/ICMPv6 echo reply; `id` replaces
  // the echo identifier (a kernel ping socket answers with its own).
  void WriteIcmp(const net::IP& from, const net::IP& to, std::span<const uint8_t> icmp, uint16_t id);
  // An IP/UDP packet to the client.
  Result<> WriteUDP(const net::AddrPort& from, const net::AddrPort& to, std::span<const uint8_t> payload);
  void GiveUp();
  int Fd() const { return fd_; }
  uint32_t MTU() const { return mtu_; }

 private:
  int fd_;
  uint32_t mtu_;
};

// Waits on fd and on the eventfd `wake`; calls on_ready each time fd is
// readable, returns when wake is raised or fd fails.
void PollLoop(int fd, int wake, const std::function<void()>& on_ready);

class DeviceIO {
 public:
  explicit DeviceIO(Device* d) : device_(d) {}
  ~DeviceIO() { Stop(); }
  // Takes the device's descriptor and starts the reader thread.
  Result<> Start(std::function<void(std::span<uint8_t>)> on_packet);
  void Stop();
  void Write(std::span<const uint8_t> pkt) { core_->Write(pkt); }
  PacketWriterPtr Writer(const net::AddrPort& client);
  // UDP and ICMP echo, which both stacks keep in user space: a datagram
  // goes to the handler with a writer for its answers; an echo request is
  // answered here or forwarded as the handler decides.
  void HandleUserSpace(ip::Packet& p, Handler& h);
  const std::shared_ptr<DeviceCore>& Shared() const { return core_; }

 private:
  void Run(std::function<void(std::span<uint8_t>)> on_packet);

  Device* device_;
  std::shared_ptr<DeviceCore> core_;
  int wake_ = -1;
  std::thread reader_;
};

}  // namespace nimbra::tun
