// The tailnet node against a coordination server, a relay and STUN
// responders the test plays on loopback. The silence watchdog: a map poll
// that goes silent is given up and a new session polls again; a relay
// connection that goes silent (after its handshake or within it) is
// dialled again. STUN: the endpoint a responder maps us to reaches the
// server as a STUN endpoint, and the home relay is the region that
// answers first. The node runs with a short silence (the only test hook);
// every wait here is a hang guard, and the tests assert what happened and
// in which order, never how long it took.
#include "transport/tailscale/node.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sodium.h>
#include <stdlib.h>
#include <zstd.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/http1/http1.h"
#include "common/http2/http2.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/tls/server.h"
#include "component/tls/testing_certs.h"
#include "component/tun/ustack.h"
#include "log/log.h"
#include "transport/tailscale/control.h"
#include "transport/tailscale/derp.h"
#include "transport/tailscale/stun.h"
#include "transport/wireguard/noise.h"

namespace nimbra::tailscale::node_test {
namespace {

namespace ts = tailscale;
using namespace std::chrono_literals;
using Key = ts::Key;

// The silence the node runs with here: the servers' keep-alives come twenty
// times as often, so only a stall of a whole silence could upset a test.
constexpr auto kTestSilence = 2s;
constexpr auto kKeepAlive = kTestSilence / 20;
// A hang guard, sized for a sanitizer build on a loaded machine.
constexpr auto kGuard = 90s;

// What the servers saw, one line per event, in order.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Waits for `e` (a hang guard, not a measure); false when it did not come.
  bool Wait(const std::string& e) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kGuard, [&] { return std::find(lines_.begin(), lines_.end(), e) != lines_.end(); });
  }
  // Whether every one of `want` was seen, each after the one before it.
  bool InOrder(const std::vector<std::string>& want) const {
    std::lock_guard lk(mu_);
    auto at = lines_.begin();
    for (const auto& w : want) {
      at = std::find(at, lines_.end(), w);
      if (at == lines_.end()) return false;
      ++at;
    }
    return true;
  }
  bool Has(const std::string& e) const {
    std::lock_guard lk(mu_);
    return std::find(lines_.begin(), lines_.end(), e) != lines_.end();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

wireguard::Bytes B(const Key& k) { return wireguard::Bytes(k.data(), k.size()); }
wireguard::Bytes B(std::string_view s) {
  return wireguard::Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
net::ConstBytes Raw(std::string_view s) {
  return net::ConstBytes(reinterpret_cast<const std::byte*>(s.data()), s.size());
}

// The responder's side of the control channel's Noise IK (the mirror of
// ts::NoiseInitiator): the 51-byte answer and the server's record keys.
struct NoiseAnswer {
  std::array<uint8_t, 51> msg{};
  ts::NoiseKeys keys;
};

std::optional<NoiseAnswer> NoiseRespond(const Key& s_priv, std::span<const uint8_t> init) {
  if (init.size() != 101 || init[2] != 1) return std::nullopt;
  int version = init[0] << 8 | init[1];
  Key h = wireguard::Hash({B(std::string_view("Noise_IK_25519_ChaChaPoly_BLAKE2s"))});
  Key ck = h, k{};
  h = wireguard::Hash({B(h), B("Tailscale Control Protocol v" + std::to_string(version))});
  h = wireguard::Hash({B(h), B(wireguard::PublicKey(s_priv))});
  Key e{}, machine{};
  std::memcpy(e.data(), init.data() + 5, 32);
  h = wireguard::Hash({B(h), B(e)});
  auto dh1 = wireguard::DH(s_priv, e);
  if (!dh1) return std::nullopt;
  wireguard::Kdf(ck, B(*dh1), &ck, &k);
  if (!wireguard::Open(k, 0, init.subspan(37, 48), machine.data(), B(h))) return std::nullopt;
  h = wireguard::Hash({B(h), init.subspan(37, 48)});
  auto dh2 = wireguard::DH(s_priv, machine);
  if (!dh2) return std::nullopt;
  wireguard::Kdf(ck, B(*dh2), &ck, &k);
  uint8_t none[1];
  if (!wireguard::Open(k, 0, init.subspan(85, 16), none, B(h))) return std::nullopt;
  h = wireguard::Hash({B(h), init.subspan(85, 16)});
  Key ep = wireguard::NewPrivateKey(), ep_pub = wireguard::PublicKey(ep);
  h = wireguard::Hash({B(h), B(ep_pub)});
  auto dh3 = wireguard::DH(ep, e);
  auto dh4 = wireguard::DH(ep, machine);
  if (!dh3 || !dh4) return std::nullopt;
  wireguard::Kdf(ck, B(*dh3), &ck);
  wireguard::Kdf(ck, B(*dh4), &ck, &k);
  NoiseAnswer a;
  a.msg[0] = 2, a.msg[1] = 0, a.msg[2] = 48;
  std::memcpy(a.msg.data() + 3, ep_pub.data(), 32);
  wireguard::Seal(k, 0, {}, a.msg.data() + 35, B(h));
  wireguard::Kdf(ck, {}, &a.keys.recv, &a.keys.send);
  return a;
}

// One map message as the node asks for it: zstd, behind its little-endian
// length.
std::string MapFrame(std::string_view json) {
  std::string z(ZSTD_compressBound(json.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), json.data(), json.size(), 1));
  std::string out(4, '\0');
  for (int i = 0; i < 4; i++) out[i] = char(uint32_t(z.size()) >> (8 * i));
  return out + z;
}

std::string DerpFrame(uint8_t type, std::string_view payload) {
  std::string f(5, '\0');
  ts::derp::PutHeader(reinterpret_cast<uint8_t*>(f.data()), type, uint32_t(payload.size()));
  return f + std::string(payload);
}

// The relay pins its certificate in the map by the hash of its DER form.
std::string CertPin(const std::string& pem_path) {
  FILE* f = fopen(pem_path.c_str(), "r");
  if (!f) return "";
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (!x) return "";
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  X509_free(x);
  if (n <= 0) return "";
  uint8_t h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, der, size_t(n));
  OPENSSL_free(der);
  std::string hex;
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : h) hex += kHex[b >> 4], hex += kHex[b & 15];
  return "sha256-raw:" + hex;
}

