// Port hopping for the client: a packet connection that sends to one of the
// server's ports from one local socket and, at each hop, opens a new local
// socket and moves to a port drawn at random. The previous socket is still
// read until the next hop, so replies in flight are not lost. Everything
// received counts as coming from the server (QUIC follows by connection ID).
//
// Threading: lives on the executor of its first socket; Hop and the reads
// may be awaited from any executor.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/task/sync.h"

namespace nimbra::hysteria2 {

struct HopOptions {
  net::IP ip;
  std::vector<uint16_t> ports;  // not empty
  // A fresh local socket for the next port.
  std::function<Task<Result<net::PacketConnPtr>>()> open;
  // Waits until the next hop is due; false ends hopping. Null: a hop after
  // an interval drawn uniformly from [min_interval, max_interval].
  std::function<Task<bool>()> wait;
  std::chrono::milliseconds min_interval{30'000}, max_interval{30'000};
  // Index of the next port among n; null: uniform at random.
  std::function<size_t(size_t n)> pick;
};

class HopPacketConn final : public net::PacketConn {
 public:
  // Opens the first socket towards a port drawn from the list, and starts
  // the hop task.
  static Task<Result<std::shared_ptr<HopPacketConn>>> Open(HopOptions o);
  ~HopPacketConn() override;

  // The address every received datagram is reported from; give it to the
  // QUIC dial as the server address.
  net::AddrPort Remote() const { return remote_; }
  // Where datagrams go now.
  net::AddrPort Target() const;
  // Moves to a new socket and port now.
  Task<Result<>> Hop();

  Executor GetExecutor() const override { return ex_; }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<net::LentPacket>> WaitReadFrom() override;
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override;
  Result<> Close() override;
  net::Addr LocalAddr() const override;
  Result<> SetReadDeadline(net::TimePoint t) override;
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  HopPacketConn(Executor ex, HopOptions o) : ex_(ex), o_(std::move(o)), in_(ex, 256) {}
  uint16_t PickPort();
  void StartReading(net::PacketConnPtr pc);
  static Task<void> ReadLoop(std::weak_ptr<HopPacketConn> weak, net::PacketConnPtr pc);
  static Task<void> HopLoop(std::weak_ptr<HopPacketConn> weak);
  static Task<bool> WaitInterval(Executor ex, std::chrono::milliseconds lo, std::chrono::milliseconds hi,
                                 task::Event closed);

  Executor ex_;
  HopOptions o_;
  net::AddrPort remote_;
  mutable std::mutex mu_;
  net::PacketConnPtr cur_, prev_;  // under mu_
  net::AddrPort target_;           // under mu_
  bool closed_ = false;            // under mu_
  task::Event closed_event_;
  task::Channel<net::LentPacket> in_;
  std::atomic<net::TimePoint::rep> deadline_{net::kNoDeadline.time_since_epoch().count()};
};

}  // namespace nimbra::hysteria2

namespace nimbra::hysteria2 {

// The server's side of hopping: several UDP sockets (the ports of a range)
// read as one, so one QUIC listener sees a client whichever port it moved
// to. A reply leaves from the socket the peer last sent to.
class PortSet final : public net::PacketConn {
 public:
  // Reads `first` at once; replies to an unknown peer leave from it.
  static std::shared_ptr<PortSet> New(net::PacketConnPtr first);
  ~PortSet() override;
  // Reads another socket into the set from now on.
  void Add(net::PacketConnPtr pc);

  Executor GetExecutor() const override { return ex_; }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<net::LentPacket>> WaitReadFrom() override;
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override;
  Result<> Close() override;
  net::Addr LocalAddr() const override { return first_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  explicit PortSet(net::PacketConnPtr first);
  static Task<void> Pump(std::weak_ptr<PortSet> weak, net::PacketConnPtr pc);
  Executor ex_;
  net::PacketConnPtr first_;
  std::mutex mu_;
  std::vector<net::PacketConnPtr> socks_;                      // under mu_
  using PeerKey = std::array<uint8_t, 18>;  // the address as IPv6 and the port
  static PeerKey KeyOf(const net::AddrPort& a);
  std::map<PeerKey, net::PacketConnPtr> via_;  // peer -> the socket it last sent to, under mu_
  task::Channel<net::LentPacket> in_;
};

}  // namespace nimbra::hysteria2
