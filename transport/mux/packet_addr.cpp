// Per-packet addressing ("sp.packet-addr.v2fly.arpa"): each datagram on the
// wrapped connection starts with its destination (towards the server) or its
// sender (towards the client) in SOCKS5 form; both sides wrap alike.
#include <cstring>

#include "common/socks5/addr.h"
#include "transport/mux/client.h"

namespace nimbra::mux {

namespace {

inline const ErrorKind ErrBadPacketAddr{"packet address: datagram without a valid address"};

// Dereferences the parsed address without a check, so callers must have rejected an empty view
// first, as WaitReadPacket does.
packet::Socksaddr ToSocksaddr(socks5::AddrView a) {
  if (a.IsDomain()) return packet::Socksaddr::Domain(std::string(a.Domain()), a.Port());
  return packet::Socksaddr::From(*a.UDPAddr());
}

// The read methods all funnel through WaitReadPacket, which strips the address, and then reshape
// its result; WriteTo is the reverse and puts the address in front.
class PacketAddrConn final : public packet::EnhancePacketConn {
 public:
  explicit PacketAddrConn(net::PacketConnPtr inner)
      : inner_(std::move(inner)), lend_(packet::NewEnhancePacketConn(inner_)) {}

  Executor GetExecutor() const override { return inner_->GetExecutor(); }

  Task<Result<packet::SocksPacket>> WaitReadPacket() override {
    for (;;) {
      auto r = co_await lend_->WaitReadFrom();
      if (!r) co_return Fail(r.error());
      auto a = socks5::SplitAddr(r->buffer.Content());
      // A datagram whose address does not read is dropped, as on a socket.
      if (a.Empty()) continue;
      packet::SocksPacket out;
      out.from = ToSocksaddr(a);
      // Moves the start of the content past the address, so the payload is handed on without a
      // copy. The view a refers to this buffer, so it has to be converted and measured before the
      // buffer is moved out.
      r->buffer.Advance(a.Size());
      out.buffer = std::move(r->buffer);
      co_return out;
    }
  }
  Task<Result<net::LentPacket>> WaitReadFrom() override {
    auto r = co_await WaitReadPacket();
    if (!r) co_return Fail(r.error());
    co_return net::LentPacket{std::move(r->buffer), r->from.AddrPort()};
  }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override {
    auto r = co_await WaitReadPacket();
    if (!r) co_return Fail(r.error());
    auto c = r->buffer.Content();
    // A payload longer than buf is cut and its tail is lost with the buffer; n tells how much was
    // kept.
    size_t n = std::min(c.size(), buf.size());
    if (n) std::memcpy(buf.data(), c.data(), n);
    co_return net::ReadFromResult{n, r->from.AddrPort()};
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override {
    // An IPv4-mapped IPv6 target is written in its IPv4 form, which takes 7 bytes instead of 19.
    auto a = socks5::AddrFromStdAddrPort(to.Unmapped());
    if (a.Empty()) co_return Fail(ErrBadPacketAddr);
    pool::Buffer b(a.Size() + buf.size());
    b.Reset();
    b.Write(a.Bytes());
    if (!buf.empty()) b.Write(buf);
    auto w = co_await inner_->WriteTo(b.Content(), to);
    if (!w) co_return Fail(w.error());
    // Counts the payload alone, so the caller sees the length it passed in and not the added
    // address.
    co_return buf.size();
  }
  Result<> Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return inner_->SetWriteDeadline(t); }
  net::PacketConn* Upstream() const override { return inner_.get(); }

 private:
  // Must stay declared before lend_: members are initialised in declaration order, and lend_ is
  // built from inner_.
  net::PacketConnPtr inner_;
  packet::EnhancePacketConnPtr lend_;
};

}  // namespace

net::PacketConnPtr NewPacketAddrConn(net::PacketConnPtr conn) { return std::make_shared<PacketAddrConn>(std::move(conn)); }

}  // namespace nimbra::mux
