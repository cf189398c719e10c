/*
 * Turns a proxy's `network` setting into a ready Carrier and then runs connections through it. New
 * does the preparation once: it parses the REALITY and ECH options, builds the TLS configuration
 * and fills in the WebSocket, HTTP/2, HTTP or gRPC settings. After that Dial gives either a stream
 * from the gRPC pool or a TCP connection, and Wrap adds TLS and the carrier's framing where these
 * are still due. The server dial has to be set before the first Dial, because the pool's own
 * connections go through it as well.
 */
#include "adapter/outbound/carrier.h"

#include "common/convert/converter.h"
#include "common/http1/http1.h"
#include "common/net/addr.h"
#include "component/tls/uclient.h"

namespace nimbra::outbound {

void WSOptions::Describe(structure::Fields<WSOptions>& f) {
  f("Path", &WSOptions::Path, R"(proxy:"path,omitempty")");
  f("Headers", &WSOptions::Headers, R"(proxy:"headers,omitempty")");
  f("MaxEarlyData", &WSOptions::MaxEarlyData, R"(proxy:"max-early-data,omitempty")");
  f("EarlyDataHeaderName", &WSOptions::EarlyDataHeaderName, R"(proxy:"early-data-header-name,omitempty")");
  f("V2rayHttpUpgrade", &WSOptions::V2rayHttpUpgrade, R"(proxy:"v2ray-http-upgrade,omitempty")");
  f("V2rayHttpUpgradeFastOpen", &WSOptions::V2rayHttpUpgradeFastOpen,
    R"(proxy:"v2ray-http-upgrade-fast-open,omitempty")");
}

void HTTP2Options::Describe(structure::Fields<HTTP2Options>& f) {
  f("Host", &HTTP2Options::Host, R"(proxy:"host,omitempty")");
  f("Path", &HTTP2Options::Path, R"(proxy:"path,omitempty")");
}

void HTTPOptions::Describe(structure::Fields<HTTPOptions>& f) {
  f("Method", &HTTPOptions::Method, R"(proxy:"method,omitempty")");
  f("Path", &HTTPOptions::Path, R"(proxy:"path,omitempty")");
  f("Headers", &HTTPOptions::Headers, R"(proxy:"headers,omitempty")");
}

void GrpcOptions::Describe(structure::Fields<GrpcOptions>& f) {
  f("GrpcServiceName", &GrpcOptions::GrpcServiceName, R"(proxy:"grpc-service-name,omitempty")");
  f("GrpcUserAgent", &GrpcOptions::GrpcUserAgent, R"(proxy:"grpc-user-agent,omitempty")");
  f("PingInterval", &GrpcOptions::PingInterval, R"(proxy:"ping-interval,omitempty")");
  f("MaxConnections", &GrpcOptions::MaxConnections, R"(proxy:"max-connections,omitempty")");
  f("MinStreams", &GrpcOptions::MinStreams, R"(proxy:"min-streams,omitempty")");
  f("MaxStreams", &GrpcOptions::MaxStreams, R"(proxy:"max-streams,omitempty")");
}

namespace {

// A standard TLS configuration of the proxy's keys for `server_name`
// offering exactly `alpn`.
Result<tls::ConfigPtr> TLSFor(const CarrierSettings& s, std::string server_name, std::vector<std::string> alpn) {
  // Works on a copy, since the settings are const and each caller passes its own server name.
  auto keys = s.tls_keys;
  keys.ServerName = std::move(server_name);
  NIMBRA_TRY(auto cfg, NewServerTLSConfig(keys));
  cfg->NextProtos = std::move(alpn);
  return cfg;
}

}  // namespace

Result<std::shared_ptr<Carrier>> Carrier::New(CarrierSettings s) {
  auto c = std::shared_ptr<Carrier>(new Carrier(std::move(s)));
  // Read through the Carrier from here on, because `s` was moved into it on the line above.
  const auto& o = c->s_;
  const bool trojan = o.proto == CarrierFor::Trojan;
  c->host_ = o.server;
  // TLS name for the roads other than ws: without a server name, the server address itself is
  // used.
  const std::string name = o.server_name.empty() ? o.server : o.server_name;
  c->fp_ = ClientFingerprint(o.client_fingerprint);
  NIMBRA_TRY(c->ech_, o.ech.Parse());
  const std::string& net = o.network;
  NIMBRA_TRY(auto reality, o.reality.Parse());
  if (reality && net == "ws") return Fail(Error::New("reality-opts: REALITY does not run under the ws carrier"));

  if (net == "ws") {
    auto& w = c->ws_;
    w.Host = trojan ? o.server_name : c->host_;
    w.Port = std::to_string(o.port);
    w.Path = o.ws.Path;
    w.MaxEarlyData = o.ws.MaxEarlyData;
    w.EarlyDataHeaderName = o.ws.EarlyDataHeaderName;
    w.V2rayHttpUpgrade = o.ws.V2rayHttpUpgrade;
    w.V2rayHttpUpgradeFastOpen = o.ws.V2rayHttpUpgradeFastOpen;
    w.ClientFingerprint = o.client_fingerprint;
    w.ECHConfig = c->ech_;
    // Canonical form turns a configured "host" into "Host", the key that the Has("Host") checks
    // below ask for.
    for (const auto& [k, v] : o.ws.Headers) w.Headers.Add(http1::CanonicalKey(k), v);
    if (trojan) {
      w.TLS = true;
      NIMBRA_TRY(w.TLSConfig, TLSFor(o, o.server_name, o.alpn.empty() ? std::vector<std::string>{"http/1.1"} : o.alpn));
      w.TLSConfig->MinVersion = 0x0303;
    } else if (o.tls) {
      w.TLS = true;
      NIMBRA_TRY(w.TLSConfig, TLSFor(o, w.Host, {"http/1.1"}));
      if (!o.server_name.empty()) w.TLSConfig->ServerName = o.server_name;
      else if (w.Headers.Has("Host")) w.TLSConfig->ServerName = std::string(w.Headers.Get("Host"));
    } else if (o.proto == CarrierFor::Vless && !w.Headers.Has("Host")) {
      // Chosen once at construction, so the connections of this carrier share one invented host.
      w.Headers.Set("Host", convert::RandHost());
      if (!w.Headers.Has("User-Agent")) w.Headers.Set("User-Agent", std::string(convert::RandUserAgent()));
    }
    // tls_ stays null on this road, because the WebSocket step gets its TLS configuration inside
    // ws_.
    return c;
  }

  if (net == "grpc") {
    if (o.tls) {
      NIMBRA_TRY(c->grpc_tls_, TLSFor(o, name, {"h2"}));
      c->grpc_tls_->Reality = reality;
    }
    gun::Config g;
    g.ServiceName = o.grpc.GrpcServiceName;
    g.UserAgent = o.grpc.GrpcUserAgent;
    g.PingInterval = o.grpc.PingInterval;
    // The port is part of the authority only when the address stands in for a missing server name:
    // 2001:db8::1 with port 443 gives "[2001:db8::1]:443", while "name.example" is used bare.
    if (trojan) g.Host = o.server_name;
    else g.Host = o.server_name.empty() ? net::JoinHostPort(o.server, std::to_string(o.port)) : o.server_name;
    // The Carrier owns the pool, and the pool keeps this dial function. A strong pointer here
    // would close a cycle, and the destructor that closes the pool would never run.
    std::weak_ptr<Carrier> weak = c;
    // Captures `g` by value, because the pool may call the maker after New has returned.
    auto maker = [weak, g]() {
      gun::DialFn dial = [weak](task::Context ctx) { return DialGrpcVia(weak, std::move(ctx)); };
      return std::make_shared<gun::Transport>(std::move(dial), g);
    };
    c->grpc_ = std::make_shared<gun::Client>(maker, o.grpc.MaxConnections, o.grpc.MinStreams, o.grpc.MaxStreams);
    return c;
  }

  // The TLS step of every other road.
  std::vector<std::string> alpn = o.alpn;
  // Trojan's default applies only to an empty list, whereas h2 replaces even a configured list,
  // since its framing needs that protocol. Other vmess and vless networks pass the list on
  // unchanged.
  if (trojan) {
    if (alpn.empty()) alpn = {"h2", "http/1.1"};
  } else if (net == "h2") {
    alpn = {"h2"};
  }
  if (o.tls) {
    NIMBRA_TRY(c->tls_, TLSFor(o, name, alpn));
    c->tls_->Reality = reality;
  }
  // Trojan has no h2 or http framing and ends after the TLS step. Wrap makes the same distinction,
  // so the two have to change together.
  if (!trojan && net == "h2") {
    c->h2_.Hosts = o.h2.Host.empty() ? std::vector<std::string>{std::string(kDefaultH2Host)} : o.h2.Host;
    c->h2_.Path = o.h2.Path;
  }
  if (!trojan && net == "http") {
    c->http_.Method = o.http.Method;
    c->http_.Host = c->host_;
    c->http_.Path = o.http.Path;
    for (const auto& [k, v] : o.http.Headers) c->http_.Headers.emplace_back(k, v);
  }
  return c;
}

Carrier::~Carrier() { (void)Close(); }

Result<> Carrier::Close() {
  // The destructor calls this again after an explicit Close, so the pool has to accept being
  // closed twice.
  if (grpc_) return grpc_->Close();
  return Ok();
}

Task<Result<net::ConnPtr>> Carrier::DialGrpcVia(std::weak_ptr<Carrier> weak, task::Context ctx) {
  // The locked pointer lives in the coroutine frame and keeps the Carrier alive until the dial
  // ends.
  auto self = weak.lock();
  if (!self) co_return Fail(ErrClosed);
  co_return co_await self->DialGrpcConn(std::move(ctx));
}

Task<Result<net::ConnPtr>> Carrier::DialGrpcConn(task::Context ctx) {
  auto c = co_await tcp_(ctx);
  if (!c) co_return Fail(c.error());
  if (!grpc_tls_) co_return *c;
  // Passes a copy of the connection pointer, so that `c` can still be closed if the handshake
  // fails.
  auto t = co_await tls::ClientWithFingerprint(ctx, *c, grpc_tls_, fp_, false, ech_);
  if (!t) {
    (void)(*c)->Close();
    co_return Fail(t.error());
  }
  // A REALITY server answers as its destination would, so its ALPN is no
  // sign of whether it speaks HTTP/2.
  if (auto ok = grpc_tls_->Reality ? Result<>(Ok()) : gun::CheckALPN(**t); !ok) {
    (void)(*t)->Close();
    co_return Fail(ok.error());
  }
  co_return *t;
}

Task<Result<net::ConnPtr>> Carrier::Dial(task::Context ctx) {
  if (grpc_) co_return co_await grpc_->Dial();
  co_return co_await tcp_(std::move(ctx));
}

Task<Result<net::ConnPtr>> Carrier::TLSStep(task::Context ctx, net::ConnPtr c, const tls::ConfigPtr& cfg) {
  if (!cfg) co_return c;
  co_return co_await tls::ClientWithFingerprint(std::move(ctx), std::move(c), cfg, fp_, false, ech_);
}

Task<Result<net::ConnPtr>> Carrier::Wrap(task::Context ctx, net::ConnPtr c) {
  const bool trojan = s_.proto == CarrierFor::Trojan;
  const auto& net = s_.network;
  // The pool's dial has already done TLS beneath this stream, so nothing is left to add.
  if (net == "grpc") co_return c;
  if (net == "ws") co_return co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(c), ws_);
  // `ctx` is copied here because the h2 step below still needs it.
  auto t = co_await TLSStep(ctx, std::move(c), tls_);
  if (!t || trojan) co_return t;
  if (net == "h2") co_return co_await vmess::StreamH2Conn(std::move(ctx), std::move(*t), h2_);
  if (net == "http") co_return vmess::StreamHTTPConn(std::move(*t), http_);
  co_return t;
}

}  // namespace nimbra::outbound
