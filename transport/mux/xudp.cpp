// Datagram connections of Mux.Cool: the server's view of a UDP sub-session
// and the XUDP client.
#include <array>
#include <cstring>

#include "common/utils/bytes.h"
#include "transport/mux/client.h"

namespace nimbra::mux {

namespace {

// Gives a Self with WaitReadPacket both net-style reads. The static_cast needs Self to be the
// class that derives from this base, as in DatagramBase<DatagramConn>.
template <class Self>
class DatagramBase : public packet::EnhancePacketConn {
 public:
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override {
    auto p = co_await static_cast<Self*>(this)->WaitReadPacket();
    if (!p) co_return Fail(p.error());
    // A datagram longer than buf is cut to buf's size and its tail is lost with the packet, as on
    // a UDP socket.
    const size_t n = std::min(buf.size(), p->buffer.Len());
    if (n) std::memcpy(buf.data(), p->buffer.Content().data(), n);
    co_return net::ReadFromResult{n, p->from.AddrPort()};
  }
  Task<Result<net::LentPacket>> WaitReadFrom() override {
    auto p = co_await static_cast<Self*>(this)->WaitReadPacket();
    if (!p) co_return Fail(p.error());
    co_return net::LentPacket{std::move(p->buffer), p->from.AddrPort()};
  }
};

class DatagramConn final : public DatagramBase<DatagramConn> {
 public:
  explicit DatagramConn(StreamPtr st) : st_(std::move(st)) {}
  Executor GetExecutor() const override { return st_->GetExecutor(); }
  Task<Result<packet::SocksPacket>> WaitReadPacket() override { return st_->ReadDatagram(); }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override {
    auto w = co_await st_->WriteDatagram(buf, packet::Socksaddr::From(to));
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }
  Result<> Close() override { return st_->Close(); }
  net::Addr LocalAddr() const override { return st_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return st_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return st_->SetWriteDeadline(t); }

 private:
  StreamPtr st_;
};

class XUDPClientConn final : public DatagramBase<XUDPClientConn> {
 public:
  XUDPClientConn(net::ConnPtr s, std::array<uint8_t, 8> id) : s_(std::move(s)), global_id_(id) {}
  Executor GetExecutor() const override { return s_->GetExecutor(); }
  Result<> Close() override { return s_->Close(); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return s_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return s_->SetWriteDeadline(t); }

  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override {
    // The data length travels in two bytes, so 65535 is the largest payload a frame can announce.
    if (buf.size() > 65535) co_return Fail(ErrPacketTooLong);
    const auto dst = packet::Socksaddr::From(to.Unmapped());
    // Worst case: meta length 2, fixed meta 5, address 260, global id 8, data length 2, then the
    // payload.
    pool::Buffer f(2 + 5 + 260 + 8 + 2 + buf.size());
    f.Reset();
    std::byte* p = f.Free().data();
    p[2] = p[3] = std::byte{0};  // session id 0
    // opened_ turns true only after a write succeeded, so a failed first write is followed by
    // another New that carries the global id again.
    p[4] = std::byte{opened_ ? muxcool::kKeep : muxcool::kNew};
    p[5] = std::byte{muxcool::kOptionData};
    p[6] = std::byte{muxcool::kNetworkUDP};
    // meta counts the bytes after the meta length field: id 2, status, option and network 1 each,
    // then the address. An IPv4 target adds port 2, type 1 and address 4, giving 12, or 20 with
    // the global id.
    size_t meta = 5 + muxcool::PutAddrPort(p + 7, dst);
    if (!opened_) {
      std::memcpy(p + 2 + meta, global_id_.data(), 8);
      meta += 8;
    }
    p[0] = std::byte(meta >> 8);
    p[1] = std::byte(meta);
    p[2 + meta] = std::byte(buf.size() >> 8);
    p[3 + meta] = std::byte(buf.size());
    // The 4 covers both length fields; the IPv4 New above has 24 bytes before its payload. Header
    // and payload go out in one Write.
    f.Extend(4 + meta);
    if (!buf.empty()) f.Write(buf);
    auto w = co_await s_->Write(f.Content());
    if (!w) co_return Fail(w.error());
    opened_ = true;
    // The first destination stands in as the sender of answers that name none.
    if (!first_) first_ = dst;
    co_return buf.size();
  }

  Task<Result<packet::SocksPacket>> WaitReadPacket() override {
    for (;;) {
      std::array<std::byte, 2 + muxcool::kMaxMeta> m;
      auto r = co_await net::ReadFull(*s_, std::span(m).first(2));
      if (!r) co_return Fail(r.error());
      const size_t len = Be16(m.data());
      // Four bytes hold id, status and option, the least a meta has; the upper bound keeps the
      // next read inside m.
      if (len < 4 || len > muxcool::kMaxMeta) co_return Fail(ErrInvalidFrame);
      r = co_await net::ReadFull(*s_, std::span(m).subspan(2, len));
      if (!r) co_return Fail(r.error());
      auto meta = muxcool::ParseMeta(std::span<const std::byte>(m.data() + 2, len));
      if (!meta) co_return Fail(meta.error());
      if (meta->status == muxcool::kEnd) co_return Fail(ErrEOF);
      // Without the data option no length field follows, so the next frame starts right here.
      if (!(meta->option & muxcool::kOptionData)) continue;
      std::array<std::byte, 2> l;
      r = co_await net::ReadFull(*s_, l);
      if (!r) co_return Fail(r.error());
      const size_t n = Be16(l.data());
      packet::SocksPacket out;
      // At least one byte is requested, so an empty datagram still gets a buffer and is returned
      // with length 0.
      out.buffer = pool::Buffer(std::max<size_t>(n, 1));
      out.buffer.Reset();
      if (n) {
        r = co_await net::ReadFull(*s_, out.buffer.Free().first(n));
        // The length promised n bytes, so an end of stream here is a cut frame and must not look
        // like an orderly end.
        if (!r) co_return Fail(r.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : r.error());
        out.buffer.Extend(n);
      }
      // Skipped only after its payload was read; leaving earlier would make the next pass parse
      // payload bytes as a meta length.
      if (meta->id != 0 || meta->status == muxcool::kKeepAlive) continue;
      out.from = meta->has_target ? meta->target : first_.value_or(packet::Socksaddr{});
      co_return out;
    }
  }

 private:
  net::ConnPtr s_;
  std::array<uint8_t, 8> global_id_;
  bool opened_ = false;
  std::optional<packet::Socksaddr> first_;
};

}  // namespace

packet::EnhancePacketConnPtr NewDatagramConn(StreamPtr stream) { return std::make_shared<DatagramConn>(std::move(stream)); }

packet::EnhancePacketConnPtr NewXUDPClientConn(net::ConnPtr stream, std::array<uint8_t, 8> global_id) {
  return std::make_shared<XUDPClientConn>(std::move(stream), global_id);
}

}  // namespace nimbra::mux
