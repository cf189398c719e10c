/*
 * Checks the key derivation against known vectors, the sealed request header against replays,
 * strangers and stale stamps, and the body streams in both directions. The stream tests share one
 * path: Header builds a fixed header, SealAEADRequest seals it, a ClientConn sends it over a TCP
 * pair, ReadRequest opens it at the other end, and a ServerConn is built from the header found.
 * That order is needed because the server takes the body key and IV from the opened header. The
 * Authenticator gets a clock that returns a captured time, so sealing and checking agree on it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/vmess/conn.h"

namespace nimbra::vmess {
namespace {

using net::testing::TcpPair;

// Parsed during static initialization and dereferenced at once, so the literal must stay well
// formed: no test is running yet to report a failure.
const utils::UUID kId = *utils::ParseUUID("b831381d-6324-4d53-ad4f-8cda48b30811");

// Lower case, high nibble first: 0x5a gives "5a". Results are compared as text, so the expected
// strings must use the same case.
std::string Hex(const uint8_t* p, size_t n) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(k[p[i] >> 4]);
    out.push_back(k[p[i] & 15]);
  }
  return out;
}

TEST(VmessCrypto, KnownAnswers) {
  // SHAKE128 of the empty string (FIPS 202), two bytes at a time.
  Shake128 s({});
  std::string got;
  for (int i = 0; i < 4; ++i) {
    uint16_t v = s.Next16();
    // The high byte goes first, so the first call must return 0x7f9c to match. Four calls cover 8
    // bytes, which make the 16 digits expected.
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    got += Hex(b, 2);
  }
  EXPECT_EQ(got, "7f9c2ba4e88f827d");
  // Squeezing past one block (168 bytes) keeps the stream going.
  Shake128 a({}), b({});
  // 200 draws take 400 bytes and so cross the block boundary twice, at 168 and at 336. Both states
  // start equal and must stay in step.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(a.Next16(), b.Next16());
}

std::string Unhex(std::string_view h) {
  std::string out;
  // Stops before an odd last digit, which is dropped: "4142" gives "AB", and so does "41425".
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The command key and the KDF against testdata/kdf.txt, which
// testdata/make_kdf.py computes from the published definition alone.
TEST(VmessCrypto, KdfMatchesIndependentVectors) {
  std::ifstream f(std::string(NIMBRA_VMESS_TESTDATA) + "/kdf.txt");
  ASSERT_TRUE(f.good());
  std::string line;
  int rows = 0;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    SCOPED_TRACE(line);
    std::istringstream in(line);
    std::string id, cmd, path, want;
    in >> id >> cmd >> path >> want;
    auto key = CmdKey(*utils::ParseUUID(id));
    EXPECT_EQ(Hex(key.data(), key.size()), cmd);
    std::vector<std::string> elems;
    // Columns are split at white space, so an empty path needs a visible mark, "-". Other paths
    // are hex elements joined by commas, which lets an element hold any byte.
    if (path != "-") {
      std::istringstream ps(path);
      for (std::string e; std::getline(ps, e, ',');) elems.push_back(Unhex(e));
    }
    // The KDF takes its path as a fixed list: up to three elements here.
    const size_t n = elems.size();
    ASSERT_LE(n, 3u);
    elems.resize(3);
    const auto k = std::as_bytes(std::span(key));
    std::array<uint8_t, 32> got;
    switch (n) {
      case 0: got = KDF(k, {}); break;
      case 1: got = KDF(k, {elems[0]}); break;
      case 2: got = KDF(k, {elems[0], elems[1]}); break;
      default: got = KDF(k, {elems[0], elems[1], elems[2]}); break;
    }
    EXPECT_EQ(Hex(got.data(), got.size()), want);
    ++rows;
  }
  // Guards against a file that opens but holds only comments or too few vectors, where the loop
  // would pass without checking much.
  EXPECT_GE(rows, 6);
}

// The IV runs from 00 to 0f and the key from 40 to 4f, so the two cannot be mixed up without a
// test noticing.
RequestHeader Header(Security sec, uint8_t option, uint8_t cmd = kCmdTCP) {
  RequestHeader h;
  for (int i = 0; i < 16; ++i) {
    h.body_iv[i] = uint8_t(i);
    h.body_key[i] = uint8_t(0x40 + i);
  }
  h.response_auth = 0x5a;
  h.option = option;
  h.security = sec;
  h.command = cmd;
  h.target = socks5::ParseAddr("example.com:443");
  return h;
}

TEST(VmessHeader, AeadRoundTripReplayAndStrangers) {
  task::RunSyncVoid([]() -> Task<void> {
    auto now = std::chrono::system_clock::now();
    // The clock stands still, so the second round cannot fail for age: only the replay filter can
    // refuse it.
    Authenticator auth([now] { return now; });
    auth.UpdateUsers({{"alice", kId}});
    auto h = Header(Security::AES128GCM, kOptChunkStream | kOptChunkMasking);
    // Sealed once and sent in both rounds, so both carry the same auth id. Sealing again inside
    // the loop would not test a replay.
    auto sealed = SealAEADRequest(CmdKey(kId), h, now);
    for (int round = 0; round < 2; ++round) {
      auto [c, s] = co_await TcpPair();
      (void)co_await c->Write(sealed);
      auto found = co_await auth.ReadRequest(*s);
      if (round == 0) {
        // gtest's own ASSERT macros use a plain return, which a coroutine body may not contain.
        NIMBRA_CO_ASSERT(found.has_value());
        EXPECT_EQ(found->user, "alice");
        EXPECT_EQ(found->header.target.String(), "example.com:443");
        EXPECT_EQ(found->header.body_key, h.body_key);
      } else {
        NIMBRA_CO_ASSERT(!found.has_value());
        EXPECT_TRUE(found.error().Is(ErrReplay));
      }
    }
    // Another user's key, and a stamp outside the two-minute window.
    auto other = *utils::ParseUUID("00000000-0000-0000-0000-000000000001");
    // The first header is sealed for an id the server does not hold; the second has the right key
    // but a stamp 300 seconds old against a window of 120. Both must give ErrAuth, not ErrReplay.
    for (auto bytes : {SealAEADRequest(CmdKey(other), h, now), SealAEADRequest(CmdKey(kId), h, now - std::chrono::minutes(5))}) {
      auto [c, s] = co_await TcpPair();
      (void)co_await c->Write(bytes);
      auto found = co_await auth.ReadRequest(*s);
      NIMBRA_CO_ASSERT(!found.has_value());
      EXPECT_TRUE(found.error().Is(ErrAuth));
    }
  });
}

// A header sealed by an independent implementation (fuzz/gen_vmess_seeds.py,
// Python's hmac and AES): the key derivation, auth id and sealing agree.
TEST(VmessHeader, OpensForeignSealedHeader) {
  const std::string hex =
      "b003f6da649cfe8fe2fa3ef7ac8be0c5106b899211b99c3e35ff62b9ec5da6fda2f10000000000000000ecf96db3a782"
      "159309628453e0f6a125ad0f67e4c0cfa1dba6c4923dfdd423accaf55fb2e93d8034f2d552fce8db62fb8fb317dcd324"
      "a0f789887cd62a981d77918e496db91f65563f";
  std::string raw;
  for (size_t i = 0; i < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  task::RunSyncVoid([&]() -> Task<void> {
    // The sealed bytes carry a fixed stamp, so the clock is pinned to match it. Under the real
    // clock the header would be refused as stale.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    Authenticator auth([now] { return now; });
    auth.UpdateUsers({{"fuzz", utils::UUIDMap("fuzz")}});
    auto [c, s] = co_await TcpPair();
    (void)co_await c->Write(net::AsBytes(raw));
    auto found = co_await auth.ReadRequest(*s);
    NIMBRA_CO_ASSERT(found.has_value());
    EXPECT_EQ(found->header.target.String(), "example.com:443");
    EXPECT_EQ(found->header.security, Security::AES128GCM);
    EXPECT_EQ(found->header.response_auth, 0x5a);
  });
}

TEST(VmessHeader, PlainHeaderChecks) {
  auto h = Header(Security::None, 0);
  auto plain = EncodeRequestHeader(h);
  EXPECT_TRUE(ParseRequestHeader(plain).has_value());
  // Byte 5 lies in the body IV, where any value is well formed, so only the checksum can catch the
  // flipped bit.
  plain[5] ^= std::byte{1};
  EXPECT_FALSE(ParseRequestHeader(plain).has_value());
  // Version, IV and key alone take 1 + 16 + 16 = 33 bytes, so 20 bytes end inside the key and the
  // parser must refuse them by length.
  EXPECT_FALSE(ParseRequestHeader(std::span(plain).first(20)).has_value());
}

// Takes the stream and the text by value: the spawned task runs on by itself, and its frame must
// own what it writes. A failed write is dropped here and shows up as a failed read at the server.
Task<void> WriteAll(std::shared_ptr<ClientConn> c, std::string data) { (void)co_await c->Write(net::AsBytes(data)); }

// Each body security, both directions, through client and server streams.
TEST(VmessBody, EverySecurityRoundTrips) {
  struct Case {
    Security sec;
    uint8_t option;
  };
  const Case cases[] = {
      {Security::AES128GCM, kOptChunkStream | kOptChunkMasking},
      {Security::AES128GCM, kOptChunkStream | kOptChunkMasking | kOptGlobalPadding},
      {Security::ChaCha20Poly1305, kOptChunkStream | kOptChunkMasking},
      {Security::AES128GCM, kOptChunkStream | kOptChunkMasking | kOptAuthenticatedLength},
      {Security::ChaCha20Poly1305, kOptChunkStream | kOptChunkMasking | kOptGlobalPadding | kOptAuthenticatedLength},
      // The length is sealed only under the AEAD securities.
      {Security::None, kOptChunkStream | kOptChunkMasking | kOptAuthenticatedLength},
      {Security::None, kOptChunkStream | kOptChunkMasking},
      {Security::None, 0},
      {Security::Legacy, kOptChunkStream},
  };
  for (const auto& tc : cases) {
    task::RunSyncVoid([&]() -> Task<void> {
      auto now = std::chrono::system_clock::now();
      // A new Authenticator for each case, so no auth id from an earlier case is in its filter.
      Authenticator auth([now] { return now; });
      auth.UpdateUsers({{"alice", kId}});
      auto h = Header(tc.sec, tc.option);
      auto [c, s] = co_await TcpPair();
      auto client = std::make_shared<ClientConn>(c, h, SealAEADRequest(CmdKey(kId), h, now), true);
      NIMBRA_CO_ASSERT(client->Init().has_value());
      std::string big(40000, 'q');
      // The request goes out with the first write.
      auto ex = co_await asio::this_coro::executor;
      task::Spawn(ex, WriteAll(client, big), "client write");
      // The client writes while the server reads: a large first write
      // would fill the socket buffers before anyone reads.
      auto found = co_await auth.ReadRequest(*s);
      if (!found) ADD_FAILURE() << found.error().Message() << " security " << int(tc.sec);
      NIMBRA_CO_ASSERT(found.has_value());
      // The body starts right where ReadRequest stopped. This works on the bare socket because
      // ReadRequest takes exactly the header's bytes.
      auto server = std::make_shared<ServerConn>(s, found->header);
      NIMBRA_CO_ASSERT(server->Init().has_value());
      EXPECT_EQ(co_await net::testing::ReadText(*server, big.size()), big);
      NIMBRA_CO_ASSERT(co_await server->Write(net::AsBytes("answer")));
      // The client's first read has to get through the response header before it reaches "answer",
      // so this checks both.
      EXPECT_EQ(co_await net::testing::ReadText(*client, 6), "answer");
      // Without chunks the body has no end mark of its own, so the {None, 0} case skips this step.
      if (tc.option & kOptChunkStream) {
        // The end of the request reaches the server as end of stream.
        NIMBRA_CO_ASSERT(client->CloseWrite().has_value());
        std::array<std::byte, 8> b;
        auto r = co_await server->Read(b);
        NIMBRA_CO_ASSERT(!r.has_value());
        EXPECT_TRUE(r.error().Is(ErrEOF));
      }
    });
  }
}

// The client stream is ready when its socket is (the response first), or
// while its chunk reader holds bytes.
TEST(VmessBody, ClientReadinessFollowsSocketAndHeldBytes) {
  task::RunSyncVoid([]() -> Task<void> {
    auto now = std::chrono::system_clock::now();
    Authenticator auth([now] { return now; });
    auth.UpdateUsers({{"alice", kId}});
    auto h = Header(Security::AES128GCM, kOptChunkStream | kOptChunkMasking);
    auto [c, s] = co_await TcpPair();
    auto client = std::make_shared<ClientConn>(c, h, SealAEADRequest(CmdKey(kId), h, now), true);
    NIMBRA_CO_ASSERT(client->Init().has_value());
    // The header leaves with the first write; without this byte ReadRequest would wait for a
    // request that never comes.
    NIMBRA_CO_ASSERT(co_await client->Write(net::AsBytes("q")));
    auto found = co_await auth.ReadRequest(*s);
    NIMBRA_CO_ASSERT(found.has_value());
    auto server = std::make_shared<ServerConn>(s, found->header);
    NIMBRA_CO_ASSERT(server->Init().has_value());
    EXPECT_EQ(co_await net::testing::ReadText(*server, 1), "q");
    co_await net::testing::ExpectReadinessFollowsBytes(server, client);
  });
}

TEST(VmessBody, PacketsKeepTheirBoundaries) {
  // Runs the whole exchange twice, once with the plain masked chunk length and once with the
  // sealed one.
  for (uint8_t extra : {uint8_t{0}, kOptAuthenticatedLength})
  task::RunSyncVoid([extra]() -> Task<void> {
    auto now = std::chrono::system_clock::now();
    Authenticator auth([now] { return now; });
    auth.UpdateUsers({{"", kId}});
    auto h = Header(Security::AES128GCM, kOptChunkStream | kOptChunkMasking | kOptGlobalPadding | extra, kCmdUDP);
    h.target = socks5::ParseAddr("9.9.9.9:53");
    auto [c, s] = co_await TcpPair();
    auto client = std::make_shared<ClientConn>(c, h, SealAEADRequest(CmdKey(kId), h, now), true);
    NIMBRA_CO_ASSERT(client->Init().has_value());
    PacketConn pc(client, net::AddrPort(asio::ip::make_address("9.9.9.9"), 53));
    // Two tiny packets fit in the socket buffers, so they can be written before anyone reads,
    // unlike the 40000-byte write above.
    NIMBRA_CO_ASSERT(co_await pc.WriteTo(net::AsBytes("one"), net::AddrPort(asio::ip::make_address("9.9.9.9"), 53)));
    NIMBRA_CO_ASSERT(co_await pc.WriteTo(net::AsBytes("second"), net::AddrPort(asio::ip::make_address("9.9.9.9"), 53)));
    // The remote is fixed by the request header, so a packet to another address is refused. The
    // refusal leaves the stream usable, as the exchange below shows.
    auto wrong = co_await pc.WriteTo(net::AsBytes("x"), net::AddrPort(asio::ip::make_address("8.8.8.8"), 53));
    NIMBRA_CO_ASSERT(!wrong.has_value());
    EXPECT_TRUE(wrong.error().Is(ErrMismatchedRemote));
    auto found = co_await auth.ReadRequest(*s);
    NIMBRA_CO_ASSERT(found.has_value());
    auto server = std::make_shared<ServerConn>(s, found->header);
    NIMBRA_CO_ASSERT(server->Init().has_value());
    // Both packets may arrive in one TCP read, so the boundary has to come from the chunk framing.
    // Padding must be gone too: the first packet is exactly 3 bytes.
    for (std::string want : {"one", "second"}) {
      auto p = co_await server->ReadPacket();
      NIMBRA_CO_ASSERT(p.has_value());
      EXPECT_EQ(std::string(net::AsText(p->Content())), want);
    }
    NIMBRA_CO_ASSERT(co_await server->WritePacket(net::AsBytes("reply")));
    auto r = co_await pc.WaitReadFrom();
    NIMBRA_CO_ASSERT(r.has_value());
    EXPECT_EQ(std::string(net::AsText(r->buffer.Content())), "reply");
  });
}

}  // namespace
}  // namespace nimbra::vmess
