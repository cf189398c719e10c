// The QUIC listener on hostile first datagrams: demultiplexing by connection
// ID, version negotiation, stateless resets, Retry and its tokens, and the
// connections it makes for the Initials it takes.
//
// Input: one settings byte, then records of [flags][2-byte length][bytes],
// each one datagram from one of four client addresses. Flags:
//   bits 0-1  the client address
//   bit 2     the bytes are a plaintext long-header packet: the harness seals
//             it under the client Initial keys of its DCID (so its frames
//             reach the connection); bytes past its Length go along raw
//   bit 3     with bit 2: the packet follows the last Retry sent to that
//             address (its token, and its source ID as the DCID)
//   bit 4     with bit 2: PADDING up to a 1,200-byte datagram
// Settings: bit 0 Retry for every client, bit 1 Retry from the first
// half-open connection on, bits 2-3 the server's connection ID length.
// Time is a clock that moves on every reading, so timers (probes, idle, the
// close period) all run within one input. What goes back to an address that
// never showed a Retry token stays within three times what it sent.
#include <array>
#include <cstring>
#include <deque>
#include <map>

#include "common/task/spawn.h"
#include "component/tls/server.h"
#include "fuzz/quic_fuzz.h"
#include "fuzz/targets.h"
#include "transport/quic/conn.h"
#include "transport/quic/connection.h"
#include "transport/quic/packet.h"
#include "transport/quic/protection.h"

namespace nimbra::fuzz {

namespace q = quic;

namespace {

net::AddrPort Client(unsigned i) { return {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(1000 + i)}; }

// What a Retry told one address: the token and the ID to use next.
struct RetryState {
  q::Bytes token;
  q::Bytes scid;
};

struct Feed {
  std::string_view rest;
  std::map<unsigned, RetryState> retries;
  // Per client address: bytes each way, and whether it showed a Retry
  // token (the only proof of its address these inputs can give).
  std::array<size_t, 4> received{}, sent{};
  std::array<bool, 4> validated{};
};

// Before an address is validated the server sends it at most three times
// what came from it.
void CheckAllowance(const Feed& f, unsigned i) {
  if (!f.validated[i]) Check(f.sent[i] <= 3 * f.received[i], "amplification limit");
}

// Builds the datagram of one record: raw, or sealed as a client Initial.
q::Bytes Datagram(Feed& f, uint8_t flags, q::ByteView b, uint8_t cid_len) {
  q::Bytes raw(b.begin(), b.end());
  if (!(flags & 0x04)) return raw;
  auto h = q::ParseHeader(b, cid_len);
  if (!h || h->type != q::PacketType::kInitial || !q::IsSupportedVersion(h->version)) return raw;
  size_t pn_len = (b[0] & 0x03) + 1;
  if (h->pn_offset + pn_len > h->packet_len) return raw;
  uint64_t pn = 0;
  for (size_t i = 0; i < pn_len; ++i) pn = pn << 8 | b[h->pn_offset + i];
  q::ByteView payload = b.subspan(h->pn_offset + pn_len, h->packet_len - h->pn_offset - pn_len);
  q::ByteView tail = b.subspan(h->packet_len);
  q::ByteView dcid = h->dcid, token = h->token;
  auto rs = f.retries.find(flags & 0x03);
  if ((flags & 0x08) && rs != f.retries.end()) {
    dcid = rs->second.scid;
    token = rs->second.token;
    f.validated[flags & 0x03] = true;
  }
  auto keys = q::InitialKeys(h->version, dcid, true);
  if (!keys) return raw;
  q::Bytes pkt(payload.size() + tail.size() + 1500);
  q::Writer w(pkt);
  size_t pn_off = q::WriteLongHeader(w, q::PacketType::kInitial, h->version, dcid, h->scid, token, pn, pn_len);
  if (!pn_off) return raw;
  size_t hdr = w.Len();
  w.Put(payload);
  size_t body = payload.size();
  if ((flags & 0x10) && hdr + body + q::kTagLen + tail.size() < q::kMinInitialDatagram) {
    size_t pad = q::kMinInitialDatagram - (hdr + body + q::kTagLen + tail.size());
    w.Zeros(pad);
    body += pad;
  }
  // Header protection samples 16 bytes from 4 past the packet number.
  if (pn_len + body < 4 + 16 - q::kTagLen) {
    size_t pad = 4 + 16 - q::kTagLen - pn_len - body;
    w.Zeros(pad);
    body += pad;
  }
  w.Zeros(q::kTagLen);
  if (!w.Ok()) return raw;
  q::FinishLongHeader(pkt.data(), pn_off, pn_len, body + q::kTagLen);
  keys->packet.Seal(pn, q::ByteView(pkt.data(), hdr), pkt.data() + hdr, body);
  q::ProtectHeader(keys->header, pkt.data(), w.Len(), pn_off, pn_len);
  size_t n = w.Len();
  pkt.resize(n);
  pkt.insert(pkt.end(), tail.begin(), tail.end());
  return pkt;
}

// The listener's socket: reads come from the input, one record at a time,
// after what the previous datagram set going has run; writes are kept
// only as far as a Retry tells the next record what to send.
class InputPacketConn final : public net::PacketConn {
 public:
  InputPacketConn(Executor ex, Feed& f, uint8_t cid_len) : ex_(std::move(ex)), f_(f), cid_len_(cid_len) {}
  Executor GetExecutor() const override { return ex_; }

  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override {
    // Let the answers to the last datagram go out first.
    for (int i = 0; i < 4; ++i) co_await asio::post(ex_, asio::use_awaitable);
    while (!closed_ && f_.rest.size() >= 3) {
      uint8_t flags = static_cast<uint8_t>(f_.rest[0]);
      size_t n = static_cast<uint8_t>(f_.rest[1]) << 8 | static_cast<uint8_t>(f_.rest[2]);
      f_.rest.remove_prefix(3);
      n = std::min(n, f_.rest.size());
      q::ByteView b(reinterpret_cast<const uint8_t*>(f_.rest.data()), n);
      f_.rest.remove_prefix(n);
      if (n == 0) continue;
      q::Bytes d = Datagram(f_, flags, b, cid_len_);
      size_t len = std::min(d.size(), buf.size());
      f_.received[flags & 0x03] += len;
      std::memcpy(buf.data(), d.data(), len);
      net::ReadFromResult r;
      r.n = len;
      r.from = Client(flags & 0x03);
      r.cut = len < d.size();
      co_return r;
    }
    co_return Fail(ErrClosed);
  }

