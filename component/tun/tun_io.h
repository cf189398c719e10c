// Moving packets in and out of a TUN device for the stacks: one reader
// thread per device (poll on the descriptor and an eventfd that Stop raises)
// and writes from any thread (one write(2) per packet is atomic on a TUN
// descriptor). With GSO every packet carries a virtio-net header: plain
// packets get a zero one, super-packets the offload they need. Stop gives the device up at once: the descriptor is swapped
// for /dev/null, so the interface and its routes go away while late writers
// of UDP answers still hold a valid descriptor number.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "common/pool/pool.h"
#include "component/tun/device.h"
#include "component/tun/ip.h"
#include "component/tun/stack.h"

namespace nimbra::tun {

// One packet read from the device. `header` points at the virtio-net header
// right before `packet` when the device has one (null otherwise). `storage`
// is the pooled buffer both lie in, when they do: a handler may keep it by
// moving it out, and the reader takes a new one.
struct Frame {
  std::span<uint8_t> packet;
  ip::Offload off;
  uint8_t* header = nullptr;
  pool::Buffer* storage = nullptr;
};

class DeviceCore : public std::enable_shared_from_this<DeviceCore> {
 public:
  DeviceCore(int fd, uint32_t mtu, bool vnet) : fd_(fd), mtu_(mtu), vnet_(vnet) {}
  ~DeviceCore();
  // A packet without offload (complete checksums, at most the MTU).
  void Write(std::span<const uint8_t> pkt);
  // A packet with its offload; only on a device with virtio-net headers.
  void Write(const ip::Offload& off, std::span<const uint8_t> pkt);
  // The first n bytes of a frame's packet, with the frame's own header.
  void WriteBack(const Frame& f, size_t n);
  bool Vnet() const { return vnet_; }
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
  bool vnet_;
};

// Waits on fd and on the eventfd `wake`; calls on_ready each time fd is
// readable, returns when wake is raised or fd fails.
void PollLoop(int fd, int wake, const std::function<void()>& on_ready);

class DeviceIO {
 public:
  explicit DeviceIO(Device* d) : device_(d) {}
  ~DeviceIO() { Stop(); }
  // Takes the device's descriptor and starts the reader thread; on_batch
  // runs after each run of packets read without waiting.
  Result<> Start(std::function<void(Frame&)> on_packet, std::function<void()> on_batch = {});
  void Stop();
  void Write(std::span<const uint8_t> pkt) { core_->Write(pkt); }
  void WriteBack(const Frame& f, size_t n) { core_->WriteBack(f, n); }
  PacketWriterPtr Writer(const net::AddrPort& client);
  // UDP and ICMP echo, which both stacks keep in user space: a datagram
  // goes to the handler with a writer for its answers; an echo request is
  // answered here or forwarded as the handler decides.
  void HandleUserSpace(ip::Packet& p, Handler& h);
  const std::shared_ptr<DeviceCore>& Shared() const { return core_; }

 private:
  void Run(std::function<void(Frame&)> on_packet, std::function<void()> on_batch);

  Device* device_;
  std::shared_ptr<DeviceCore> core_;
  int wake_ = -1;
  std::thread reader_;
};

}  // namespace nimbra::tun