// What the STUN responder of a region does with a binding request.
enum class StunPlan {
  kAnswer,         // answers at once
  kNever,          // reads it and says nothing
  kAfterHomeMove,  // answers once a map request named another region home
};
struct StunRegion {
  int id;
  StunPlan plan;
};
// The address every responder maps the node to.
constexpr const char* kMapped = "203.0.113.7:41641";

// A binding success answering `req` (checked to be the request relays
// accept: SOFTWARE "tailnode" and a valid FINGERPRINT), with `mapped` as
// XOR-MAPPED-ADDRESS; nothing when the request is not one.
std::optional<std::string> StunAnswer(std::span<const uint8_t> req, const net::AddrPort& mapped) {
  if (req.size() != ts::stun::kRequestSize || req[0] != 0 || req[1] != 1 || req[3] != 20) return std::nullopt;
  if (std::memcmp(req.data() + 20, "\x80\x22\x00\x08tailnode\x80\x28\x00\x04", 16) != 0) return std::nullopt;
  uint32_t fp = ts::stun::Crc32(req.first(32)) ^ 0x5354554Eu;
  if (req[36] != uint8_t(fp >> 24) || req[37] != uint8_t(fp >> 16) || req[38] != uint8_t(fp >> 8) ||
      req[39] != uint8_t(fp))
    return std::nullopt;
  std::string out = {0x01, 0x01, 0x00, 0x0C};
  out.append(reinterpret_cast<const char*>(req.data()) + 4, 16);  // cookie and txid
  auto ip = mapped.addr.to_v4().to_bytes();
  uint16_t port = mapped.port ^ 0x2112;
  out += std::string{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, char(port >> 8), char(port)};
  for (int i = 0; i < 4; i++) out += char(ip[i] ^ req[4 + i]);
  return out;
}

// What a relay connection does after the TLS handshake.
enum class RelayPlan {
  kSilentAfterHandshake,  // the whole handshake, keep-alives for three silences, then not a frame
  kSilentInHandshake,     // reads the upgrade request and never answers it
};

// A coordination server (GET /key, the /ts2021 upgrade, HTTP/2 over Noise,
// register, the streamed map) and, when asked, a relay in region 900 of
// its map. It runs on a thread of its own and logs to `events`:
// "upgrade N" (the Nth control session; "upgrade N closed" when the node
// closed one left unanswered), "map N" (the Nth streamed poll),
// "map N quiet" (its keep-alives stopped), "map N gone" (the node left
// it), "lite" (a non-streamed map update), "relay N" (the Nth relay
// connection), "relay N up" (its handshake done), "relay N quiet" (its
// keep-alives stopped), "relay N closed" (the node closed it). With STUN
// regions: "stun R asked" and "stun R answered" (responder of region R),
// "home R" (a map request, streamed or lite, names region R home where
// the one before did not), "endpoint A type T" (a map request reports
// endpoint A with type T, first time).
class TestTailnet {
 public:
  struct Options {
    bool relay = false;
    // Keep-alives on each poll stop this long after its map (never when
    // unset).
    std::optional<std::chrono::steady_clock::duration> quiet_after;
    std::function<RelayPlan(int n)> relay_plan = [](int) { return RelayPlan::kSilentAfterHandshake; };
    // Whether the Nth control upgrade is answered (else the server reads
    // it and says nothing).
    std::function<bool(int n)> answer_upgrade = [](int) { return true; };
    // Once a lite update has come (it is never answered), the poll adds a
    // peer, "peer.tail.test." at 100.64.0.2.
    bool peer_after_lite = false;
    // Regions of the map, each with the relay (when there is one) and a
    // STUN responder of its own; without them the map has region 900
    // with STUN off.
    std::vector<StunRegion> stun;
  };

