// QUIC version 2 and compatible version negotiation between our client and
// our server over loopback UDP, through a relay that notes the version and
// type of every long-header packet each way; and a listener fed client
// Initials whose version_information the test writes.
#include <gtest/gtest.h>

#include <set>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "component/tlsengine/messages.h"
#include "transport/quic/connection.h"
#include "transport/quic/frames.h"
#include "transport/quic/packet.h"
#include "transport/quic/protection.h"
#include "transport/quic/testing_peer.h"
#include "transport/quic/transport_params.h"
#include "transport/quic/vectors_test_data.h"

namespace nimbra::quic::version_test {
namespace {

using namespace testing;

struct Seen {
  bool from_client;
  PacketType type;
  uint32_t version;
};

// Shared between the relay's callback, which appends to seen, and the test, which reads it
// afterwards. The order of seen is the order in which datagrams passed the relay.
struct Seeing {
  net::PacketConnPtr pc;
  std::vector<Seen> seen;

  // One datagram can carry several long-header packets, so this steps from one to the next by
  // packet_len. It stops at a short header, which carries no length and so can only be the last
  // packet, or at a header that does not parse.
  void Note(bool from_client, ByteView data) {
    for (size_t off = 0; off < data.size() && IsLongHeader(data[off]);) {
      auto h = ParseHeader(data.subspan(off), 8);
      if (!h) break;
      seen.push_back({from_client, h->type, h->version});
      off += h->packet_len;
    }
  }

  // Returns a set, so a test that compares it with a single version proves both that such packets
  // were seen and that none had another version.
  std::set<uint32_t> Versions(bool from_client, PacketType t) const {
    std::set<uint32_t> out;
    for (const auto& s : seen)
      if (s.from_client == from_client && s.type == t) out.insert(s.version);
    return out;
  }
  // Takes both directions and all long-header types together, so a Version Negotiation packet
  // would show up here as version 0.
  std::set<uint32_t> AllVersions() const {
    std::set<uint32_t> out;
    for (const auto& s : seen) out.insert(s.version);
    return out;
  }
};

// A listener whose connections echo each stream and each datagram.
struct Echo {
  ListenerPtr listener;
  net::PacketConnPtr pc;
  std::shared_ptr<Seeing> relay;
  std::vector<ConnectionPtr> accepted;

