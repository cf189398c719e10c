// ECH on the proxies that dial QUIC themselves (tuic, hysteria2), against our
// servers on loopback holding an ECH key: the server opens the inner hello
// with the right key, refuses a configuration of another key, and a
// configuration that does not decode refuses the proxy when it is built.
#include <gtest/gtest.h>

#include "adapter/outbound/hysteria2.h"
#include "adapter/outbound/tuic.h"
#include "common/http1/http1.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "component/ech/testing_ech.h"
#include "component/tlsengine/ech.h"
#include "transport/hysteria2/testing_server.h"
#include "transport/quic/testing_peer.h"
#include "transport/tuic/testing_tuic.h"

namespace nimbra::outbound {
namespace {

using quic::testing::ServerTls;
using quic::testing::TestPki;

constexpr const char* kInner = "inner.example";
constexpr const char* kPublic = "public.example";
const char* const kUser = "3c2a1f0e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

// Passes connections on and keeps the TLS state each was accepted with.
class Recording final : public quic::Listener {
 public:
  Recording(quic::ListenerPtr inner, std::shared_ptr<std::vector<tls::ConnectionState>> seen)
      : inner_(std::move(inner)), seen_(std::move(seen)) {}
  Task<Result<quic::ConnectionPtr>> Accept() override {
    auto c = co_await inner_->Accept();
    // Recorded before the connection is handed on, and only when the accept succeeded, so the
    // length of `seen_` counts the connections the server was given.
    if (c) seen_->push_back((*c)->TlsState());
    co_return c;
  }
  Result<> Close() override { return inner_->Close(); }
  net::Addr Addr() const override { return inner_->Addr(); }