  explicit TestTailnet(Options o) : o_(std::move(o)) {}
  ~TestTailnet() { Stop(); }

  Events events;
  uint16_t control_port = 0;

  bool Start() {
    auto lo = asio::ip::make_address("127.0.0.1");
    control_ = std::make_unique<asio::ip::tcp::acceptor>(io_, asio::ip::tcp::endpoint(lo, 0));
    control_port = control_->local_endpoint().port();
    task::Spawn(io_.get_executor(), Accept(this, control_.get(), &ServeControl, "control conn"),
                "tailnet test control");
    if (o_.relay) {
      const auto& pki = tls::testing::TestPki();
      if (!pki.ok) return false;
      auto pair = ca::ParseKeyPair(peers::ReadFile(pki.Crt("ec")), peers::ReadFile(pki.Key("ec")));
      if (!pair) return false;
      tls::ServerConfig cfg;
      tls::KeyPairPtr kp = *pair;
      cfg.GetCertificate = [kp] { return kp; };
      auto srv = tls::Server::New(std::move(cfg));
      if (!srv) return false;
      tls_ = *srv;
      pin_ = CertPin(pki.Crt("ec"));
      relay_ = std::make_unique<asio::ip::tcp::acceptor>(io_, asio::ip::tcp::endpoint(lo, 0));
      relay_port_ = relay_->local_endpoint().port();
      task::Spawn(io_.get_executor(), Accept(this, relay_.get(), &ServeRelay, "relay conn"), "tailnet test relay");
    }
    for (const auto& r : o_.stun) {
      auto sock = std::make_shared<asio::ip::udp::socket>(io_, asio::ip::udp::endpoint(lo, 0));
      stun_ports_[r.id] = sock->local_endpoint().port();
      stun_socks_.push_back(sock);
      task::Spawn(io_.get_executor(), ServeStun(this, sock, r), "tailnet test stun");
    }
    thread_ = std::thread([this] {
      io_.run();
      std::lock_guard lk(ran_mu_);
      ran_out_ = true;
      ran_cv_.notify_all();
    });
    return true;
  }

  // Ends the servers: closes the listeners and every connection and lets
  // what ran on them finish, so that the thread runs out of work (a task
  // left waiting would keep itself alive). Past the hang guard the context
  // is stopped instead.
  void Stop() {
    if (stopped_.exchange(true) || !thread_.joinable()) return;
    task::Spawn(io_.get_executor(), Drain(this), "tailnet test stop");
    {
      std::unique_lock lk(ran_mu_);
      if (!ran_cv_.wait_for(lk, kGuard, [&] { return ran_out_; })) io_.stop();
    }
    thread_.join();
  }

 private:
  static Task<void> Drain(TestTailnet* self) {
    boost::system::error_code ec;
    self->control_->close(ec);
    if (self->relay_) self->relay_->close(ec);
    for (auto& s : self->stun_socks_) s->close(ec);
    self->home_moved_.Set();
    for (auto& c : self->conns_) (void)c->Close();
    for (auto& s : self->sessions_) {
      s->Close();
      co_await s->Done();
    }
    self->conns_.clear();
    self->sessions_.clear();
  }

  // Serves each connection of one listener until it is closed.
  static Task<void> Accept(TestTailnet* self, asio::ip::tcp::acceptor* a,
                           Task<void> (*serve)(TestTailnet*, net::ConnPtr), const char* what) {
    for (;;) {
      auto [ec, s] = co_await a->async_accept(use_nothrow);
      if (ec) co_return;
      auto c = net::NewTcpConn(std::move(s));
      self->conns_.push_back(c);
      task::Spawn(self->io_.get_executor(), serve(self, c), what);
    }
  }

