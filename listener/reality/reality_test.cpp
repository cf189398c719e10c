// The REALITY client and server against each other on loopback, with
// openssl s_server as the real destination: the right key and short id get
// the proxied stream; a wrong key, a wrong short id and a plain browser
// hello reach s_server byte for byte.
#include "listener/reality/reality.h"

#include <cstring>

#include <gtest/gtest.h>

#include "common/http1/http1.h"
#include "common/net/tcp.h"
#include "common/net/test_util.h"
#include "common/net/wrapper.h"
#include "component/ca/ca.h"
#include "component/tls/reality.h"
#include "component/tls/testing_certs.h"
#include "component/tls/uclient.h"
#include "listener/socks/testing.h"
#include "ntp/clock.h"

namespace nimbra::reality {
namespace {

namespace te = tlsengine;
using namespace asio::experimental::awaitable_operators;

// A fixed X25519 pair for the tests.
const std::array<uint8_t, 32> kPrivate = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::string KeyText(te::ByteView k) {
  return http1::Base64Encode(net::ConstBytes(reinterpret_cast<const std::byte*>(k.data()), k.size()), true, false);
}

struct Origin {
  tls::testing::Peer peer;
  uint16_t port = tls::testing::FreePort();
  explicit Origin(const std::string& type = "ec", std::vector<std::string> extra = {}) {
    EXPECT_TRUE(tls::testing::StartSServer(peer, port, type, std::move(extra)));
  }
};

// Keeps every byte the server side sent to the client.
class Tap final : public net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    auto r = co_await conn_->Read(buf);
    if (r) seen_.append(reinterpret_cast<const char*>(buf.data()), *r);
    co_return r;
  }
  // Type and payload length of each whole record seen, up to `app`
  // application data records.
  std::vector<std::pair<uint8_t, size_t>> Records(size_t app) const {
    std::vector<std::pair<uint8_t, size_t>> out;
    for (size_t at = 0; at + 5 <= seen_.size() && app > 0;) {
      size_t n = size_t{static_cast<uint8_t>(seen_[at + 3])} << 8 | static_cast<uint8_t>(seen_[at + 4]);
      if (at + 5 + n > seen_.size()) break;
      out.emplace_back(static_cast<uint8_t>(seen_[at]), n);
      if (seen_[at] == te::kApplicationData) app--;
      at += 5 + n;
    }
    return out;
  }

 private:
  std::string seen_;
};

Config Settings(uint16_t dest_port) {
  Config c;
  c.Dest = "127.0.0.1:" + std::to_string(dest_port);
  c.PrivateKey = KeyText(kPrivate);
  c.ShortID = {"", "abcd"};
  c.ServerNames = {"example.test"};
  return c;
}

tls::RealityConfig ClientSettings(std::string_view short_id) {
  tls::RealityConfig r;
  r.PublicKey = *tls::reality::X25519Public(kPrivate);
  for (size_t i = 0; i + 1 < short_id.size(); i += 2)
    r.ShortID[i / 2] = static_cast<uint8_t>(std::stoi(std::string(short_id.substr(i, 2)), nullptr, 16));
  return r;
}

// A REALITY client that sends "ping" and reads the answer (or its error).
Task<std::string> Ping(net::ConnPtr raw, tls::RealityConfig rc, tls::RealityClientHooks hooks) {
  auto t = co_await tls::GetRealityConn(task::Context::Background(), std::move(raw), "example.test", rc,
                                        tls::GetFingerprint("chrome").first, hooks);
  if (!t) co_return t.error().Message();
  (void)co_await (*t)->Write(net::AsBytes("ping"));
  auto got = co_await net::testing::ReadOnce(**t, 64);
  (void)(*t)->Close();
  co_return got;
}

struct Outcome {
  std::string client;  // what the client read, or its error
  std::string server;  // the server's handshake error; empty when it served
};

