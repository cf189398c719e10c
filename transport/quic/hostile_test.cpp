// Our server against a client that lies: Initials re-cut and re-padded from
// our own client's hello, sent from a socket that never answers, and frames
// a peer with keys may send. What the server sends and holds is measured on
// the socket and in the connection, with an injected clock for its timers.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "common/net/test_util.h"
#include "component/tls/testing_certs.h"
#include "transport/quic/testing_initial.h"

namespace nimbra::quic::hostile_test {
namespace {

using detail::ConnectionImpl;
using testing::CaptureHello;
using testing::ClientTls;
using testing::CryptoFrame;
using testing::Hello;
using testing::kHangGuard;
using testing::OpenInitial;
using testing::ResidentBytes;
using testing::SealClientInitial;
using testing::ServerTls;
using testing::TestClock;
using testing::UntilHolds;

// A server connection fed by the test as the listener would feed it; it
// answers `peer` through spc.
std::shared_ptr<ConnectionImpl> ServerFor(net::PacketConnPtr spc, const net::AddrPort& peer, const Hello& hello,
                                          TransportConfig tc) {
  ServerConfig sc;
  sc.tls = ServerTls({"test"});
  sc.transport = std::move(tc);
  detail::Role role;
  role.server = true;
  role.srv = sc;
  auto c = std::make_shared<ConnectionImpl>(std::move(spc), peer, std::move(role), false);
  auto started = c->StartServer(hello.dcid.View(), hello.dcid.View(), hello.scid.View(), {}, std::nullopt);
  return started ? c : nullptr;
}

// A server connection with its hello taken from our client, on a socket of
// its own, answering a raw socket that never answers back.
struct Rig {
  Hello hello;
  TestClock clock;
  net::PacketConnPtr spc, raw;
  net::AddrPort from;
  std::shared_ptr<ConnectionImpl> server;