  static Task<void> ServeControl(TestTailnet* self, net::ConnPtr c) {
    auto head = co_await http1::ReadHead(*c, 16384);
    if (!head) co_return;
    auto req = http1::ParseRequest(head->text);
    if (!req) co_return;
    if (req->Path() == "/key") {
      std::string key = ts::KeyText("mkey:", wireguard::PublicKey(self->control_priv_));
      std::string body = R"({"publicKey":")" + key + R"("})";
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)co_await c->Write(Raw(resp));
      (void)c->Close();
      co_return;
    }
    if (req->Path() != "/ts2021") co_return;
    int n = ++self->upgrades_;
    std::string name = "upgrade " + std::to_string(n);
    self->events.Add(name);
    if (!self->o_.answer_upgrade(n)) {
      std::byte buf[4096];
      while (co_await c->Read(buf)) {
      }
      self->events.Add(name + " closed");
      co_return;
    }
    auto init = http1::Base64Decode(req->header.Get("X-Tailscale-Handshake"), false);
    if (!init) co_return;
    auto answer = NoiseRespond(self->control_priv_, B(*init));
    if (!answer) co_return;
    std::string resp =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: tailscale-control-protocol\r\nConnection: upgrade\r\n\r\n";
    resp.append(reinterpret_cast<const char*>(answer->msg.data()), answer->msg.size());
    if (!co_await c->Write(Raw(resp))) co_return;
    auto noise = std::make_shared<ts::NoiseConn>(http1::PutBack(c, std::move(head->rest)), answer->keys);
    // The early payload, then HTTP/2.
    std::string json = R"({"nodeKeyChallenge":"chalpub:)" + std::string(64, '0') + R"("})";
    std::string early = "\xff\xff\xffTS";
    for (int i = 3; i >= 0; i--) early += char(uint32_t(json.size()) >> (8 * i));
    if (!co_await noise->Write(Raw(early + json))) co_return;
    auto s = http2::Session::Server(noise, [self](http2::StreamPtr st) { return Handle(self, st); });
    if (!s) co_return;
    self->sessions_.push_back(*s);
    co_await (*s)->Done();
  }

  static Task<std::string> ReadBody(http2::StreamPtr st) {
    std::string out;
    std::byte buf[4096];
    for (;;) {
      auto r = co_await st->Read(buf);
      if (!r) break;
      out.append(reinterpret_cast<const char*>(buf), *r);
    }
    co_return out;
  }

  static Task<void> Sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_nothrow);
  }

  static Task<void> Handle(TestTailnet* self, http2::StreamPtr st) {
    std::string path = st->GetRequest().path;
    std::string body = co_await ReadBody(st);
    http2::Response ok;
    ok.headers.push_back({"content-type", "application/json"});
    if (path == "/machine/register") {
      if (!st->Respond(ok)) co_return;
      (void)co_await st->Write(Raw(R"({"User":{"ID":1},"Login":{"ID":1},"MachineAuthorized":true})"));
      (void)st->CloseWrite();
      co_return;
    }
    if (path != "/machine/map") co_return;
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    if (ec || !v.is_object()) co_return;
    const auto& o = v.as_object();
    const auto* stream = o.if_contains("Stream");
    const auto* key = o.if_contains("NodeKey");
    self->NoteMapRequest(o);
    if (!stream || !stream->is_bool() || !stream->as_bool()) {
      self->events.Add("lite");
      self->lite_seen_ = true;
      // Headers, and then nothing until the node gives the request up.
      if (st->Respond(ok)) co_await st->Gone();
      self->events.Add("lite gone");
      co_return;
    }
    if (!key || !key->is_string()) co_return;
    int n = ++self->maps_;
    std::string name = "map " + std::to_string(n);
    self->events.Add(name);
    if (!st->Respond(ok)) co_return;
    if (!co_await st->Write(Raw(MapFrame(self->FullMap(std::string(key->as_string())))))) co_return;
    // Keep-alives, until the poll's quiet time (if it has one) or its end.
    auto quiet_at = self->o_.quiet_after ? std::chrono::steady_clock::now() + *self->o_.quiet_after
                                         : std::chrono::steady_clock::time_point::max();
    std::string keep_alive = MapFrame(R"({"KeepAlive":true})");
    bool open = true;
    bool peer_sent = false;
    while (open && std::chrono::steady_clock::now() < quiet_at) {
      co_await Sleep(kKeepAlive);
      if (self->o_.peer_after_lite && self->lite_seen_ && !peer_sent) {
        peer_sent = true;
        open = bool(co_await st->Write(Raw(MapFrame(PeerAdded()))));
        if (open) self->events.Add(name + " peer");
        continue;
      }
      open = bool(co_await st->Write(Raw(keep_alive)));
    }
    if (open) self->events.Add(name + " quiet");
    co_await st->Gone();
    self->events.Add(name + " gone");
  }

  static std::string PeerAdded() {
    std::string key = ts::KeyText("nodekey:", wireguard::PublicKey(wireguard::NewPrivateKey()));
    return R"({"PeersChanged":[{"ID":2,"StableID":"n2","Name":"peer.tail.test.","User":1,"Key":")" + key +
           R"(","Addresses":["100.64.0.2/32"],"AllowedIPs":["100.64.0.2/32"],"MachineAuthorized":true}]})";
  }

  // The home the request names and its endpoints, as events.
  void NoteMapRequest(const boost::json::object& o) {
    int home = 0;
    if (const auto* hi = o.if_contains("Hostinfo"); hi && hi->is_object())
      if (const auto* ni = hi->as_object().if_contains("NetInfo"); ni && ni->is_object())
        if (const auto* d = ni->as_object().if_contains("PreferredDERP"); d && d->is_int64()) home = int(d->as_int64());
    if (home && home != last_home_) events.Add("home " + std::to_string(home));
    last_home_ = home;
    if (home && !o_.stun.empty() && home != o_.stun.front().id) home_moved_.Set();
    const auto* eps = o.if_contains("Endpoints");
    const auto* types = o.if_contains("EndpointTypes");
    if (!eps || !types || !eps->is_array() || !types->is_array()) return;
    for (size_t i = 0; i < eps->as_array().size(); i++) {
      const auto& e = eps->as_array()[i];
      const auto* t = i < types->as_array().size() ? &types->as_array()[i] : nullptr;
      if (!e.is_string()) continue;
      std::string line = "endpoint " + std::string(e.as_string()) + " type " +
                         (t && t->is_int64() ? std::to_string(t->as_int64()) : std::string("none"));
      if (!events.Has(line)) events.Add(line);
    }
  }

  std::string FullMap(const std::string& node_key) const {
    std::string m = R"({"Node":{"ID":1,"StableID":"n1","Name":"self.tail.test.","User":1,"Key":")" + node_key +
                    R"(","Addresses":["100.64.0.1/32"],"AllowedIPs":["100.64.0.1/32"],"MachineAuthorized":true})";
    std::vector<std::pair<int, int>> regions;  // id, STUN port
    for (const auto& r : o_.stun) regions.emplace_back(r.id, stun_ports_.at(r.id));
    if (regions.empty() && o_.relay) regions.emplace_back(900, -1);
    if (!regions.empty()) {
      m += R"(,"DERPMap":{"Regions":{)";
      for (size_t i = 0; i < regions.size(); i++) {
        auto [id, stun] = regions[i];
        std::string n = std::to_string(id);
        m += std::string(i ? "," : "") + R"(")" + n + R"(":{"RegionID":)" + n + R"(,"RegionCode":"t)" + n +
             R"(","RegionName":"test","Nodes":[{"Name":")" + n + R"(a","RegionID":)" + n +
             R"(,"HostName":"example.test","IPv4":"127.0.0.1","IPv6":"none","DERPPort":)" +
             std::to_string(relay_port_) + R"(,"STUNPort":)" + std::to_string(stun) + R"(,"CertName":")" + pin_ +
             R"("}]})";
      }
      m += "}}";
    }
    return m + R"(,"Domain":"tail.test","Peers":[]})";
  }

  // One region's responder: each binding request is logged and answered
  // as the plan says.
  static Task<void> ServeStun(TestTailnet* self, std::shared_ptr<asio::ip::udp::socket> sock, StunRegion r) {
    std::string name = "stun " + std::to_string(r.id);
    const auto mapped = *net::AddrPort::Parse(kMapped);
    for (;;) {
      std::array<uint8_t, 1500> buf;
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, use_nothrow);
      if (ec) co_return;
      auto answer = StunAnswer(std::span<const uint8_t>(buf.data(), n), mapped);
      if (!answer) continue;
      self->events.Add(name + " asked");
      if (r.plan == StunPlan::kNever) continue;
      if (r.plan == StunPlan::kAfterHomeMove) co_await self->home_moved_.Wait();
      auto [wec, _] = co_await sock->async_send_to(asio::buffer(*answer), from, use_nothrow);
      if (!wec) self->events.Add(name + " answered");
    }
  }

  static Task<void> ServeRelay(TestTailnet* self, net::ConnPtr raw) {
    int n = ++self->relays_;
    std::string name = "relay " + std::to_string(n);
    self->events.Add(name);
    auto c = co_await self->tls_->Handshake(task::Context::Background(), raw);
    if (!c) co_return;
    auto head = co_await http1::ReadHead(**c, 16384);
    if (!head) co_return;
    auto conn = http1::PutBack(*c, std::move(head->rest));
    if (self->o_.relay_plan(n) == RelayPlan::kSilentAfterHandshake) {
      Key pub = wireguard::PublicKey(self->relay_priv_);
      std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n";
      out += DerpFrame(ts::derp::kServerKey, std::string(reinterpret_cast<const char*>(ts::derp::kMagic), 8) +
                                                 std::string(reinterpret_cast<const char*>(pub.data()), 32));
      if (!co_await conn->Write(Raw(out))) co_return;
      uint8_t h[5];
      if (!co_await net::ReadFull(*conn, net::MutableBytes(reinterpret_cast<std::byte*>(h), 5))) co_return;
      auto hd = ts::derp::ParseHeader(std::span<const uint8_t>(h, 5));
      if (!hd || hd->type != ts::derp::kClientInfo || hd->len < 32) co_return;
      std::vector<uint8_t> info(hd->len);
      if (!co_await net::ReadFull(*conn, net::MutableBytes(reinterpret_cast<std::byte*>(info.data()), info.size())))
        co_return;
      Key client{};
      std::memcpy(client.data(), info.data(), 32);
      std::string json = R"({"version":2})";
      std::string si(crypto_box_NONCEBYTES + crypto_box_MACBYTES + json.size(), '\0');
      auto* p = reinterpret_cast<uint8_t*>(si.data());
      randombytes_buf(p, crypto_box_NONCEBYTES);
      if (crypto_box_easy(p + crypto_box_NONCEBYTES, reinterpret_cast<const uint8_t*>(json.data()), json.size(), p,
                          client.data(), self->relay_priv_.data()) != 0)
        co_return;
      if (!co_await conn->Write(Raw(DerpFrame(ts::derp::kServerInfo, si)))) co_return;
      self->events.Add(name + " up");
      // Keep-alives for three silences, then silence.
      task::Event closed;
      task::Spawn(self->io_.get_executor(), Drop(self, conn, name, closed), "relay conn reader");
      auto quiet_at = std::chrono::steady_clock::now() + 3 * kTestSilence;
      std::string keep_alive = DerpFrame(ts::derp::kKeepAlive, "");
      while (!closed.IsSet() && std::chrono::steady_clock::now() < quiet_at) {
        co_await Sleep(kKeepAlive);
        if (!co_await conn->Write(Raw(keep_alive))) break;
      }
      if (!closed.IsSet()) self->events.Add(name + " quiet");
      co_return;
    }
    co_await Drop(self, conn, name, task::Event());
  }

  // Reads and drops whatever the node sends until it closes the connection.
  static Task<void> Drop(TestTailnet* self, net::ConnPtr conn, std::string name, task::Event closed) {
    std::byte buf[4096];
    while (co_await conn->Read(buf)) {
    }
    self->events.Add(name + " closed");
    closed.Set();
  }

  Options o_;
  asio::io_context io_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::unique_ptr<asio::ip::tcp::acceptor> control_, relay_;
  uint16_t relay_port_ = 0;
  Key control_priv_ = wireguard::NewPrivateKey(), relay_priv_ = wireguard::NewPrivateKey();
  std::shared_ptr<tls::Server> tls_;
  std::string pin_;
  // The server's thread only:
  int upgrades_ = 0, maps_ = 0, relays_ = 0;
  bool lite_seen_ = false;
  std::vector<net::ConnPtr> conns_;
  std::vector<std::shared_ptr<http2::Session>> sessions_;
  std::map<int, uint16_t> stun_ports_;
  std::vector<std::shared_ptr<asio::ip::udp::socket>> stun_socks_;
  int last_home_ = 0;
  task::Event home_moved_;  // a map request named a region other than the first home
  std::mutex ran_mu_;
  std::condition_variable ran_cv_;
  bool ran_out_ = false;
};