  // Reads the whole request before writing, so the asking side must close its write half before it
  // waits for the echo, as Ask does.
  static Task<void> Stream(StreamPtr s) {
    std::string got = co_await ReadAll(s);
    (void)co_await s->Write(net::AsBytes(got));
    (void)s->CloseWrite();
  }
  static Task<void> Datagrams(ConnectionPtr c) {
    for (;;) {
      auto d = co_await c->ReceiveDatagram();
      if (!d) co_return;
      auto b = d->Content();
      (void)co_await c->SendDatagram(net::ConstBytes(b.data(), b.size()));
    }
  }
  static Task<void> Conn(ConnectionPtr c) {
    auto ex = co_await asio::this_coro::executor;
    // Runs beside the stream loop below, because each loop waits on its own kind of input and
    // would otherwise hold up the other.
    task::Spawn(ex, Datagrams(c), "echo datagrams");
    for (;;) {
      auto s = co_await c->AcceptStream();
      if (!s) co_return;
      task::Spawn(ex, Stream(*s), "echo stream");
    }
  }
  // Takes the shared_ptr by value, so the Echo lives as long as this coroutine does, even if the
  // test drops its own pointer first.
  static Task<void> Serve(std::shared_ptr<Echo> e) {
    for (;;) {
      auto c = co_await e->listener->Accept();
      if (!c) co_return;
      e->accepted.push_back(*c);
      task::Spawn(co_await asio::this_coro::executor, Conn(*c), "echo conn");
    }
  }
  // The relay's address and not the listener's, so that what a client dials passes through Note.
  net::AddrPort Addr() const { return relay->pc->LocalAddr().ip; }
  void Close() {
    (void)listener->Close();
    (void)relay->pc->Close();
  }
};

Task<std::shared_ptr<Echo>> StartEcho(ServerConfig sc) {
  auto e = std::make_shared<Echo>();
  e->pc = co_await net::testing::UdpLoopback();
  // sc is this function's own copy, so filling in the default TLS setup does not touch the
  // caller's config.
  if (!sc.tls) sc.tls = ServerTls({"test"});
  auto l = Listen(e->pc, sc);
  EXPECT_TRUE(l);
  if (!l) co_return e;
  e->listener = *l;
  auto r = e->relay = std::make_shared<Seeing>();
  r->pc = co_await net::testing::UdpLoopback();
  auto ex = co_await asio::this_coro::executor;
  // The callback holds r by value, which keeps the Seeing alive while the relay task can still
  // call Note.
  task::Spawn(ex, Relay(r->pc, e->pc->LocalAddr().ip, [r](bool c, const net::AddrPort&, ByteView d) { r->Note(c, d); }),
              "relay");
  task::Spawn(ex, Echo::Serve(e), "echo");
  co_return e;
}

Task<Result<ConnectionPtr>> DialTo(net::AddrPort to, ClientConfig cc) {
  // The default goes into a copy of the config. A test that needs to look at the TLS state
  // afterwards, or to share it between dials, must set cc.tls itself.
  if (!cc.tls) cc.tls = ClientTls({"test"});
  auto pc = co_await net::testing::UdpLoopback();
  co_return co_await Dial(task::Context::Background(), pc, to, cc);
}

// One request on a stream; the echo.
Task<std::string> Ask(ConnectionPtr c, std::string request) {
  auto s = co_await c->OpenStream();
  // EXPECT with an early co_return stands in for ASSERT here, whose plain return does not compile
  // in a coroutine.
  EXPECT_TRUE(s);
  if (!s) co_return "";
  (void)co_await (*s)->Write(net::AsBytes(request));
  (void)(*s)->CloseWrite();
  co_return co_await ReadAll(*s);
}

// The default ends: a v1 first flight listing v2, answered in v2 by a
// server that prefers it; the client follows from the server's first
// Initial, and no Handshake packet either way is in v1.
TEST(QuicVersionNegotiation, ServerMovesAClientListingV2ToIt) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    auto echo = co_await StartEcho({});
    auto c = co_await DialTo(echo->Addr(), {});
    NIMBRA_CO_ASSERT(c);
    EXPECT_EQ(co_await Ask(*c, "hello"), "hello");
    EXPECT_EQ((*c)->Version(), kVersion2);
    NIMBRA_CO_ASSERT(echo->accepted.size() == 1u);
    EXPECT_EQ(echo->accepted[0]->Version(), kVersion2);
    const auto& seen = echo->relay->seen;
    NIMBRA_CO_ASSERT(!seen.empty());
    // The first packet seen must be the client's own v1 Initial, which shows that the move to v2
    // came from the server's answer and not from the client's starting version.
    EXPECT_TRUE(seen[0].from_client && seen[0].type == PacketType::kInitial && seen[0].version == kVersion1);
    EXPECT_EQ(echo->relay->Versions(false, PacketType::kHandshake), std::set<uint32_t>{kVersion2});
    EXPECT_EQ(echo->relay->Versions(true, PacketType::kHandshake), std::set<uint32_t>{kVersion2});
    // Asks only that v2 occurs among the server's Initials; the two Handshake checks above are the
    // strict ones.
    EXPECT_TRUE(echo->relay->Versions(false, PacketType::kInitial).contains(kVersion2));
    (void)(*c)->CloseWithError(0, "");
    echo->Close();
  });
}

TEST(QuicVersionNegotiation, StaysV1UnlessBothEndsSpeakV2) {
  ASSERT_TRUE(TestPki().ok);
  struct Case {
    const char* name;
    // An empty list stands for kDefaultVersions, so in each row one end speaks v1 alone and the
    // other speaks both.
    std::vector<uint32_t> client, server;
  } cases[] = {
      {"client offers only v1", {kVersion1}, {}},
      {"server speaks only v1", {}, {kVersion1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    task::RunSyncVoid([&]() -> Task<void> {
      ServerConfig sc;
      sc.transport.versions = tc.server;
      // Each case gets a fresh listener and relay, so AllVersions and the accepted count cover
      // that case alone.
      auto echo = co_await StartEcho(sc);
      ClientConfig cc;
      cc.transport.versions = tc.client;
      auto c = co_await DialTo(echo->Addr(), cc);
      NIMBRA_CO_ASSERT(c);
      EXPECT_EQ(co_await Ask(*c, "hi"), "hi");
      EXPECT_EQ((*c)->Version(), kVersion1);
      NIMBRA_CO_ASSERT(echo->accepted.size() == 1u);
      EXPECT_EQ(echo->accepted[0]->Version(), kVersion1);
      // Covers the whole exchange: neither a v2 packet nor a Version Negotiation packet may have
      // passed in either direction.
      EXPECT_EQ(echo->relay->AllVersions(), std::set<uint32_t>{kVersion1});
      (void)(*c)->CloseWithError(0, "");
      echo->Close();
    });
  }
}

// A v2-only client meets a v1-only server: Version Negotiation names v1
// and the dial ends instead of waiting out its timeout.
TEST(QuicVersionNegotiation, NoCommonVersionEndsTheDial) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    ServerConfig sc;
    sc.transport.versions = {kVersion1};
    auto echo = co_await StartEcho(sc);
    ClientConfig cc;
    cc.transport.versions = {kVersion2};
    // The list alone does not fix the version of the first flight; this makes the client open in
    // v2, which the server does not speak.
    cc.initial_version = kVersion2;
    auto c = co_await DialTo(echo->Addr(), cc);
    NIMBRA_CO_ASSERT(!c);
    // The message tells this ending apart from a timeout, which would also leave c without a
    // value.
    EXPECT_NE(c.error().Message().find("no version we speak"), std::string::npos) << c.error().Message();
    // A Version Negotiation packet is marked by a version field of 0, so 0 is what the relay notes
    // for it.
    EXPECT_EQ(echo->relay->Versions(false, PacketType::kVersionNegotiation), std::set<uint32_t>{0});
    EXPECT_TRUE(echo->accepted.empty());
    echo->Close();
  });
}