  Task<bool> Start() {
    hello = co_await CaptureHello();
    if (hello.tls.empty()) co_return false;
    spc = co_await net::testing::UdpLoopback();
    raw = co_await net::testing::UdpLoopback();
    from = raw->LocalAddr().ip;
    server = ServerFor(spc, from, hello, clock.Transport());
    co_return server != nullptr;
  }
  // Ends the server and the sockets: its timers run on the test's clock, so
  // the clock moves past whatever the server still waits for.
  Task<void> Stop() {
    (void)server->CloseWithError(0, "");
    for (int i = 0; i < 8 && !server->Terminated(); ++i) {
      clock.MoveTo(TimePoint(Duration(clock.now->load())) + std::chrono::hours(1));
      server->ClockMoved();
      co_await net::testing::Sleep(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(server->Terminated());
    (void)raw->Close();
    (void)spc->Close();
  }
};

// Reads what reaches raw until `want` bytes came in all (or the hang guard).
Task<void> ReadUntil(net::PacketConn& raw, uint64_t want, uint64_t& got, std::vector<Bytes>* keep = nullptr) {
  while (got < want) {
    (void)raw.SetReadDeadline(net::Clock::now() + kHangGuard);
    Bytes d(65536);
    auto r = co_await raw.ReadFrom(std::as_writable_bytes(std::span(d)));
    if (!r) co_return;
    got += r->n;
    d.resize(r->n);
    if (keep) keep->push_back(std::move(d));
  }
}

void Feed(ConnectionImpl& c, Bytes d, const net::AddrPort& from) { c.OnDatagram(d.data(), d.size(), from); }

TEST(QuicHostile, ServerSendsAtMostThreeTimesWhatAnUnprovenClientSent) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  // The client's first datagram, padded to each size: the server's flight
  // and every probe after it must fit in three times what came from the
  // client. In the closing cases the server closes after its flight and
  // the client sends a few small datagrams more, which its closes answer.
  struct Case {
    size_t first;
    bool closes;
  };
  for (Case c : {Case{1200, false}, Case{1472, false}, Case{1900, false}, Case{1200, true}, Case{1472, true},
                 Case{1900, true}}) {
    SCOPED_TRACE(::testing::Message() << c.first << (c.closes ? " closing" : ""));
    task::RunSyncVoid([c]() -> Task<void> {
      const size_t first = c.first;
      Rig rig;
      NIMBRA_CO_ASSERT(co_await rig.Start());
      auto& [hello, clock, spc, raw, from, server] = rig;
      Bytes d = SealClientInitial(hello.dcid, hello.scid, {}, 0, CryptoFrame(0, hello.tls), first);
      NIMBRA_CO_ASSERT(d.size() == first);
      Feed(*server, std::move(d), from);
      uint64_t got = 0, came = first;
      int wakes = 0;
      while (!server->Terminated() && wakes < 64) {
        co_await ReadUntil(*raw, server->BytesSent(), got);
        EXPECT_LE(got, 3 * came) << "after " << wakes << " timer wake-ups";
        if (c.closes && wakes == 0) {
          (void)server->CloseWithError(0x1, "");
          for (int k = 0; k < 8; ++k) {
            Bytes junk(40, 0x5a);
            junk[0] = 0x41;
            came += junk.size();
            Feed(*server, std::move(junk), from);
          }
          co_await ReadUntil(*raw, server->BytesSent(), got);
          EXPECT_LE(got, 3 * came) << "after the close";
        }
        TimePoint next = server->NextWake();
        if (next == TimePoint::max()) break;
        clock.MoveTo(next);
        server->ClockMoved();
        wakes++;
        // The wake is handled when the connection looks further ahead.
        NIMBRA_CO_ASSERT(co_await UntilHolds([&] { return server->Terminated() || server->NextWake() > next; }));
      }
      EXPECT_TRUE(server->Terminated()) << "the server gave up within the wake-ups";
      co_await ReadUntil(*raw, server->BytesSent(), got);
      EXPECT_GE(got, server->BytesSent());
      EXPECT_LE(server->BytesSent(), 3 * came);
      EXPECT_LE(got, 3 * came);
      EXPECT_GT(got, c.closes ? 0 : first) << "the server answered at all";
      // The closes answered the datagrams that came while closing, and
      // every byte that left was counted.
      if (c.closes) {
        EXPECT_GT(server->CloseAnswers(), 0u);
      }
      std::printf("first datagram %zu bytes%s: the server sent %llu of %llu bytes (%.2fx) over %d timer wake-ups\n",
                  first, c.closes ? ", then a close" : "", static_cast<unsigned long long>(got),
                  static_cast<unsigned long long>(came), static_cast<double>(got) / static_cast<double>(came), wakes);
      co_await rig.Stop();
    });
  }
}

// Initials of 1200 bytes carrying the given CRYPTO pieces in order, as many
// to a datagram as fit.
std::vector<Bytes> InitialsOf(const Hello& hello, const std::vector<std::pair<uint64_t, Bytes>>& pieces) {
  std::vector<Bytes> out;
  Bytes frames;
  uint64_t pn = 0;
  for (const auto& [off, b] : pieces) {
    Bytes f = CryptoFrame(off, b);
    if (frames.size() + f.size() > 1100) {
      out.push_back(SealClientInitial(hello.dcid, hello.scid, {}, pn++, frames, 1200));
      frames.clear();
    }
    frames.insert(frames.end(), f.begin(), f.end());
  }
  if (!frames.empty()) out.push_back(SealClientInitial(hello.dcid, hello.scid, {}, pn++, frames, 1200));
  return out;
}

// The code of a CONNECTION_CLOSE among the server's Initials, if any.
std::optional<uint64_t> CloseCode(const std::vector<Bytes>& datagrams, const Hello& hello) {
  for (const Bytes& d : datagrams) {
    auto o = OpenInitial(d, hello.dcid, false);
    for (const quic::Frame& f : o.frames)
      if (f.type == frame::kConnectionClose) return f.error_code;
  }
  return std::nullopt;
}

TEST(QuicHostile, CryptoPiecesInAnyOrderJoinAndScatteredOnesEndAtTheBound) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  enum class Shape { kReversedBytes, kShuffled16, kEveryOtherByte };
  struct Case {
    const char* name;
    Shape shape;
    bool answered;  // the hello completes and the server answers it
  };
  for (const Case& c : {Case{"the hello one byte at a time, last byte first", Shape::kReversedBytes, true},
                        Case{"the hello in 16-byte pieces, shuffled", Shape::kShuffled16, true},
                        Case{"one byte at every other offset, offset 0 never", Shape::kEveryOtherByte, false}}) {
    SCOPED_TRACE(c.name);
    task::RunSyncVoid([c]() -> Task<void> {
      Rig rig;
      NIMBRA_CO_ASSERT(co_await rig.Start());
      auto& [hello, clock, spc, raw, from, server] = rig;
      std::vector<std::pair<uint64_t, Bytes>> pieces;
      const Bytes& t = hello.tls;
      if (c.shape == Shape::kReversedBytes) {
        for (size_t i = t.size(); i-- > 0;) pieces.push_back({i, Bytes{t[i]}});
      } else if (c.shape == Shape::kShuffled16) {
        for (size_t i = 0; i < t.size(); i += 16)
          pieces.push_back({i, Bytes(t.begin() + static_cast<std::ptrdiff_t>(i),
                                     t.begin() + static_cast<std::ptrdiff_t>(std::min(t.size(), i + 16)))});
        std::shuffle(pieces.begin(), pieces.end(), std::mt19937(46));
      } else {
        for (uint64_t off = 2; off < 65536; off += 2) pieces.push_back({off, Bytes{0x16}});
      }
      size_t most = 0, fed = 0;
      for (Bytes& d : InitialsOf(hello, pieces)) {
        if (server->ClosedForUsers()) break;
        Feed(*server, std::move(d), from);
        fed++;
        most = std::max(most, server->ReassemblyFootprint());
      }
      // What the pieces cost the server stays a few KiB, whatever their cut.
      EXPECT_LT(most, 8u * 1024) << "after " << fed << " datagrams";
      std::vector<Bytes> answers;
      uint64_t got = 0;
      co_await ReadUntil(*raw, std::max<uint64_t>(server->BytesSent(), 1), got, &answers);
      if (c.answered) {
        EXPECT_FALSE(server->ClosedForUsers());
        EXPECT_GT(server->BytesSent(), 1000u) << "the server's flight answers the hello";
        EXPECT_EQ(CloseCode(answers, hello), std::nullopt);
      } else {
        EXPECT_TRUE(server->ClosedForUsers());
        EXPECT_EQ(fed, 1u) << "the first datagram already holds more pieces than the bound";
        EXPECT_EQ(CloseCode(answers, hello), std::optional<uint64_t>(error::kCryptoBufferExceeded));
      }
      co_await rig.Stop();
    });
  }
}

TEST(QuicHostile, HalfOpenConnectionsWithScatteredCryptoHoldLittleMemory) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    Hello hello = co_await CaptureHello();
    NIMBRA_CO_ASSERT(!hello.tls.empty());
    auto spc = co_await net::testing::UdpLoopback();
    ServerConfig sc;
    sc.tls = ServerTls({"test"});
    auto listener = Listen(spc, sc);
    NIMBRA_CO_ASSERT(listener);
    auto raw = co_await net::testing::UdpLoopback();
    net::AddrPort to = spc->LocalAddr().ip;
    std::vector<std::pair<uint64_t, Bytes>> pieces;
    for (uint64_t off = 2; off < 65536; off += 2) pieces.push_back({off, Bytes{0x16}});
    size_t before = ResidentBytes();
#if defined(__SANITIZE_ADDRESS__)
    const int kConnections = 10;  // nothing is asserted on memory there
#else
    const int kConnections = 50;
#endif
    size_t sent = 0;
    for (int n = 0; n < kConnections; ++n) {
      Hello h = hello;
      h.dcid = ConnectionId::Random(8);
      h.scid = ConnectionId::Random(8);
      for (Bytes& d : InitialsOf(h, pieces)) {
        (void)co_await raw->WriteTo(std::as_bytes(std::span(d)), to);
        // The listener reads on this thread: let it keep up.
        if (++sent % 32 == 0) co_await net::testing::Sleep(std::chrono::milliseconds(1));
      }
    }
    // A real client served after the flood: every datagram before its
    // hello was read first.
    auto cpc = co_await net::testing::UdpLoopback();
    ClientConfig cc;
    cc.tls = ClientTls({"test"});
    // Its hello waits behind the flood: as long as the hang guard.
    cc.transport.handshake_timeout = kHangGuard;
    auto real = co_await Dial(task::Context::Background(), cpc, to, cc);
    NIMBRA_CO_ASSERT(real);
    size_t after = ResidentBytes();
    size_t grown = after > before ? after - before : 0;
    std::printf("%d half-open connections, %zu datagrams: resident %zu -> %zu KiB (+%zu KiB)\n", kConnections, sent,
                before / 1024, after / 1024, grown / 1024);
#if !defined(__SANITIZE_ADDRESS__)
    // Under a sanitizer its quarantine keeps freed memory resident.
    EXPECT_LT(grown, size_t{32} << 20);
#endif
    (void)(*real)->CloseWithError(0, "");
    (void)(*listener)->Close();
    (void)raw->Close();
  });
}