// The node's UDP socket here: a socket of the test's own (the proxy
// adapter hands the node the WireGuard proxy's binding instead). Sends are
// posted to the socket's executor, as the node sends from any thread.
class TestSocket final : public ts::NodeSocket {
 public:
  explicit TestSocket(Receiver r) : receiver_(std::move(r)) {}
  Task<Result<>> Open(task::Context) override {
    std::lock_guard lk(mu_);
    sock_ = std::make_shared<asio::ip::udp::socket>(task::Workers().Next());
    boost::system::error_code ec;
    sock_->open(asio::ip::udp::v4(), ec);
    if (!ec) sock_->bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) co_return Fail(Error::New("test socket: " + ec.message()));
    task::Spawn(sock_->get_executor(), Read(sock_, receiver_), "tailnet test socket");
    co_return Ok();
  }
  void Send(std::span<uint8_t> m, const net::AddrPort& to) override {
    std::lock_guard lk(mu_);
    if (!sock_) return;
    asio::post(sock_->get_executor(), [s = sock_, b = std::vector<uint8_t>(m.begin(), m.end()), to] {
      boost::system::error_code ec;
      s->send_to(asio::buffer(b), to.Unmapped().Udp(), 0, ec);
    });
  }
  net::AddrPort LocalAddr() override {
    std::lock_guard lk(mu_);
    boost::system::error_code ec;
    return sock_ ? net::AddrPort::From(sock_->local_endpoint(ec)) : net::AddrPort();
  }
  void Close() override {
    std::lock_guard lk(mu_);
    if (!sock_) return;
    asio::post(sock_->get_executor(), [s = sock_] {
      boost::system::error_code ec;
      s->close(ec);
    });
  }

 private:
  static Task<void> Read(std::shared_ptr<asio::ip::udp::socket> s, Receiver receiver) {
    std::vector<uint8_t> buf(65536);
    asio::ip::udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, use_nothrow);
      if (ec) co_return;
      receiver(std::span<uint8_t>(buf.data(), n), net::AddrPort::From(from).Unmapped());
    }
  }

  Receiver receiver_;
  std::mutex mu_;
  std::shared_ptr<asio::ip::udp::socket> sock_;
};