// Cuts the client's first write, one handshake record, into two records
// of the same message.
class SplitHello final : public net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (done_ || buf.size() < 5 + 8 || static_cast<uint8_t>(buf[0]) != te::kHandshake) co_return co_await conn_->Write(buf);
    done_ = true;
    size_t n = size_t{static_cast<uint8_t>(buf[3])} << 8 | static_cast<uint8_t>(buf[4]);
    auto msg = buf.subspan(5, n);
    std::vector<std::byte> out;
    for (auto part : {msg.first(n / 2), msg.subspan(n / 2)}) {
      out.insert(out.end(), buf.begin(), buf.begin() + 3);
      out.push_back(static_cast<std::byte>(part.size() >> 8));
      out.push_back(static_cast<std::byte>(part.size() & 0xff));
      out.insert(out.end(), part.begin(), part.end());
    }
    out.insert(out.end(), buf.begin() + 5 + static_cast<ptrdiff_t>(n), buf.end());
    auto w = co_await conn_->Write(out);
    if (!w) co_return w;
    co_return buf.size();
  }

 private:
  bool done_ = false;
};

// Hands the server its first records one per read, as when they arrive in
// separate segments.
class RecordPerRead final : public net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    if (records_ == 0) co_return co_await conn_->Read(buf);
    if (left_ == 0) {
      std::array<std::byte, 5> h;
      for (size_t got = 0; got < h.size();) {
        auto r = co_await conn_->Read(net::MutableBytes(h).subspan(got));
        if (!r) co_return r;
        got += *r;
      }
      size_t n = size_t{static_cast<uint8_t>(h[3])} << 8 | static_cast<uint8_t>(h[4]);
      header_.assign(h.begin(), h.end());
      left_ = n;
    }
    if (!header_.empty()) {
      size_t k = std::min(buf.size(), header_.size());
      std::memcpy(buf.data(), header_.data(), k);
      header_.erase(header_.begin(), header_.begin() + static_cast<ptrdiff_t>(k));
      co_return k;
    }
    auto r = co_await conn_->Read(buf.first(std::min(buf.size(), left_)));
    if (r) {
      left_ -= *r;
      if (left_ == 0) records_--;
    }
    co_return r;
  }

 private:
  int records_ = 2;
  size_t left_ = 0;
  std::vector<std::byte> header_;
};

// One connection: the REALITY server side echoes what a verified client
// sends; the client side is given the raw stream.
Outcome Exchange(const BuilderPtr& b, std::function<Task<std::string>(net::ConnPtr)> client,
                 std::function<net::ConnPtr(net::ConnPtr)> server_wrap = nullptr) {
  return task::RunSync<Outcome>([&]() -> Task<Outcome> {
    auto [a, s] = co_await net::testing::TcpPair();
    if (server_wrap) s = server_wrap(s);
    (void)a->SetDeadline(net::Clock::now() + std::chrono::seconds(20));  // a guard only
    auto server = [&, s = s]() -> Task<std::string> {
      auto c = co_await b->Handshake(task::Context::Background(), s);
      if (!c) co_return c.error().Message();
      auto got = co_await net::testing::ReadOnce(**c, 64);
      (void)co_await (*c)->Write(net::AsBytes("echo " + got));
      (void)(*c)->Close();
      co_return "";
    };
    auto both = co_await (server() && client(a));
    co_return Outcome{std::get<1>(both), std::get<0>(both)};
  });
}

