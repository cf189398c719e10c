// Client Initials as a hostile client builds them, for the QUIC tests: our
// own client's real hello, taken from its first datagrams, then re-cut into
// CRYPTO pieces and padded as the test wants, under the Initial keys of the
// client's DCID.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/quic/conn.h"
#include "transport/quic/frames.h"
#include "transport/quic/packet.h"
#include "transport/quic/protection.h"
#include "transport/quic/testing_peer.h"

namespace nimbra::quic::testing {

// A hang guard: every wait of these helpers ends by then at the latest.
inline constexpr std::chrono::seconds kHangGuard{90};

// A clock far ahead of the steady clock: the connections' timers fire only
// when the test moves it.
struct TestClock {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(
      (std::chrono::steady_clock::now() + std::chrono::hours(1)).time_since_epoch().count());
  TransportConfig Transport() const {
    TransportConfig tc;
    tc.clock = [now = now] { return TimePoint(Duration(now->load())); };
    return tc;
  }
  TimePoint Now() const { return TimePoint(Duration(now->load())); }
  void MoveTo(TimePoint t) { now->store(t.time_since_epoch().count()); }
};

// Until f holds; a hang guard, not a deadline.
inline Task<bool> UntilHolds(const std::function<bool()>& f) {
  auto stop = std::chrono::steady_clock::now() + kHangGuard;
  while (!f()) {
    if (std::chrono::steady_clock::now() > stop) co_return false;
    co_await net::testing::Sleep(std::chrono::milliseconds(1));
  }
  co_return true;
}

struct Hello {
  ConnectionId dcid, scid;
  Bytes tls;  // the whole ClientHello message
};

// The frames of the Initial packet at the front of a datagram, opened with
// the Initial keys of `dcid` (the client's first DCID) for the side that
// sent it. Frames point into `plain`.
struct OpenedInitial {
  bool ok = false;
  uint64_t pn = 0;
  ConnectionId dcid, scid;
  Bytes plain;
  std::vector<quic::Frame> frames;
};

inline OpenedInitial OpenInitial(Bytes d, const ConnectionId& dcid, bool from_client) {
  OpenedInitial o;
  auto h = ParseHeader(d, 0);
  if (!h || h->type != PacketType::kInitial) return o;
  auto keys = InitialKeys(kVersion1, dcid.View(), from_client);
  if (!keys) return o;
  size_t pn_len = UnprotectHeader(keys->header, d.data(), h->packet_len, h->pn_offset);
  if (!pn_len) return o;
  for (size_t i = 0; i < pn_len; ++i) o.pn = o.pn << 8 | d[h->pn_offset + i];
  size_t hdr = h->pn_offset + pn_len;
  if (!keys->packet.Open(o.pn, ByteView(d.data(), hdr), d.data() + hdr, h->packet_len - hdr)) return o;
  o.dcid = ConnectionId(h->dcid);
  o.scid = ConnectionId(h->scid);
  o.plain.assign(d.begin() + static_cast<std::ptrdiff_t>(hdr),
                 d.begin() + static_cast<std::ptrdiff_t>(h->packet_len - kTagLen));
  Reader r(o.plain);
  while (!r.Empty()) {
    quic::Frame f;
    FrameError fe{};
    if (!ParseFrame(r, f, fe)) return o;
    o.frames.push_back(f);
  }
  o.ok = true;
  return o;
}

// Our client's hello: it dials a socket that never answers, and the
// datagrams that reach it are opened until the whole hello is in hand. The
// first capture of the process serves every later one.
inline Task<Hello> CaptureHello() {
  static Hello taken;
  if (!taken.tls.empty()) co_return taken;
  Hello out;
  auto sink = co_await net::testing::UdpLoopback();
  auto cpc = co_await net::testing::UdpLoopback();
  ClientConfig cc;
  cc.tls = ClientTls({"test"});
  auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
  auto ex = co_await asio::this_coro::executor;
  net::AddrPort to = sink->LocalAddr().ip;
  task::Spawn(
      ex,
      [](task::Context ctx, net::PacketConnPtr pc, net::AddrPort to, ClientConfig cc) -> Task<void> {
        (void)co_await Dial(ctx, pc, to, cc);
      }(ctx, cpc, to, cc),
      "capture hello");
  std::map<uint64_t, Bytes> pieces;
  (void)sink->SetReadDeadline(net::Clock::now() + kHangGuard);
  for (int n = 0; n < 8; ++n) {
    Bytes d(2048);
    auto r = co_await sink->ReadFrom(std::as_writable_bytes(std::span(d)));
    if (!r) break;
    d.resize(r->n);
    auto h = ParseHeader(d, 0);
    if (!h) continue;
    out.dcid = ConnectionId(h->dcid);
    out.scid = ConnectionId(h->scid);
    auto opened = OpenInitial(d, out.dcid, true);
    if (!opened.ok) continue;
    for (const quic::Frame& f : opened.frames)
      if (f.type == frame::kCrypto) pieces[f.offset] = Bytes(f.data.begin(), f.data.end());
    Bytes all;
    for (auto& [off, b] : pieces) {
      if (off != all.size()) break;
      all.insert(all.end(), b.begin(), b.end());
    }
    if (all.size() >= 4 && all.size() >= 4 + (size_t(all[1]) << 16 | size_t(all[2]) << 8 | all[3])) {
      out.tls = std::move(all);
      break;
    }
  }
  cancel();
  (void)cpc->Close();
  (void)sink->Close();
  taken = out;
  co_return out;
}

inline Bytes CryptoFrame(uint64_t off, ByteView data) {
  Bytes b(CryptoHeaderLen(off, data.size()) + data.size());
  Writer w(b);
  WriteCryptoHeader(w, off, data.size());
  w.Put(data);
  return b;
}

// One Initial packet in a datagram of `size` bytes (PADDING fills it), or
// as small as its frames allow when size is 0.
inline Bytes SealClientInitial(const ConnectionId& dcid, const ConnectionId& scid, ByteView token, uint64_t pn,
                               ByteView frames, size_t size) {
  auto keys = InitialKeys(kVersion1, dcid.View(), true);
  if (!keys) return {};
  Bytes out(std::max<size_t>(size, frames.size() + 128 + token.size()));
  Writer w(out);
  const size_t pn_len = 4;
  size_t pn_off = WriteLongHeader(w, PacketType::kInitial, kVersion1, dcid.View(), scid.View(), token, pn, pn_len);
  size_t hdr = w.Len();
  w.Put(frames);
  if (w.Len() - hdr < 4) w.Zeros(4 - (w.Len() - hdr));
  if (size > w.Len() + kTagLen) w.Zeros(size - w.Len() - kTagLen);
  size_t payload = w.Len() - hdr;
  w.Zeros(kTagLen);
  if (!pn_off || !w.Ok()) return {};
  FinishLongHeader(out.data(), pn_off, pn_len, payload + kTagLen);
  if (!keys->packet.Seal(pn, ByteView(out.data(), hdr), out.data() + hdr, payload)) return {};
  if (!ProtectHeader(keys->header, out.data(), w.Len(), pn_off, pn_len)) return {};
  out.resize(w.Len());
  return out;
}

// What the process holds resident now, in bytes.
inline size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace nimbra::quic::testing