  Task<Result<size_t>> WriteTo(net::ConstBytes b, const net::AddrPort& to) override {
    q::ByteView v(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    for (unsigned i = 0; i < 4; ++i) {
      if (!(to == Client(i))) continue;
      f_.sent[i] += v.size();
      CheckAllowance(f_, i);
      if (v.empty() || !q::IsLongHeader(v[0]) || v.size() < 5) break;
      uint32_t version = static_cast<uint32_t>(v[1]) << 24 | v[2] << 16 | v[3] << 8 | v[4];
      auto h = q::ParseHeader(v, cid_len_);
      if (version && h && h->type == q::PacketType::kRetry)
        f_.retries[i] = RetryState{q::Bytes(h->token.begin(), h->token.end()), q::Bytes(h->scid.begin(), h->scid.end())};
    }
    co_return b.size();
  }

  Result<> Close() override {
    closed_ = true;
    return Ok();
  }
  net::Addr LocalAddr() const override { return {}; }
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  Executor ex_;
  Feed& f_;
  uint8_t cid_len_;
  bool closed_ = false;
};

// Takes connections until the listener closes, and closes each at once.
Task<void> AcceptAll(q::ListenerPtr l) {
  while (true) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    (void)(*c)->CloseWithError(0, "");
  }
}

// Once every record is read, lets the clock run on long enough for the
// probes of every half-open connection, then closes the listener. The
// timers move the clock themselves (each reading does), so the steps here
// only carry time past stretches where nobody reads it: coarse ones do, and
// an input costs a hundred turns of the executor rather than thousands.
Task<void> Drive(q::ListenerPtr l, Feed& f, std::shared_ptr<net::TimePoint> now, Executor ex) {
  while (f.rest.size() >= 3) co_await asio::post(ex, asio::use_awaitable);
  net::TimePoint until = *now + std::chrono::seconds(20);
  while (*now < until) {
    *now += std::chrono::milliseconds(250);
    co_await asio::post(ex, asio::use_awaitable);
  }
  (void)l->Close();
}

}  // namespace

int QuicListener(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr uint8_t kCidLens[] = {8, 4, 16, 20};
  uint8_t settings = data[0];
  Feed f;
  f.rest = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);
  asio::io_context io;
  uint8_t cid_len = kCidLens[(settings >> 2) & 0x03];
  auto pc = std::make_shared<InputPacketConn>(io.get_executor(), f, cid_len);

  q::ServerConfig cfg;
  auto tls = std::make_shared<tls::ServerConfig>();
  tls->GetCertificate = [] { return QuicFuzzKeyPair(); };
  cfg.tls = tls;
  cfg.require_retry = settings & 0x01;
  cfg.retry_above_half_open = (settings & 0x02) ? 1 : 256;
  cfg.transport.connection_id_length = cid_len;
  cfg.transport.enable_datagrams = true;
  // From the start of the steady clock's range, 50 ms on every reading:
  // deadlines lie in the real past, so their timers fire at once and the
  // connection finds time moved on.
  auto now = std::make_shared<net::TimePoint>(net::TimePoint{} + std::chrono::seconds(1));
  cfg.transport.clock = [now] { return *now += std::chrono::milliseconds(50); };

  auto l = q::Listen(pc, std::move(cfg));
  Check(l.has_value(), "listen");
  task::Spawn(io.get_executor(), AcceptAll(*l), "fuzz accept");
  task::Spawn(io.get_executor(), Drive(*l, f, now, io.get_executor()), "fuzz drive");
  io.run();
  for (unsigned i = 0; i < 4; ++i) CheckAllowance(f, i);
  return 0;
}

}  // namespace nimbra::fuzz