Result<ListenerPtr> TestListener(net::PacketConnPtr spc, bool require_retry) {
  ServerConfig sc;
  sc.tls = ServerTls({"test"});
  sc.require_retry = require_retry;
  return Listen(std::move(spc), sc);
}

// Our client and server after their handshake, on loopback.
struct Established {
  ListenerPtr listener;
  ConnectionPtr client, accepted;
  ConnectionImpl* server = nullptr;

  Task<bool> Start() {
    auto spc = co_await net::testing::UdpLoopback();
    auto l = TestListener(spc, false);
    if (!l) co_return false;
    listener = *l;
    auto cpc = co_await net::testing::UdpLoopback();
    ClientConfig cc;
    cc.tls = ClientTls({"test"});
    cc.transport.handshake_timeout = kHangGuard;
    auto c = co_await Dial(task::Context::Background(), cpc, spc->LocalAddr().ip, cc);
    if (!c) co_return false;
    client = *c;
    auto a = co_await listener->Accept();
    if (!a) co_return false;
    accepted = *a;
    server = dynamic_cast<ConnectionImpl*>(accepted.get());
    co_return server != nullptr;
  }
  void Stop() {
    (void)client->CloseWithError(0, "");
    (void)listener->Close();
  }
};

// A frame of stream 0 with the byte of the stream's pattern at off.
Bytes StreamByte(uint64_t id, uint64_t off) {
  uint8_t b = static_cast<uint8_t>('a' + off % 26);
  Bytes f(StreamHeaderLen(id, off, 1) + 1);
  Writer w(f);
  WriteStreamHeader(w, id, off, 1, false);
  w.U8(b);
  return f;
}