TEST(Reality, RightKeyGetsTheStreamAndOthersReachTheDestination) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  tls::InstallMlKem();
  Origin origin;
  socks::testing::DirectTunnel tunnel;
  auto b = Builder::Build(Settings(origin.port), &tunnel);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  tls::RealityClientHooks hooks;
  hooks.roots = tls::testing::RootStore();
  hooks.hold_min = std::chrono::milliseconds(0);
  hooks.hold_spread = std::chrono::milliseconds(0);
  hooks.head_wait = std::chrono::milliseconds(200);  // s_server answers no HTTP/2
  struct Case {
    const char* name;
    const char* fingerprint;
    tls::RealityConfig rc;
    bool mlkem;
    const char* client;  // what the client reads, or its error
  } cases[] = {
      {"right key", "chrome", ClientSettings("abcd"), false, "echo ping"},
      {"right key, empty short id, hybrid share", "chrome", ClientSettings(""), true, "echo ping"},
      {"wrong short id", "chrome", ClientSettings("abce"), false, "REALITY authentication failed"},
      {"wrong key", "firefox", [] {
         auto r = ClientSettings("abcd");
         r.PublicKey[0] ^= 1;
         return r;
       }(), false, "REALITY authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rc = c.rc;
    rc.SupportX25519MLKEM768 = c.mlkem;
    auto o = Exchange(*b, [&](net::ConnPtr raw) -> Task<std::string> {
      auto t = co_await tls::GetRealityConn(task::Context::Background(), raw, "example.test", rc,
                                            tls::GetFingerprint(c.fingerprint).first, hooks);
      if (!t) co_return t.error().Message();
      (void)co_await (*t)->Write(net::AsBytes("ping"));
      auto got = co_await net::testing::ReadOnce(**t, 64);
      (void)(*t)->Close();
      co_return got;
    });
    EXPECT_EQ(o.client, c.client);
    if (std::string(c.client).starts_with("echo")) {
      EXPECT_EQ(o.server, "");
    } else {
      EXPECT_NE(o.server, "");
    }
  }
  // A browser without REALITY talks to the destination itself.
  auto o = Exchange(*b, [&](net::ConnPtr raw) -> Task<std::string> {
    auto cfg = std::make_shared<tls::Config>();
    cfg->ServerName = "example.test";
    cfg->RootCAs = tls::testing::RootStore();
    auto u = tls::UClient(raw, cfg, tls::GetFingerprint("chrome").first);
    auto hs = co_await u->Handshake(task::Context::Background());
    if (!hs) co_return hs.error().Message();
    (void)co_await u->Write(net::AsBytes("GET / HTTP/1.0\r\n\r\n"));
    std::string page;
    for (;;) {
      auto s = co_await net::testing::ReadOnce(*u, 4096);
      if (s.starts_with("error: ")) break;
      page += s;
    }
    (void)u->Close();
    co_return page;
  });
  EXPECT_NE(o.client.find("s_server"), std::string::npos) << o.client;
  EXPECT_NE(o.server, "");
}

