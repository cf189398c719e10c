#include "transport/shadowsocks/method/method.h"

#include <cstring>
#include <ctime>

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::ssmethod {
namespace {

using net::testing::ReadText;
using net::testing::TcpPair;
using net::testing::UdpLoopback;

int64_t Now() { return int64_t(std::time(nullptr)); }

// 16 and 32 bytes, base64.
constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

struct Case {
  const char* name;
  const char* password;
  const char* wrong;
};
const Case kCases[] = {
    {"aes-128-gcm", "pw", "other"},
    {"chacha20-ietf-poly1305", "pw", "other"},
    {"chacha8-ietf-poly1305", "pw", "other"},
    {"aes-128-gcm-siv", "pw", "other"},
    {"aes-256-gcm-siv", "pw", "other"},
    {"aegis-128l", "pw", "other"},
    {"aegis-256", "pw", "other"},
    {"ascon128", "pw", "other"},
    {"ascon128a", "pw", "other"},
    {"lea-128-gcm", "pw", "other"},
    {"lea-192-gcm", "pw", "other"},
    {"lea-256-gcm", "pw", "other"},
    {"aez-384", "pw", "other"},
    {"deoxys-ii-256-128", "pw", "other"},
    {"rabbit128-poly1305", "pw", "other"},
    {"2022-blake3-aes-128-gcm", kKey16, "AQECAwQFBgcICQoLDA0ODw=="},
    {"2022-blake3-aes-256-ccm", kKey32, "AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
    {"2022-blake3-chacha20-poly1305", kKey32, "AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
    {"2022-blake3-chacha8-poly1305", kKey32, "AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
};

TEST(Method, ClientAndServerSpeakEveryFamily) {
  task::RunSyncVoid([]() -> Task<void> {
    std::vector<std::string> names;
    for (const Case& c : kCases) names.push_back(c.name);
    for (const char* n : {"none", "aes-256-cfb", "chacha20", "rc4-md5", "xchacha20-ietf-poly1305"}) names.push_back(n);
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      const char* pw = "pw";
      for (const Case& c : kCases)
        if (name == c.name) pw = c.password;
      auto m = New(name, pw, Now);
      NIMBRA_CO_ASSERT(m.has_value());
      auto [a, b] = co_await TcpPair();
      auto dest = socks5::ParseAddr("example.org:443");
      auto cl = co_await (*m)->Client(a, dest, true);
      NIMBRA_CO_ASSERT(cl.has_value());
      EXPECT_TRUE((*cl)->NeedHandshake());
      std::string big(70000, 'q');  // more than the first block carries
      (void)co_await (*cl)->Write(net::AsBytes("hello" + big));
      auto acc = co_await (*m)->Accept(b);
      NIMBRA_CO_ASSERT(acc.has_value());
      EXPECT_EQ(acc->target.String(), "example.org:443");
      EXPECT_EQ(co_await ReadText(*acc->conn, 5 + big.size()), "hello" + big);
      (void)co_await acc->conn->Write(net::AsBytes("world"));
      EXPECT_EQ(co_await ReadText(**cl, 5), "world");
    }
  });
}

// Feeds recorded bytes to a server's Accept and reads the payload.
Task<Result<Accepted>> Serve(MethodPtr m, std::string bytes) {
  auto [x, y] = co_await TcpPair();
  (void)co_await x->Write(net::AsBytes(bytes));
  (void)x->CloseWrite();
  auto r = co_await m->Accept(y);
  if (r) (void)co_await ReadText(*r->conn, 7);
  co_return r;
}

// The bytes of one genuine request carrying "payload".
Task<std::string> Record(MethodPtr m, socks5::Addr dest) {
  auto [a, b] = co_await TcpPair();
  auto cl = co_await m->Client(a, dest, true);
  (void)co_await (*cl)->Write(net::AsBytes("payload"));
  (void)a->CloseWrite();
  std::string wire;
  for (;;) {
    std::vector<std::byte> buf(4096);
    auto r = co_await b->Read(buf);
    if (!r) break;
    wire.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return wire;
}

// A wrong key, a cut salt, a replayed request and a damaged chunk each fail
// that one stream's Accept.
TEST(Method, HostileStreamsFailOnlyThemselves) {
  task::RunSyncVoid([]() -> Task<void> {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      auto m = *New(c.name, c.password, Now);
      auto wrong = *New(c.name, c.wrong, Now);
      auto dest = socks5::ParseAddr("1.2.3.4:80");

      const std::string wire = co_await Record(m, dest);
      auto first = co_await Serve(m, wire);
      EXPECT_TRUE(first.has_value());
      auto replay = co_await Serve(m, wire);
      EXPECT_FALSE(replay.has_value());
      auto cut = co_await Serve(m, wire.substr(0, 10));
      EXPECT_FALSE(cut.has_value());
      std::string damaged = wire;
      damaged[damaged.size() - 3] ^= 1;
      auto [x, y] = co_await TcpPair();
      (void)co_await x->Write(net::AsBytes(damaged));
      (void)x->CloseWrite();
      auto d = co_await m->Accept(y);
      // A classic request opens before the damaged tail: the read fails.
      if (d) {
        std::vector<std::byte> buf(64);
        auto r = co_await d->conn->Read(buf);
        EXPECT_FALSE(r.has_value());
      }
      // Recorded under the other key: refused.
      auto [p, q] = co_await TcpPair();
      auto wc = co_await wrong->Client(p, dest, true);
      (void)co_await (*wc)->Write(net::AsBytes("payload"));
      auto w = co_await m->Accept(q);
      EXPECT_FALSE(w.has_value());
    }
  });
}

// Only a salt whose first block authenticates enters the replay filter: a
// prober that copies a genuine salt and sends junk behind it does not get
// the genuine request refused.
TEST(Method, SaltFilterTakesOnlyAuthenticStreams) {
  task::RunSyncVoid([]() -> Task<void> {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      auto m = *New(c.name, c.password, Now);
      const std::string wire = co_await Record(m, socks5::ParseAddr("1.2.3.4:80"));
      // Byte 32 lies behind every salt (16 or 32 bytes), in the first block.
      std::string junk = wire;
      junk[32] ^= 1;
      auto probe = co_await Serve(m, junk);
      EXPECT_FALSE(probe.has_value());
      auto genuine = co_await Serve(m, wire);
      EXPECT_TRUE(genuine.has_value());
      auto replay = co_await Serve(m, wire);
      EXPECT_FALSE(replay.has_value());
    }
  });
}

// The server answers datagram p from 10.1.2.3:53; the client reads it.
Task<void> Answer(const Method& m, const ServerPacket& p, net::PacketConn& server, net::AddrPort to,
                  net::PacketConn& client) {
  std::vector<std::byte> out(65536);
  auto sealed = m.SealReply(out, p, socks5::ParseAddr("10.1.2.3:53"), net::AsBytes("answer"));
  NIMBRA_CO_ASSERT(sealed.has_value());
  (void)co_await server.WriteTo(*sealed, to);
  std::vector<std::byte> in(65536);
  auto got = co_await client.ReadFrom(in);
  NIMBRA_CO_ASSERT(got.has_value());
  EXPECT_EQ(net::AsText(net::ConstBytes(in.data(), got->n)), "answer");
  EXPECT_EQ(got->from.String(), "10.1.2.3:53");
}

TEST(Method, DatagramsBothWays) {
  task::RunSyncVoid([]() -> Task<void> {
    for (const char* name :
         {"aes-128-gcm", "aes-256-cfb", "2022-blake3-aes-128-gcm", "2022-blake3-chacha20-poly1305"}) {
      SCOPED_TRACE(name);
      const char* pw = "pw";
      for (const Case& c : kCases)
        if (std::string_view(name) == c.name) pw = c.password;
      auto m = *New(name, pw, Now);
      auto server = co_await UdpLoopback();
      auto sock = co_await UdpLoopback();
      auto saddr = *net::AddrPort::Parse(server->LocalAddr().String());
      auto client = m->PacketClient(sock, saddr);
      auto target = *net::AddrPort::Parse("10.1.2.3:53");
      (void)co_await client->WriteTo(net::AsBytes("query"), target);
      std::vector<std::byte> buf(65536);
      auto r = co_await server->ReadFrom(buf);
      NIMBRA_CO_ASSERT(r.has_value());
      auto p = m->OpenPacket(net::MutableBytes(buf.data(), r->n));
      NIMBRA_CO_ASSERT(p.has_value());
      EXPECT_EQ(p->target.String(), "10.1.2.3:53");
      EXPECT_EQ(net::AsText(p->payload), "query");
      // The same datagram again is a replay for the 2022 methods.
      if (std::string_view(name).starts_with("2022")) {
        (void)co_await client->WriteTo(net::AsBytes("query"), target);
      }
      co_await Answer(*m, *p, *server, r->from, *client);
    }
  });
}

// The table of 2022 datagram sessions is bounded: when it is full the oldest
// session goes, and every newer one keeps its window, so none of their
// datagrams can be replayed.
TEST(Method, FullSessionTableDropsTheOldest) {
  const char* name = "2022-blake3-aes-128-gcm";
  auto m = *New(name, kKey16, Now);
  auto key = *ss2022::NewKey(*ss2022::FindMethod(name), kKey16, Now);
  const uint64_t sessions = 4097;
  std::vector<std::vector<std::byte>> sent;
  for (uint64_t id = 1; id <= sessions; ++id) {
    std::vector<std::byte> out(256);
    auto p = ss2022::PackPacket(*key, out, id, 0, false, 0, socks5::ParseAddr("10.1.2.3:53"), net::AsBytes("q"));
    ASSERT_TRUE(p.has_value());
    std::vector<std::byte> wire(p->begin(), p->end());
    sent.push_back(wire);
    ASSERT_TRUE(m->OpenPacket(wire).has_value()) << id;
  }
  for (uint64_t id = 2; id <= sessions; ++id) {
    auto again = sent[id - 1];
    EXPECT_FALSE(m->OpenPacket(again).has_value()) << "session " << id << " lost its window";
  }
}

// Keys of both widths: a server's identity key, alice, bob, a stranger.
struct Width {
  const char* name;
  const char* keys[4];
};
const Width kWidths[] = {
    {"2022-blake3-aes-128-gcm",
     {"AAECAwQFBgcICQoLDA0ODw==", "AQECAwQFBgcICQoLDA0ODw==", "AgECAwQFBgcICQoLDA0ODw==", "AwECAwQFBgcICQoLDA0ODw=="}},
    {"2022-blake3-aes-256-gcm",
     {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
      "AgECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "AwECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}},
};

// A multi-user 2022 server: each "iPSK:uPSK" client is served as its user,
// over streams and datagrams; a key the server does not know, or a client
// without the identity key, is refused like any stranger.
TEST(Method, MultiUserIdentityHeaders) {
  task::RunSyncVoid([]() -> Task<void> {
    for (const auto& w : kWidths) {
      const char* name = w.name;
      SCOPED_TRACE(name);
      auto key = [&](int i) { return std::string(w.keys[i]); };
      const std::string server_key = key(0);
      auto server = NewWithUsers(name, server_key, {{"alice", key(1)}, {"bob", key(2)}}, Now);
      NIMBRA_CO_ASSERT(server.has_value());
      struct Client {
        std::string password;
        const char* user;  // nullptr: refused
      };
      const Client clients[] = {
          {server_key + ":" + key(1), "alice"},
          {server_key + ":" + key(2), "bob"},
          {server_key + ":" + key(3), nullptr},
          {key(1), nullptr},  // no identity header at all
      };
      for (const auto& c : clients) {
        SCOPED_TRACE(c.password);
        auto m = New(name, c.password, Now);
        NIMBRA_CO_ASSERT(m.has_value());
        auto [a, b] = co_await TcpPair();
        auto cl = co_await (*m)->Client(a, socks5::ParseAddr("example.org:443"), true);
        NIMBRA_CO_ASSERT(cl.has_value());
        (void)co_await (*cl)->Write(net::AsBytes("hello"));
        auto acc = co_await (*server)->Accept(b);
        EXPECT_EQ(acc.has_value(), c.user != nullptr);
        if (acc) {
          EXPECT_EQ(acc->user, c.user);
          EXPECT_EQ(co_await ReadText(*acc->conn, 5), "hello");
          (void)co_await acc->conn->Write(net::AsBytes("world"));
          EXPECT_EQ(co_await ReadText(**cl, 5), "world");
        }

        auto srv = co_await UdpLoopback();
        auto sock = co_await UdpLoopback();
        auto client = (*m)->PacketClient(sock, *net::AddrPort::Parse(srv->LocalAddr().String()));
        auto target = *net::AddrPort::Parse("10.1.2.3:53");
        (void)co_await client->WriteTo(net::AsBytes("query"), target);
        std::vector<std::byte> buf(65536);
        auto r = co_await srv->ReadFrom(buf);
        NIMBRA_CO_ASSERT(r.has_value());
        auto p = (*server)->OpenPacket(net::MutableBytes(buf.data(), r->n));
        EXPECT_EQ(p.has_value(), c.user != nullptr);
        if (!p) continue;
        NIMBRA_CO_ASSERT(p->user != nullptr);
        EXPECT_EQ(p->user->name, c.user);
        EXPECT_EQ(net::AsText(p->payload), "query");
        co_await Answer(**server, *p, *srv, r->from, *client);
      }
    }
  });
}

TEST(Method, NamesAndKeys) {
  EXPECT_EQ(New("AES-128-GCM", "pw", Now).error().Message(), "unknown method: AES-128-GCM");
  EXPECT_EQ(GroupOf("aes-128-gcm"), Group::kAead);
  EXPECT_EQ(GroupOf("AES-128-GCM"), Group::kOther);
  EXPECT_EQ(GroupOf("2022-blake3-aes-256-gcm"), Group::k2022);
  EXPECT_EQ(GroupOf("rc4-md5"), Group::kStream);
  EXPECT_EQ(GroupOf("none"), Group::kNone);
  EXPECT_TRUE(New("2022-blake3-aes-128-gcm", kKey32, Now).error().Is(ss2022::ErrBadKey));
  EXPECT_TRUE(New("2022-blake3-aes-128-gcm", "not base64!", Now).error().Is(ss2022::ErrBadKey));
  EXPECT_TRUE(New("2022-blake3-aes-128-gcm", std::string(kKey16) + ":", Now).error().Is(ss2022::ErrBadKey));
  // The ChaCha methods have no identity headers.
  EXPECT_TRUE(New("2022-blake3-chacha20-poly1305", std::string(kKey32) + ":" + kKey32, Now)
                  .error()
                  .Is(ss2022::ErrMultiUser));
  EXPECT_TRUE(NewWithUsers("2022-blake3-chacha20-poly1305", kKey32, {{"a", kKey32}}, Now).error().Is(ss2022::ErrMultiUser));
  EXPECT_TRUE(NewWithUsers("aes-128-gcm", "pw", {{"a", "pw"}}, Now).error().Is(ErrUnknownMethod));
  EXPECT_TRUE(NewWithUsers("2022-blake3-aes-128-gcm", kKey16, {{"a", kKey32}}, Now).error().Is(ss2022::ErrBadKey));
}

std::vector<std::byte> Salt(int i) {
  std::vector<std::byte> s(16);
  std::memcpy(s.data(), &i, sizeof i);
  return s;
}

// Bounded by count: the latest salts are remembered however old they are,
// and a flood pushes out only what lies two generations back.
TEST(ReplayFilter, BoundedByCountNotByAge) {
  auto t = ReplayFilter::Clock::time_point();
  ReplayFilter f(4, ReplayFilter::kNoAge, [&] { return t; });
  EXPECT_TRUE(f.Check(Salt(1)));
  EXPECT_FALSE(f.Check(Salt(1)));
  t += std::chrono::hours(24);
  EXPECT_FALSE(f.Check(Salt(1)));  // a day later still refused
  for (int i = 2; i <= 20; ++i) EXPECT_TRUE(f.Check(Salt(i)));
  EXPECT_LE(f.Size(), 8u);
  EXPECT_FALSE(f.Check(Salt(20)));
  EXPECT_TRUE(f.Check(Salt(21)));   // closes the generation of 17 to 20
  EXPECT_FALSE(f.Check(Salt(17)));  // in the previous generation still
  EXPECT_TRUE(f.Check(Salt(1)));    // forgotten after two generations
}

// Where requests carry a time stamp, age closes a generation too.
TEST(ReplayFilter, AgeClosesGenerationWhenAsked) {
  auto t = ReplayFilter::Clock::time_point();
  ReplayFilter f(1000, std::chrono::seconds(60), [&] { return t; });
  EXPECT_TRUE(f.Check(Salt(1)));
  t += std::chrono::seconds(61);
  EXPECT_FALSE(f.Check(Salt(1)));  // in the previous generation still
  t += std::chrono::seconds(61);
  EXPECT_TRUE(f.Check(Salt(99)));
  EXPECT_TRUE(f.Check(Salt(1)));
}

// The table grows past its first size without losing a salt.
TEST(ReplayFilter, ManySaltsStayDistinct) {
  ReplayFilter f(100000);
  for (int i = 0; i < 50000; ++i) ASSERT_TRUE(f.Check(Salt(i))) << i;
  for (int i = 0; i < 50000; i += 97) ASSERT_FALSE(f.Check(Salt(i))) << i;
  EXPECT_EQ(f.Size(), 50000u);
}

}  // namespace
}  // namespace nimbra::ssmethod