// A first flight in v2, then everything a connection does: a bulk echo
// under key updates every 64 packets, datagrams both ways.
TEST(QuicVersion2, CarriesStreamsDatagramsAndKeyUpdates) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    TransportConfig tc;
    tc.enable_datagrams = true;
    tc.key_update_packets = 64;
    ServerConfig sc;
    sc.transport = tc;
    auto echo = co_await StartEcho(sc);
    ClientConfig cc;
    cc.transport = tc;
    cc.initial_version = kVersion2;
    auto c = co_await DialTo(echo->Addr(), cc);
    NIMBRA_CO_ASSERT(c);
    std::string data(1 << 20, 'x');
    // The letters repeat every 26 bytes, and the i / 4096 term shifts them by one in each
    // 4096-byte block. Byte 4096 is 'v' where the plain pattern would give 'u', so data delivered
    // at the wrong block offset shows up as a mismatch.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    std::string back = co_await Ask(*c, data);
    EXPECT_EQ(back.size(), data.size());
    // Compared as a bool so that a failure does not print two strings of a megabyte each.
    EXPECT_TRUE(back == data);
    NIMBRA_CO_ASSERT((co_await (*c)->SendDatagram(net::AsBytes(std::string_view("ping")))).has_value());
    auto d = co_await (*c)->ReceiveDatagram();
    NIMBRA_CO_ASSERT(d);
    auto b = d->Content();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), "ping");
    EXPECT_EQ((*c)->Version(), kVersion2);
    EXPECT_EQ(echo->relay->AllVersions(), std::set<uint32_t>{kVersion2});
    (void)(*c)->CloseWithError(0, "");
    echo->Close();
  });
}

// The ticket of a connection that ended in v2 is a v2 ticket: the resumed
// connection starts in v2 and sends its request as v2 0-RTT.
TEST(QuicVersion2, ResumesWithZeroRttInTheTicketsVersion) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    ServerConfig sc;
    sc.allow_early_data = true;
    auto echo = co_await StartEcho(sc);
    ClientConfig cc;
    // Set here and not left to DialTo, because both dials must share one ClientSessionCache: the
    // first puts its ticket there and the second resumes from it.
    cc.tls = ClientTls({"test"});
    cc.early_data = true;
    auto first = co_await DialTo(echo->Addr(), cc);
    NIMBRA_CO_ASSERT(first);
    EXPECT_EQ(co_await Ask(*first, "one"), "one");
    EXPECT_EQ((*first)->Version(), kVersion2);
    // The ticket arrives after the handshake, at no fixed moment, so this polls every 10 ms for up
    // to 200 rounds, about two seconds, before the assert below gives up.
    for (int i = 0; i < 200 && !cc.tls->ClientSessionCache->Size(); ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    NIMBRA_CO_ASSERT(cc.tls->ClientSessionCache->Size() > 0);
    // Marks where the second connection's packets begin. The first one opened in v1, so counting
    // its Initials would break the check further down.
    size_t before = echo->relay->seen.size();

    auto second = co_await DialTo(echo->Addr(), cc);
    NIMBRA_CO_ASSERT(second);
    EXPECT_EQ(co_await Ask(*second, "two"), "two");
    // With early data the request can leave before the handshake is done, so whether the session
    // resumed and the early data was used is read only after this.
    NIMBRA_CO_ASSERT((co_await (*second)->HandshakeComplete()).has_value());
    EXPECT_TRUE((*second)->TlsState().DidResume);
    EXPECT_TRUE((*second)->UsedEarlyData());
    EXPECT_EQ((*second)->Version(), kVersion2);
    std::set<uint32_t> initial, zero_rtt;
    for (size_t i = before; i < echo->relay->seen.size(); ++i) {
      const auto& s = echo->relay->seen[i];
      if (s.from_client && s.type == PacketType::kInitial) initial.insert(s.version);
      if (s.from_client && s.type == PacketType::kZeroRtt) zero_rtt.insert(s.version);
    }
    // Exact sets again: the resumed connection must have sent both Initial and 0-RTT packets, with
    // none of them in v1.
    EXPECT_EQ(initial, std::set<uint32_t>{kVersion2});
    EXPECT_EQ(zero_rtt, std::set<uint32_t>{kVersion2});
    (void)(*first)->CloseWithError(0, "");
    (void)(*second)->CloseWithError(0, "");
    echo->Close();
  });
}