TEST(QuicHostile, StreamRunsPastTheBoundAreRefusedUnacknowledged) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    Established e;
    NIMBRA_CO_ASSERT(co_await e.Start());
    auto* server = e.server;
    // Peer streams 0, 4, 8 ...: one-byte runs at every other offset from 2.
    auto run = [&](uint64_t stream, uint64_t k) { return server->ReceiveOneRttForTest(StreamByte(stream, 2 + 2 * k)); };
    for (uint64_t k = 0; k < detail::kMaxStreamRanges; ++k) EXPECT_TRUE(server->Acknowledges(run(0, k))) << k;
    // One run more is refused, and its packet goes unacknowledged, so the
    // peer sends it again; the connection stays up.
    uint64_t refused = run(0, detail::kMaxStreamRanges);
    EXPECT_FALSE(server->Acknowledges(refused));
    EXPECT_FALSE(server->ClosedForUsers());
    // A piece that joins runs needs no new one, and the bytes from offset 0
    // on reach the reader in order.
    EXPECT_TRUE(server->Acknowledges(server->ReceiveOneRttForTest(StreamByte(0, 1))));
    EXPECT_TRUE(server->Acknowledges(server->ReceiveOneRttForTest(StreamByte(0, 0))));
    auto s = co_await e.accepted->AcceptStream();
    NIMBRA_CO_ASSERT(s);
    std::vector<std::byte> buf(16);
    auto n = co_await (*s)->Read(buf);
    NIMBRA_CO_ASSERT(n && *n == 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 3), "abc");
    // Other streams share the connection's bound: past it, a new run of any
    // stream is refused too.
    uint64_t stream = 4, held = detail::kMaxStreamRanges - 1;
    bool refused_at_bound = false;
    for (int k = 0; stream < 4 * 64 && !refused_at_bound; ++k) {
      uint64_t pn = run(stream, static_cast<uint64_t>(k));
      if (server->Acknowledges(pn)) {
        held++;
      } else {
        refused_at_bound = true;
      }
      if (static_cast<uint64_t>(k) + 1 == detail::kMaxStreamRanges) {
        stream += 4;
        k = -1;
      }
    }
    EXPECT_TRUE(refused_at_bound);
    EXPECT_EQ(held, detail::kMaxConnectionRanges);
    EXPECT_LT(server->ReassemblyFootprint(), size_t{256} << 10);
    EXPECT_FALSE(server->ClosedForUsers());
    e.Stop();
  });
}