// An authenticated client's handshake looks like the destination's answer
// to the same hello: its suite (s_server allows ChaCha20 alone, which the
// browser offers third), its ServerHello and the lengths of the encrypted
// records of its flight, though the certificate is our small Ed25519 one.
TEST(Reality, HandshakeTakesTheDestinationsShape) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  Origin origin("rsa", {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"});
  socks::testing::DirectTunnel tunnel;
  auto b = Builder::Build(Settings(origin.port), &tunnel);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  auto id = tls::GetFingerprint("chrome").first;
  // The genuine answer, to a browser hello of the same shape.
  using Records = std::vector<std::pair<uint8_t, size_t>>;
  auto direct = task::RunSync<Records>([&]() -> Task<Records> {
    Records none;
    auto raw = co_await net::DialTcp(net::AddrPort(asio::ip::make_address("127.0.0.1"), origin.port));
    if (!raw) co_return none;
    (void)(*raw)->SetDeadline(net::Clock::now() + std::chrono::seconds(20));  // a guard only
    auto tap = std::make_shared<Tap>(*raw);
    auto cfg = std::make_shared<tls::Config>();
    cfg->ServerName = "example.test";
    cfg->InsecureSkipVerify = true;
    auto u = tls::UClient(tap, cfg, id);
    if (!tls::BuildRemovedX25519MLKEM768HandshakeState(*u)) co_return none;
    auto hs = co_await u->Handshake(task::Context::Background());
    (void)u->Close();
    if (!hs) co_return none;
    co_return tap->Records(4);
  });
  ASSERT_EQ(direct.size(), 6u);  // ServerHello, CCS, and four records of the flight
  tls::RealityClientHooks hooks;
  hooks.roots = tls::testing::RootStore();
  Records mirrored;
  uint16_t suite = 0;
  auto o = Exchange(*b, [&](net::ConnPtr raw) -> Task<std::string> {
    auto tap = std::make_shared<Tap>(raw);
    auto t = co_await tls::GetRealityConn(task::Context::Background(), tap, "example.test", ClientSettings("abcd"), id,
                                          hooks);
    if (!t) co_return t.error().Message();
    suite = (*t)->State().CipherSuite;
    mirrored = tap->Records(4);
    (void)co_await (*t)->Write(net::AsBytes("ping"));
    auto got = co_await net::testing::ReadOnce(**t, 64);
    (void)(*t)->Close();
    co_return got;
  });
  EXPECT_EQ(o.client, "echo ping");
  EXPECT_EQ(suite, 0x1303);
  EXPECT_EQ(mirrored, direct);
}

// A client that meets the genuine site visits it like a browser: one
// HTTP/2 GET of the root with its client name and a padding cookie, then it
// lets go once the response head is in.
TEST(Reality, FallbackVisitsLikeABrowser) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  auto pair = ca::ParseKeyPair(peers::ReadFile(tls::testing::TestPki().Crt("ec")),
                               peers::ReadFile(tls::testing::TestPki().Key("ec")));
  ASSERT_TRUE(pair.has_value());
  tls::ServerConfig site_cfg;
  site_cfg.Engine = true;
  tls::KeyPairPtr kp = *pair;
  site_cfg.GetCertificate = [kp] { return kp; };
  auto site = tls::Server::New(site_cfg);
  ASSERT_TRUE(site.has_value());
  struct Seen {
    std::string request;  // the bytes of the visit up to its HEADERS frame
    bool closed = false;
  };
  auto seen = task::RunSync<Seen>([&]() -> Task<Seen> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    socks::testing::DirectTunnel tunnel;
    auto b = Builder::Build(Settings(acc.local_endpoint().port()), &tunnel);
    EXPECT_TRUE(b.has_value());
    auto origin = [&]() -> Task<Seen> {
      Seen s;
      auto [ec, sock] = co_await acc.async_accept(use_nothrow);
      auto c = co_await (*site)->Handshake(task::Context::Background(), net::NewTcpConn(std::move(sock)));
      if (!c) co_return s;
      (void)(*c)->SetDeadline(net::Clock::now() + std::chrono::seconds(20));  // a guard only
      std::array<std::byte, 4096> buf;
      // Preface, SETTINGS, then the HEADERS frame of stream 1.
      while (s.request.find("padding=") == std::string::npos) {
        auto r = co_await (*c)->Read(buf);
        if (!r) co_return s;
        s.request.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
      const uint8_t answer[] = {0, 0, 0, 4, 0, 0, 0, 0, 0,            // SETTINGS
                                0, 0, 1, 1, 5, 0, 0, 0, 1, 0x88};     // HEADERS :status 200
      (void)co_await (*c)->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(answer), sizeof answer));
      for (;;) {
        auto r = co_await (*c)->Read(buf);
        if (!r) break;
      }
      s.closed = true;
      co_return s;
    };
    auto [a, srv] = co_await net::testing::TcpPair();
    auto server = [&, srv = srv]() -> Task<void> { (void)co_await (*b)->Handshake(task::Context::Background(), srv); };
    auto client = [&, a = a]() -> Task<void> {
      tls::RealityClientHooks hooks;
      hooks.roots = tls::testing::RootStore();
      hooks.hold_min = std::chrono::milliseconds(0);
      hooks.hold_spread = std::chrono::milliseconds(0);
      auto rc = ClientSettings("abcd");
      rc.PublicKey[5] ^= 1;
      auto t = co_await tls::GetRealityConn(task::Context::Background(), a, "example.test", rc,
                                            tls::GetFingerprint("chrome").first, hooks);
      EXPECT_EQ(t ? std::string("verified") : t.error().Message(), "REALITY authentication failed");
    };
    auto all = co_await (origin() && server() && client());
    co_return all;
  });
  const std::string& r = seen.request;
  EXPECT_TRUE(r.starts_with("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")) << r;
  EXPECT_NE(r.find("example.test"), std::string::npos);
  EXPECT_NE(r.find("Chrome"), std::string::npos);
  auto at = r.find("padding=");
  ASSERT_NE(at, std::string::npos);
  size_t zeros = r.find_first_not_of('0', at + 8);
  zeros = (zeros == std::string::npos ? r.size() : zeros) - (at + 8);
  EXPECT_GE(zeros, 30u);
  EXPECT_LE(zeros, 61u);
  EXPECT_TRUE(seen.closed);  // the visit ends with the connection
}