// Reads two digits per byte and ignores an odd last digit, so "0a1" gives the single byte 0a.
Bytes Unhex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The RFC 9001 sample hello, sent in a v1 Initial with transport parameters
// of the test's; the listener's first answer tells how it took them.
struct Answer {
  // Set only from a packet that decrypted, so it stays 0 if nothing usable came back.
  uint32_t version = 0;
  bool server_hello = false;
  std::optional<uint64_t> close_code;
};

// id: the last byte of the DCID, one per attempt (the listener maps DCIDs to
// connections).
Task<Answer> SendHello(net::AddrPort to, const Bytes& version_information_param, uint8_t id) {
  Answer a;
  Bytes payload;
  {
    // The sample is a whole CRYPTO frame, so it is parsed as a frame first and f.data is the
    // ClientHello inside it.
    Bytes crypto = Unhex(testdata::kV1ClientPayload);
    Reader r(crypto);
    quic::Frame f;
    quic::FrameError fe{};
    EXPECT_TRUE(ParseFrame(r, f, fe));
    auto hello = tlsengine::ClientHello::Parse(f.data);
    EXPECT_TRUE(hello);
    if (!hello) co_return a;
    TransportParameters tp;
    // Must equal scid below, since a QUIC endpoint checks this parameter against the Source
    // Connection ID of the Initial it received.
    tp.initial_source_connection_id = ConnectionId(Bytes{0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8});
    tp.initial_max_data = 1 << 20;
    Bytes body = tp.Marshal();
    // Appended as raw bytes because TransportParameters has no field for this parameter, which
    // also lets a test send malformed values.
    body.insert(body.end(), version_information_param.begin(), version_information_param.end());
    hello->Find(tlsengine::ext::kQuicTransportParameters)->body = body;
    Bytes m = hello->Marshal();
    // Leaves 16 bytes of room for the CRYPTO frame header; the second resize cuts off what was not
    // used.
    payload.resize(m.size() + 16);
    Writer w(payload);
    WriteCryptoHeader(w, 0, m.size());
    w.Put(m);
    payload.resize(w.Len());
  }
  // Initial keys are derived from this ID, so the same bytes serve to seal the request and to open
  // the answer.
  const Bytes dcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, id};
  const Bytes scid = {0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8};
  Bytes pkt(kMinInitialDatagram);
  Writer w(pkt);
  size_t pn_off = WriteLongHeader(w, PacketType::kInitial, kVersion1, dcid, scid, {}, 0, 2);
  size_t hdr = w.Len();
  w.Put(payload);
  // Zero bytes are PADDING frames. They fill the packet up to the minimum Initial size, less the
  // room the AEAD tag needs at the end.
  w.Zeros(kMinInitialDatagram - w.Len() - kTagLen);
  // The length can be filled in only now that the padding has settled it.
  FinishLongHeader(pkt.data(), pn_off, 2, w.Len() - hdr + kTagLen);
  auto keys = InitialKeys(kVersion1, dcid, true);
  EXPECT_TRUE(keys);
  if (!keys) co_return a;
  // Encrypts in place with the header as associated data. It must run before ProtectHeader, which
  // masks the header using a sample of the ciphertext.
  keys->packet.Seal(0, ByteView(pkt.data(), hdr), pkt.data() + hdr, w.Len() - hdr);
  ProtectHeader(keys->header, pkt.data(), pkt.size(), pn_off, 2);

  auto probe = co_await net::testing::UdpLoopback();
  (void)co_await probe->WriteTo(std::as_bytes(std::span(pkt)), to);
  (void)probe->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
  // Other packets, such as a bare acknowledgement, do not end the wait. A failed read, including
  // one past the deadline, does, and a is then returned as it stands.
  while (!a.server_hello && !a.close_code) {
    auto r = co_await probe->WaitReadFrom();
    if (!r) break;
    auto c = r->buffer.Content();
    // A copy, because removing header protection and decrypting both change the bytes in place.
    Bytes d(reinterpret_cast<const uint8_t*>(c.data()), reinterpret_cast<const uint8_t*>(c.data()) + c.size());
    auto h = ParseHeader(d, 8);
    if (!h || h->type != PacketType::kInitial) continue;
    // The keys follow the version in the answer's own header but keep the DCID the client chose,
    // so an answer in v2 opens with v2 keys.
    auto rx = InitialKeys(h->version, dcid, false);
    if (!rx) continue;
    size_t pn_len = UnprotectHeader(rx->header, d.data(), h->packet_len, h->pn_offset);
    size_t at = h->pn_offset + pn_len;
    uint64_t pn = 0;
    // The truncated number is used as it stands, without expanding it, which holds because the
    // listener's first packet numbers are small: 00 01 is 1.
    for (size_t i = 0; i < pn_len; ++i) pn = pn << 8 | d[h->pn_offset + i];
    if (!pn_len || !rx->packet.Open(pn, ByteView(d.data(), at), d.data() + at, h->packet_len - at)) continue;
    a.version = h->version;
    Reader fr(ByteView(d.data() + at, h->packet_len - at - kTagLen));
    quic::Frame f;
    quic::FrameError fe{};
    while (!fr.Empty() && ParseFrame(fr, f, fe)) {
      // Handshake type 2 is ServerHello, and it is the first byte of the server's CRYPTO stream.
      if (f.type == frame::kCrypto && !f.data.empty() && f.data[0] == 2) a.server_hello = true;
      if (f.type == frame::kConnectionClose) a.close_code = f.error_code;
    }
  }
  (void)probe->Close();
  co_return a;
}