TEST(QuicAcks, APacketPastAGapIsAcknowledgedAtOnce) {
  // One ack-eliciting packet in order waits for a second or the ACK delay;
  // one that skips packet numbers (a loss on the way) is answered at once,
  // so the sender learns of the loss a packet sooner.
  ASSERT_TRUE(tls::testing::TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    Established e;
    NIMBRA_CO_ASSERT(co_await e.Start());
    auto* server = e.server;
    const Bytes ping = {frame::kPing};
    auto now = [] { return TimePoint(std::chrono::steady_clock::now().time_since_epoch()); };
    auto answered = [server] { return server->AckDue() == TimePoint::max(); };
    NIMBRA_CO_ASSERT(co_await UntilHolds(answered));
    (void)server->ReceiveOneRttForTest(ping);
    EXPECT_GT(server->AckDue(), now());
    NIMBRA_CO_ASSERT(co_await UntilHolds(answered));
    (void)server->ReceiveOneRttForTest(ping, 3);
    EXPECT_LE(server->AckDue(), now());
    NIMBRA_CO_ASSERT(co_await UntilHolds(answered));
    // Back in order after the gap: delayed again.
    (void)server->ReceiveOneRttForTest(ping);
    EXPECT_GT(server->AckDue(), now());
    e.Stop();
  });
}

// A raw client socket facing a listener: what it sends, and the datagrams
// that come back in order.
struct RawClient {
  net::PacketConnPtr pc;
  net::AddrPort to;
  Task<void> Send(const Bytes& d) { (void)co_await pc->WriteTo(std::as_bytes(std::span(d)), to); }
  Task<Bytes> Next() {
    (void)pc->SetReadDeadline(net::Clock::now() + kHangGuard);
    Bytes d(65536);
    auto r = co_await pc->ReadFrom(std::as_writable_bytes(std::span(d)));
    d.resize(r ? r->n : 0);
    co_return d;
  }
};

Task<RawClient> RawClientOf(ListenerPtr l) {
  RawClient c;
  c.pc = co_await net::testing::UdpLoopback();
  c.to = l->Addr().ip;
  co_return c;
}

// A long header of any version with nothing a server could open.
Bytes LongHeaderOfVersion(uint32_t version, const ConnectionId& dcid, const ConnectionId& scid) {
  Bytes d(1200, 0);
  Writer w(d);
  w.U8(0xc0);
  w.U32(version);
  w.U8(dcid.len);
  w.Put(dcid.View());
  w.U8(scid.len);
  w.Put(scid.View());
  return d;
}