// A hello cut into two records is one hello, also when the records come in
// separate reads.
TEST(Reality, HelloOverTwoRecords) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  Origin origin;
  socks::testing::DirectTunnel tunnel;
  auto b = Builder::Build(Settings(origin.port), &tunnel);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  tls::RealityClientHooks hooks;
  hooks.roots = tls::testing::RootStore();
  hooks.hold_min = hooks.hold_spread = std::chrono::milliseconds(0);
  hooks.head_wait = std::chrono::milliseconds(200);
  for (bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "one record per read" : "both records in one read");
    auto o = Exchange(
        *b, [&](net::ConnPtr raw) { return Ping(std::make_shared<SplitHello>(raw), ClientSettings("abcd"), hooks); },
        [apart](net::ConnPtr s) -> net::ConnPtr { return apart ? std::make_shared<RecordPerRead>(s) : s; });
    EXPECT_EQ(o.client, "echo ping");
    EXPECT_EQ(o.server, "");
  }
}

// The client's clock in its token: off by more than "max-time-difference"
// (in microseconds) the client is not ours; 0 checks nothing.
TEST(Reality, TimeDifference) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  Origin origin;
  socks::testing::DirectTunnel tunnel;
  struct Case {
    int64_t max_us;
    std::chrono::seconds skew;
    bool accepted;
  } cases[] = {
      {0, std::chrono::seconds(-3600), true},
      {5000000, std::chrono::seconds(0), true},  // the token's time is in whole seconds
      {1000000, std::chrono::seconds(-10), false},
      {1000000, std::chrono::seconds(10), false},
      {30000000, std::chrono::seconds(10), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_us << " " << c.skew.count());
    auto cfg = Settings(origin.port);
    cfg.MaxTimeDifference = c.max_us;
    auto b = Builder::Build(cfg, &tunnel);
    ASSERT_TRUE(b.has_value());
    tls::RealityClientHooks hooks;
    hooks.roots = tls::testing::RootStore();
    hooks.hold_min = hooks.hold_spread = std::chrono::milliseconds(0);
    hooks.head_wait = std::chrono::milliseconds(200);
    hooks.now = [skew = c.skew] { return ntp::Now() + skew; };
    auto o = Exchange(*b, [&](net::ConnPtr raw) { return Ping(std::move(raw), ClientSettings("abcd"), hooks); });
    EXPECT_EQ(o.client, c.accepted ? "echo ping" : "REALITY authentication failed");
  }
}

TEST(Reality, BuildRefusesBadSettings) {
  struct Case {
    std::string key;
    std::vector<std::string> short_ids;
    const char* error;  // empty: builds
  } cases[] = {
      {KeyText(kPrivate), {"0123456789abcdef"}, ""},
      {KeyText(te::ByteView(kPrivate).first(31)), {}, "invalid private key"},
      {KeyText(std::array<uint8_t, 33>{}), {}, "invalid private key"},
      {"ab+/" + KeyText(kPrivate).substr(4), {}, "decode private key: illegal base64 data at input byte 2"},
      {KeyText(kPrivate), {"0123456789abcdef0"}, "decode short_id[0] '0123456789abcdef0': encoding/hex: odd length hex string"},
      {KeyText(kPrivate), {"", "0123456789abcdef01"}, "invalid short_id[1]: 0123456789abcdef01"},
      {KeyText(kPrivate), {"zz"}, "decode short_id[0] 'zz': encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    Config cfg = Settings(1);
    cfg.PrivateKey = c.key;
    cfg.ShortID = c.short_ids;
    auto b = Builder::Build(cfg, nullptr);
    EXPECT_EQ(b ? "" : b.error().Message(), c.error) << c.key;
  }
}

}  // namespace
}  // namespace nimbra::reality
