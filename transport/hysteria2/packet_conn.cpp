/*
 * Lets the engine use a Hysteria 2 UDP session through its packet connection interface. Reads
 * build on one another: ReadFrom copies out what WaitReadFrom returns, and that filters what
 * WaitReadPacket takes from the session. Writes turn the destination into text and hand it to the
 * session with the payload. Both directions share the one session, which Close and the destructor
 * both close.
 */
#include "transport/hysteria2/packet_conn.h"

#include <charconv>
#include <cstring>

namespace nimbra::hysteria2 {
namespace {

// "1.2.3.4:5", "[v6]:5" or "name:5"; invalid for anything else.
packet::Socksaddr PeerOf(std::string_view text) {
  if (auto ap = net::AddrPort::Parse(text)) return packet::Socksaddr::From(*ap);
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  uint16_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The port must use up the whole tail and fit 16 bits, so "name:", "name:5x" and "name:70000"
  // are invalid. A second colon in the host, as in "a:b:5", is refused too.
  if (ec != std::errc() || end != port.data() + port.size() || host.find(':') != std::string_view::npos) return {};
  return packet::Socksaddr::Domain(std::string(host), p);
}

class SessionConn final : public packet::EnhancePacketConn {
 public:
  SessionConn(UdpSessionPtr s, net::Addr local) : s_(std::move(s)), local_(std::move(local)) {}
  ~SessionConn() override { s_->Close(); }
  Executor GetExecutor() const override { return s_->GetExecutor(); }
  Task<Result<packet::SocksPacket>> WaitReadPacket() override {
    for (;;) {
      auto p = co_await s_->Receive();
      if (!p) co_return Fail(ErrClosed);
      auto peer = PeerOf(p->address);
      if (!peer.IsValid()) continue;  // not an address: dropped
      packet::SocksPacket out;
      // An empty payload still asks for a one-byte buffer; the Extend below then adds 0 bytes.
      out.buffer = pool::Buffer(std::max<size_t>(p->payload.size(), 1));
      out.buffer.Reset();
      std::memcpy(out.buffer.Free().data(), p->payload.data(), p->payload.size());
      out.buffer.Extend(p->payload.size());
      out.from = std::move(peer);
      co_return out;
    }
  }
  Task<Result<net::LentPacket>> WaitReadFrom() override {
    for (;;) {
      auto p = co_await WaitReadPacket();
      if (!p) co_return Fail(p.error());
      // The datagram is already taken from the session, so one from a named peer is lost here and
      // the wait goes on.
      if (!p->from.IsIP()) continue;  // this form carries addresses only
      co_return net::LentPacket{std::move(p->buffer), p->from.AddrPort()};
    }
  }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override {
    auto p = co_await WaitReadFrom();
    if (!p) co_return Fail(p.error());
    co_return CopyOut(*p, buf);
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override {
    std::string address = to.Unmapped().String();
    ByteView payload(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    // The text lives in the coroutine frame and so outlasts a suspended Send; the caller must keep
    // buf alive as long.
    auto w = co_await s_->Send(address, payload);
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }
  Result<> Close() override {
    s_->Close();
    return Ok();
  }
  net::Addr LocalAddr() const override { return local_; }
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  UdpSessionPtr s_;
  net::Addr local_;
};

}  // namespace

net::ReadFromResult CopyOut(const net::LentPacket& p, net::MutableBytes buf) {
  auto c = p.buffer.Content();
  size_t n = std::min(buf.size(), c.size());
  std::memcpy(buf.data(), c.data(), n);
  // A 1500-byte datagram in a 1000-byte buffer gives n = 1000 and true in the last field; an exact
  // fit gives false.
  return net::ReadFromResult{n, p.from, n < c.size()};
}

packet::EnhancePacketConnPtr NewSessionPacketConn(UdpSessionPtr s, net::Addr local) {
  return std::make_shared<SessionConn>(std::move(s), std::move(local));
}

}  // namespace nimbra::hysteria2