TEST(QuicHostile, VersionZeroDrawsNoVersionNegotiation) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    auto spc = co_await net::testing::UdpLoopback();
    auto l = TestListener(spc, false);
    NIMBRA_CO_ASSERT(l);
    RawClient raw = co_await RawClientOf(*l);
    ConnectionId zero_scid = ConnectionId::Random(8), other_scid = ConnectionId::Random(8);
    co_await raw.Send(LongHeaderOfVersion(0, ConnectionId::Random(8), zero_scid));
    co_await raw.Send(LongHeaderOfVersion(0x1a2a3a4a, ConnectionId::Random(8), other_scid));
    // The unknown version is answered; version 0, read first, was not.
    Bytes d = co_await raw.Next();
    auto h = ParseHeader(d, 0);
    NIMBRA_CO_ASSERT(h);
    EXPECT_EQ(h->type, PacketType::kVersionNegotiation);
    EXPECT_TRUE(ConnectionId(h->dcid) == other_scid) << "the first answer is for the unknown version";
    (void)(*l)->Close();
  });
}

TEST(QuicHostile, InitialsInShortDatagramsAreDroppedForKnownConnectionsToo) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    Hello hello = co_await CaptureHello();
    NIMBRA_CO_ASSERT(!hello.tls.empty());
    auto spc = co_await net::testing::UdpLoopback();
    auto l = TestListener(spc, false);
    NIMBRA_CO_ASSERT(l);
    RawClient raw = co_await RawClientOf(*l);
    Bytes frames = CryptoFrame(0, hello.tls);
    // A whole hello in 1199 bytes opens nothing; the same in 1200 from
    // another ID is served, and its answer is the first to come.
    Hello shorter = hello;
    shorter.dcid = ConnectionId::Random(8);
    shorter.scid = ConnectionId::Random(8);
    co_await raw.Send(SealClientInitial(shorter.dcid, shorter.scid, {}, 0, frames, 1199));
    co_await raw.Send(SealClientInitial(hello.dcid, hello.scid, {}, 0, frames, 1200));
    Bytes first = co_await raw.Next();
    auto h = ParseHeader(first, 0);
    NIMBRA_CO_ASSERT(h);
    EXPECT_TRUE(ConnectionId(h->dcid) == hello.scid) << "the 1199-byte hello drew an answer";
    // Now the connection is known: a PING in a short datagram is dropped,
    // one in a full datagram is acknowledged, and the acknowledgement
    // shows which packets the server took.
    Bytes ping = {frame::kPing};
    co_await raw.Send(SealClientInitial(hello.dcid, hello.scid, {}, 1, ping, 1199));
    co_await raw.Send(SealClientInitial(hello.dcid, hello.scid, {}, 2, ping, 1200));
    std::optional<uint64_t> first_range;
    for (int n = 0; n < 16 && !first_range; ++n) {
      Bytes d = co_await raw.Next();
      if (d.empty()) break;
      auto o = OpenInitial(d, hello.dcid, false);
      for (const quic::Frame& f : o.frames)
        if (f.IsAck() && f.largest == 2) first_range = f.first_range;
    }
    NIMBRA_CO_ASSERT(first_range);
    EXPECT_EQ(*first_range, 0u) << "packet 1 came in 1199 bytes and must not be acknowledged";
    (void)(*l)->Close();
  });
}