// The node's stack here: our user-space stack alone (the proxy adapter
// adds the UDP sockets of its proxied flows).
class TestStack final : public ts::NodeStack {
 public:
  explicit TestStack(std::shared_ptr<tun::NetStack> s) : s_(std::move(s)) {}
  void Input(std::span<uint8_t> packet) override { s_->Input(packet); }
  Task<Result<net::ConnPtr>> Dial(task::Context ctx, net::AddrPort dst) override {
    return s_->Dial(std::move(ctx), std::move(dst));
  }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<tun::NetStack> s_;
};

class TailscaleNode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("TAILSCALE_TEST_DEBUG")) log::SetLevel(log::LogLevel::DEBUG);
    char tmpl[] = "/tmp/nimbra_tailscale_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override {
    Down();
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }
  void Down() {
    if (node_) node_->Close();
    if (net_) net_->Stop();
  }

  // Starts the servers and a node against them, with the short silence,
  // and waits for its first map.
  void Up(TestTailnet::Options o) {
    net_ = std::make_unique<TestTailnet>(std::move(o));
    ASSERT_TRUE(net_->Start());
    auto url = ts::ParseControlURL("http://127.0.0.1:" + std::to_string(net_->control_port));
    ASSERT_TRUE(url) << url.error().Message();
    ts::TailnetNode::Settings s;
    s.name = "ts";
    s.hostname = "self";
    s.auth_key = "tskey-test";
    s.state_dir = home_ + "/tailscale";
    s.control = *url;
    s.dialer = dialer::NewDialer();
    s.silence = kTestSilence;
    s.new_socket = [](ts::NodeSocket::Receiver r) { return std::make_shared<TestSocket>(std::move(r)); };
    s.new_stack = [](const std::vector<net::IP>& addrs, ts::TailnetNode::StackOutput output) {
      tun::NetStack::Options so;
      so.mtu = ts::kTunnelMtu;
      so.addresses = addrs;
      so.output = std::move(output);
      return std::make_shared<TestStack>(tun::NetStack::New(std::move(so)));
    };
    // No WireGuard peer speaks here: the device has nothing to time.
    s.device_timers = [](std::weak_ptr<wireguard::Device>, std::shared_ptr<std::atomic<bool>>) -> Task<void> {
      co_return;
    };
    node_ = std::make_shared<ts::TailnetNode>(std::move(s));
    node_->Start();
    using Ready = Result<std::shared_ptr<ts::NodeStack>>;
    auto up = task::RunSync<Ready>([node = node_]() -> Task<Ready> {
      auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), kGuard);
      auto r = co_await node->WaitReady(ctx);  // the first map
      cancel();
      co_return r;
    });
    ASSERT_TRUE(up) << up.error().Message() << "\n" << net_->events.Text();
  }

  // Whether the peer the poll adds after the lite update comes to resolve
  // (asked again until it does, within the hang guard).
  bool PeerResolves() {
    const auto end = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < end) {
      auto ips = node_->Lookup("peer.tail.test");
      auto is_peer = [](const net::IP& ip) { return ip.to_string() == "100.64.0.2"; };
      if (ips && std::any_of(ips->begin(), ips->end(), is_peer)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The endpoints map requests reported, as "address type".
  std::vector<std::string> Endpoints() const {
    std::vector<std::string> out;
    for (const auto& l : net_->events.Lines())
      if (l.starts_with("endpoint ")) out.push_back(l.substr(9));
    return out;
  }

  std::string home_;
  std::unique_ptr<TestTailnet> net_;
  std::shared_ptr<ts::TailnetNode> node_;
};

// The map poll keeps its session while keep-alives come (three silences'
// worth); once they stop, the node gives the poll up and a new session (a
// new Noise channel) polls again. A server that goes silent within the
// next session's upgrade is given up as well, and the one after polls.
// The retry wait grows over failed sessions, also over one that got its
// map but lived less than a minute (a server that fails soon after each
// connect is not redialled every second).
TEST_F(TailscaleNode, SilentMapPollGivesWayToANewSession) {
  auto logs = log::Subscribe();
  TestTailnet::Options o;
  o.quiet_after = 3 * kTestSilence;
  o.answer_upgrade = [](int n) { return n != 2; };
  Up(o);
  if (HasFatalFailure()) return;
  auto& ev = net_->events;
  EXPECT_TRUE(ev.Wait("map 2 gone")) << ev.Text();
  EXPECT_TRUE(ev.InOrder({"upgrade 1", "map 1", "map 1 quiet", "map 1 gone", "upgrade 2", "upgrade 2 closed",
                          "upgrade 3", "map 2", "map 2 quiet", "map 2 gone"}))
      << ev.Text();
  std::vector<std::string> waits;
  const auto end = std::chrono::steady_clock::now() + kGuard;
  while (waits.size() < 3 && std::chrono::steady_clock::now() < end) {
    auto e = logs->TryReceive();
    if (!e) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (auto at = e->Payload.find("retrying in "); at != std::string::npos && e->Payload.find("[Tailscale]") == 0 &&
        e->Payload.find("relay region") == std::string::npos)
      waits.push_back(e->Payload.substr(at + 12));
  }
  log::UnSubscribe(logs);
  EXPECT_EQ(waits, (std::vector<std::string>{"1s", "2s", "4s"}));
}

// The home relay's connection stays while keep-alives come (three
// silences' worth) and is dialled again once they stop; a relay that goes
// silent within its handshake is dialled again as well.
TEST_F(TailscaleNode, SilentRelayIsDialledAgain) {
  TestTailnet::Options o;
  o.relay = true;
  o.relay_plan = [](int n) { return n == 2 ? RelayPlan::kSilentInHandshake : RelayPlan::kSilentAfterHandshake; };
  Up(o);
  if (HasFatalFailure()) return;
  auto& ev = net_->events;
  EXPECT_TRUE(ev.Wait("relay 3")) << ev.Text();
  EXPECT_TRUE(ev.InOrder(
      {"map 1", "relay 1", "relay 1 up", "relay 1 quiet", "relay 1 closed", "relay 2", "relay 2 closed", "relay 3"}))
      << ev.Text();
  EXPECT_FALSE(ev.Has("relay 2 up")) << ev.Text();
}

// Reporting a new home relay is a request of its own beside the poll: a
// server that never answers it leaves the poll running, and what the poll
// brings next (a new peer) reaches the node.
TEST_F(TailscaleNode, UnansweredHomeReportLeavesThePollRunning) {
  TestTailnet::Options o;
  o.relay = true;
  o.peer_after_lite = true;
  Up(o);
  if (HasFatalFailure()) return;
  auto& ev = net_->events;
  ASSERT_TRUE(ev.Wait("map 1 peer")) << ev.Text();
  EXPECT_TRUE(ev.InOrder({"map 1", "lite", "map 1 peer"})) << ev.Text();
  EXPECT_TRUE(PeerResolves()) << ev.Text();
  EXPECT_FALSE(ev.Has("upgrade 2")) << ev.Text();
}

// The address a region's STUN responder maps the node to reaches the
// server as an endpoint of type 2 (after the first answer, in a lite
// update); the interfaces' endpoints go as type 1 beside it.
TEST_F(TailscaleNode, StunEndpointIsReportedWithItsType) {
  TestTailnet::Options o;
  o.relay = true;
  o.stun = {{900, StunPlan::kAnswer}};
  Up(o);
  if (HasFatalFailure()) return;
  auto& ev = net_->events;
  const std::string learnt = std::string("endpoint ") + kMapped + " type 2";
  ASSERT_TRUE(ev.Wait(learnt)) << ev.Text();
  EXPECT_TRUE(ev.InOrder({"map 1", "stun 900 asked", "stun 900 answered", learnt})) << ev.Text();
  bool loopback = false;
  for (const auto& e : Endpoints()) {
    if (e == std::string(kMapped) + " type 2") continue;
    EXPECT_TRUE(e.ends_with(" type 1")) << e;
    loopback = loopback || (e.starts_with("127.0.0.1:") && e.ends_with(" type 1"));
  }
  EXPECT_TRUE(loopback) << ev.Text();
}

// The first home is the map's first region (nothing measured yet); a
// region whose STUN answers while the home's has not moves the home there,
// whether the home's responder never answers or answers only later (and
// then, slower, does not take the home back).
TEST_F(TailscaleNode, HomeMovesToTheRegionThatAnswersFirst) {
  for (StunPlan first : {StunPlan::kNever, StunPlan::kAfterHomeMove}) {
    SCOPED_TRACE(first == StunPlan::kNever ? "never" : "later");
    TestTailnet::Options o;
    o.relay = true;
    o.stun = {{900, first}, {901, StunPlan::kAnswer}};
    Up(o);
    if (HasFatalFailure()) return;
    auto& ev = net_->events;
    ASSERT_TRUE(ev.Wait("home 901")) << ev.Text();
    EXPECT_TRUE(ev.InOrder({"stun 901 answered", "home 901"})) << ev.Text();
    if (first == StunPlan::kAfterHomeMove) {
      // The answer that comes later is slower: the home stays.
      ASSERT_TRUE(ev.Wait("stun 900 answered")) << ev.Text();
      EXPECT_TRUE(ev.InOrder({"home 901", "stun 900 answered"})) << ev.Text();
    }
    Down();
    EXPECT_FALSE(ev.InOrder({"home 901", "home 900"})) << ev.Text();
    node_.reset();
    net_.reset();
  }
}

// A region whose STUN never answers costs the node nothing: it runs on
// its interfaces' endpoints, and the poll goes on bringing peers.
TEST_F(TailscaleNode, UnansweredStunLeavesTheLocalEndpoints) {
  TestTailnet::Options o;
  o.relay = true;
  o.peer_after_lite = true;
  o.stun = {{900, StunPlan::kNever}};
  Up(o);
  if (HasFatalFailure()) return;
  auto& ev = net_->events;
  ASSERT_TRUE(ev.Wait("stun 900 asked")) << ev.Text();
  ASSERT_TRUE(ev.Wait("map 1 peer")) << ev.Text();
  EXPECT_TRUE(PeerResolves()) << ev.Text();
  auto eps = Endpoints();
  EXPECT_FALSE(eps.empty()) << ev.Text();
  for (const auto& e : eps) EXPECT_TRUE(e.ends_with(" type 1")) << e;
}

}  // namespace
}  // namespace nimbra::tailscale::node_test