// The value of a version_information parameter, written as hex.
Bytes VersionInfo(std::string_view value_hex) {
  Bytes v = Unhex(value_hex);
  // Id 0x11 and the size are each written as one byte, which is a valid varint only below 64. The
  // value 0000000100000001 becomes 11 08 followed by those eight bytes.
  Bytes out = {0x11, static_cast<uint8_t>(v.size())};
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

// Each value is the chosen version followed by the available ones, four bytes apiece. 00000001
// 00000001 6b3343cf chooses v1 and offers both, so the listener answers in v2. 6b3343cf at the
// front of a v1 packet contradicts the packet's own version and closes the connection. The
// refusals are expected in v1, the version the hello came in.
TEST(QuicVersionInformation, ListenerChecksTheClientsAndAnswersInItsChoice) {
  ASSERT_TRUE(TestPki().ok);
  struct Case {
    const char* name;
    Bytes param;
    uint32_t answer_version;
    std::optional<uint64_t> close_code;  // none: answered with a ServerHello
  } cases[] = {
      {"absent: the client's version", {}, kVersion1, std::nullopt},
      {"only v1 available", VersionInfo("0000000100000001"), kVersion1, std::nullopt},
      {"v2 available", VersionInfo("00000001000000016b3343cf"), kVersion2, std::nullopt},
      {"chosen version not the packet's", VersionInfo("6b3343cf6b3343cf00000001"), kVersion1,
       error::kVersionNegotiation},
      {"chosen version not among the available", VersionInfo("000000016b3343cf"), kVersion1,
       error::kTransportParameter},
      {"length not a multiple of four", VersionInfo("000000010000"), kVersion1, error::kTransportParameter},
      {"version zero available", VersionInfo("0000000100000000"), kVersion1, error::kTransportParameter},
  };
  task::RunSyncVoid([&]() -> Task<void> {
    auto spc = co_await net::testing::UdpLoopback();
    ServerConfig sc;
    sc.tls = ServerTls({"alpn"});  // the sample hello's protocol
    auto l = Listen(spc, sc);
    NIMBRA_CO_ASSERT(l);
    uint8_t id = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A new id per case gives a new DCID, so the listener treats each hello as a new connection
      // and not as more data for the last one.
      Answer a = co_await SendHello(spc->LocalAddr().ip, c.param, id++);
      EXPECT_EQ(a.version, c.answer_version);
      EXPECT_EQ(a.close_code, c.close_code);
      // A row expects either a ServerHello or a close, so a listener that sent its hello before
      // refusing the parameters would fail here.
      EXPECT_EQ(a.server_hello, !c.close_code.has_value());
    }
    (void)(*l)->Close();
  });
}

}  // namespace
}  // namespace nimbra::quic::version_test