TEST(QuicHostile, TokensThatAreNotOursCountAsNoneAndStaleOnesAreRefused) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    Hello hello = co_await CaptureHello();
    NIMBRA_CO_ASSERT(!hello.tls.empty());
    Bytes frames = CryptoFrame(0, hello.tls);
    Bytes noise(48);
    std::mt19937 rng(46);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());

    // Without Retry, a token that is not ours is served as if absent.
    {
      auto spc = co_await net::testing::UdpLoopback();
      auto l = TestListener(spc, false);
      NIMBRA_CO_ASSERT(l);
      RawClient raw = co_await RawClientOf(*l);
      co_await raw.Send(SealClientInitial(hello.dcid, hello.scid, noise, 0, frames, 1200));
      Bytes answer = co_await raw.Next();
      auto o = OpenInitial(answer, hello.dcid, false);
      EXPECT_TRUE(o.ok);
      EXPECT_TRUE(std::any_of(o.frames.begin(), o.frames.end(), [](const quic::Frame& f) { return f.type == frame::kCrypto; }))
          << "the server's hello answers";
      (void)(*l)->Close();
    }

    // With Retry, that token draws a Retry, as no token does; the token of
    // that Retry, brought from another address, is refused at once.
    auto spc = co_await net::testing::UdpLoopback();
    auto l = TestListener(spc, true);
    NIMBRA_CO_ASSERT(l);
    RawClient a = co_await RawClientOf(*l), b = co_await RawClientOf(*l);
    co_await a.Send(SealClientInitial(hello.dcid, hello.scid, noise, 0, frames, 1200));
    Bytes retry = co_await a.Next();
    auto h = ParseHeader(retry, 0);
    NIMBRA_CO_ASSERT(h);
    NIMBRA_CO_ASSERT(h->type == PacketType::kRetry);
    Bytes token(h->token.begin(), h->token.end());
    ConnectionId next_dcid(h->scid);
    co_await b.Send(SealClientInitial(next_dcid, hello.scid, token, 0, frames, 1200));
    Bytes answer = co_await b.Next();
    auto refused = OpenInitial(answer, next_dcid, false);
    NIMBRA_CO_ASSERT(refused.ok);
    std::optional<uint64_t> code;
    for (const quic::Frame& f : refused.frames)
      if (f.type == frame::kConnectionClose) code = f.error_code;
    EXPECT_EQ(code, std::optional<uint64_t>(error::kInvalidToken));
    // From the address it was made for, the same token is taken.
    co_await a.Send(SealClientInitial(next_dcid, hello.scid, token, 0, frames, 1200));
    Bytes taken = co_await a.Next();
    auto served = OpenInitial(taken, next_dcid, false);
    EXPECT_TRUE(served.ok);
    EXPECT_TRUE(std::any_of(served.frames.begin(), served.frames.end(),
                            [](const quic::Frame& f) { return f.type == frame::kCrypto; }));
    (void)(*l)->Close();
  });
}

TEST(QuicHostile, ChallengesFromANewAddressDrawAtMostThreeTimesTheirDatagram) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    Established e;
    NIMBRA_CO_ASSERT(co_await e.Start());
    auto* server = e.server;
    // A PATH_CHALLENGE from an address the server never heard from: the
    // answer goes there, padded, but within three times the datagram that
    // asked; one that cannot fit is not sent.
    auto stranger = co_await net::testing::UdpLoopback();
    net::AddrPort there = stranger->LocalAddr().ip;
    auto challenge = [](uint8_t tag) {
      Bytes f(9);
      Writer w(f);
      std::array<uint8_t, 8> data{};
      data.fill(tag);
      WritePath(w, frame::kPathChallenge, data);
      return f;
    };
    struct Case {
      size_t datagram;
      bool answered;
    };
    for (Case c : {Case{10, false}, Case{40, true}, Case{600, true}}) {
      SCOPED_TRACE(c.datagram);
      uint8_t tag = static_cast<uint8_t>(c.datagram);
      (void)server->ReceiveOneRttForTest(challenge(tag), there, c.datagram);
      if (!c.answered) continue;
      (void)stranger->SetReadDeadline(net::Clock::now() + kHangGuard);
      Bytes d(2048);
      auto r = co_await stranger->ReadFrom(std::as_writable_bytes(std::span(d)));
      NIMBRA_CO_ASSERT(r);
      // Answers come in order: a first one for the datagram too small to
      // answer would show here as the wrong size.
      EXPECT_LE(r->n, 3 * c.datagram);
      EXPECT_GE(r->n, std::min<size_t>(3 * c.datagram, kMinInitialDatagram)) << "padded as far as allowed";
      EXPECT_EQ(d[0] & 0x80, 0) << "a short-header packet";
    }
    EXPECT_FALSE(server->ClosedForUsers());
    e.Stop();
    (void)stranger->Close();
  });
}

}  // namespace
}  // namespace nimbra::quic::hostile_test