 private:
  quic::ListenerPtr inner_;
  std::shared_ptr<std::vector<tls::ConnectionState>> seen_;
};

enum class Kind { kTuic, kHysteria2 };

struct EchServer {
  quic::ListenerPtr listener;
  // Shared with the Recording listener, which goes on appending after Start has returned this
  // struct by value; the test reads the same vector.
  std::shared_ptr<std::vector<tls::ConnectionState>> seen = std::make_shared<std::vector<tls::ConnectionState>>();
  // Set for kTuic only; it stays null for kHysteria2, so test it before use.
  std::shared_ptr<tuic::Server> tuic;
};

// Starts an echo server of the given kind on loopback. If listening fails, `listener` comes back
// null, which the caller has to check before asking for the port.
Task<EchServer> Start(Kind kind, const ech::testing::TestKey& key) {
  EchServer s;
  auto pc = co_await net::testing::UdpLoopback();
  quic::ServerConfig sc;
  auto stls = ServerTls({"h3"});
  // The callback holds its own copy of the key, since it can run after the reference passed to
  // Start has ended.
  stls->EchKeys = [k = key.key] { return ech::ServerKeys({k}); };
  sc.tls = stls;
  sc.transport.enable_datagrams = true;
  auto l = quic::Listen(pc, sc);
  EXPECT_TRUE(l);
  if (!l) co_return s;
  // Both kinds of server accept through the wrapper, so `seen` fills the same way whichever
  // protocol runs.
  s.listener = std::make_shared<Recording>(*l, s.seen);
  auto ex = co_await asio::this_coro::executor;
  if (kind == Kind::kHysteria2) {
    auto opt = std::make_shared<hysteria2::ServerOptions>();
    // Accepts just the password that Common puts in the proxy's options; change the two together.
    opt->authenticate = [](std::string_view a) -> std::optional<std::string> {
      if (a == "pw") return "user";
      return std::nullopt;
    };
    hysteria2::testing::SetEchoHandlers(*opt);
    task::Spawn(ex, hysteria2::testing::AcceptLoop(s.listener, opt), "accept");
  } else {
    tuic::ServerOption so;
    // Users are keyed by the UUID's bytes, not its text, and Proxy gives the client the same
    // kUser.
    so.users[utils::ParseUUID(kUser)->bytes] = "pw";
    so.handle_tcp = [ex](net::ConnPtr c, socks5::Addr, std::string) { task::Spawn(ex, tuic::testing::EchoStream(std::move(c)), "echo"); };
    s.tuic = std::make_shared<tuic::Server>(std::move(so), s.listener);
    // The server is a parameter, not a capture: the coroutine frame keeps its own copy of a
    // parameter, while a capture would die with the temporary lambda and leave the running task a
    // dangling pointer.
    task::Spawn(ex, [](std::shared_ptr<tuic::Server> t) -> Task<void> { (void)co_await t->Serve(); }(s.tuic), "serve");
  }
  co_return s;
}

std::string Base64(const std::vector<uint8_t>& b) { return http1::Base64Encode(std::as_bytes(std::span(b)), false, true); }

// The keys both option records share, with the ECH configuration.
template <class Option>
Option Common(uint16_t port, std::string config) {
  Option o;
  o.Name = "proxy";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = "pw";
  // The name the server should report once it has opened the inner hello; the key's configuration
  // is made with kPublic instead, so the two can be told apart.
  o.SNI = kInner;
  o.SkipCertVerify = true;
  o.ECHOpts = ECHOptions{.Enable = true, .Config = std::move(config), .QueryServerName = ""};
  return o;
}

// Builds the client side for one kind. A configuration that is refused shows up here as an error,
// before any dial.
Result<std::shared_ptr<Base>> Proxy(Kind kind, uint16_t port, std::string config) {
  if (kind == Kind::kTuic) {
    auto o = Common<TuicOption>(port, std::move(config));
    o.UUID = kUser;
    NIMBRA_TRY(auto a, NewTuic(std::move(o)));
    return std::shared_ptr<Base>(a);
  }
  NIMBRA_TRY(auto a, NewHysteria2(Common<Hysteria2Option>(port, std::move(config))));
  return std::shared_ptr<Base>(a);
}

// A stream through the proxy carries "ping" there and something back.
Task<Result<>> Use(Base& proxy) {
  constant::Metadata m;
  EXPECT_TRUE(m.SetRemoteAddress("example.com:80"));
  auto c = co_await proxy.DialContext(task::Context::Background(), m);
  if (!c) co_return Fail(c.error());
  NIMBRA_CO_TRY_VOID(co_await (*c)->Write(net::AsBytes("ping")));
  std::array<std::byte, 64> buf{};
  // One read that succeeds is enough; the bytes are not compared with what was sent.
  auto n = co_await (*c)->Read(buf);
  (void)(*c)->Close();
  if (!n) co_return Fail(n.error());
  co_return Ok();
}

const char* Name(Kind k) { return k == Kind::kTuic ? "tuic" : "hysteria2"; }

TEST(QuicProxyEch, InnerNameReachesTheKeyHolderOnly) {
  ASSERT_TRUE(TestPki().ok);
  for (Kind kind : {Kind::kTuic, Kind::kHysteria2}) {
    SCOPED_TRACE(Name(kind));
    task::RunSyncVoid([kind]() -> Task<void> {
      auto key = ech::testing::MakeKey(kPublic, 9);
      // Made with the same arguments as `key`; the refusal below depends on MakeKey giving a
      // different key at each call.
      auto other = ech::testing::MakeKey(kPublic, 9);
      auto s = co_await Start(kind, key);
      NIMBRA_CO_ASSERT(s.listener);
      const uint16_t port = s.listener->Addr().ip.port;

      auto good = Proxy(kind, port, Base64(key.list));
      NIMBRA_CO_ASSERT(good);
      auto used = co_await Use(**good);
      EXPECT_TRUE(used) << used.error().Message();
      // Stops the test here if nothing was recorded, because front() on an empty vector is
      // undefined.
      NIMBRA_CO_ASSERT(s.seen->size() == 1u);
      EXPECT_TRUE(s.seen->front().ECHAccepted);
      EXPECT_EQ(s.seen->front().ServerName, kInner);
      (void)(*good)->Close();

      // The same public name, another key: the server cannot open the inner
      // hello, and the client gives up rather than carry on in the clear.
      auto wrong = Proxy(kind, port, Base64(other.list));
      NIMBRA_CO_ASSERT(wrong);
      auto refused = co_await Use(**wrong);
      EXPECT_FALSE(refused);
      // The error exists only on failure; an unexpected success has already been reported by the
      // line above.
      if (!refused) {
        EXPECT_TRUE(refused.error().Is(tlsengine::ErrECHRejected)) << refused.error().Message();
      }
      // Still the one connection of the good proxy: the refused dial never came out of Accept.
      EXPECT_EQ(s.seen->size(), 1u);
      (void)(*wrong)->Close();
      if (s.tuic) (void)s.tuic->Close();
      (void)s.listener->Close();
    });
  }
}

TEST(QuicProxyEch, UndecodableConfigRefusesTheProxy) {
  for (Kind kind : {Kind::kTuic, Kind::kHysteria2}) {
    SCOPED_TRACE(Name(kind));
    // Nothing listens for this test and nothing is dialled, so the port is arbitrary; the text has
    // characters outside the base64 alphabet, and building the proxy must already fail.
    auto a = Proxy(kind, 443, "!!notbase64!!");
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().Message().find("base64 decode ech config string failed"), std::string::npos)
        << a.error().Message();
  }
}

}  // namespace
}  // namespace nimbra::outbound
