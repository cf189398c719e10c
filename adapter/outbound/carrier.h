// The carrier choice of the vmess, vless and trojan proxy types: the
// `network` option picks WebSocket (or its bare HTTP upgrade), HTTP/2, the
// HTTP/1.1 disguise or the gRPC-style tunnel, with TLS under or inside it;
// any other value (also "tcp") means TCP with the TLS step. The adapters
// keep one Carrier each: its Dial gives the connection the protocol step
// works on, its Wrap runs the carrier (and TLS) step on it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "adapter/outbound/stream_dial.h"
#include "component/tls/fingerprint.h"
#include "transport/gun/gun.h"
#include "transport/vmess/h2.h"
#include "transport/vmess/websocket.h"

namespace nimbra::outbound {

struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  static void Describe(structure::Fields<WSOptions>& f);
};

struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;
  static void Describe(structure::Fields<HTTP2Options>& f);
};

struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;
  static void Describe(structure::Fields<HTTPOptions>& f);
};

struct GrpcOptions {
  std::string GrpcServiceName;
  std::string GrpcUserAgent;
  int PingInterval = 0;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  static void Describe(structure::Fields<GrpcOptions>& f);
};

// The host of `h2-opts` when the profile gives none.
inline constexpr std::string_view kDefaultH2Host = "www.example.com";

enum class CarrierFor { Vmess, Vless, Trojan };

// What the carrier step reads of an option record.
struct CarrierSettings {
  CarrierFor proto = CarrierFor::Vmess;
  std::string network;
  std::string server;
  int port = 0;
  bool tls = false;         // Trojan: always on
  std::string server_name;  // vmess/vless "servername"; trojan "sni"
  std::vector<std::string> alpn;
  ServerTLSOption tls_keys;  // skip-cert-verify, fingerprint, certificate, private-key
  std::string client_fingerprint;
  RealityOptions reality;
  ECHOptions ech;  // with TLS
  WSOptions ws;
  HTTP2Options h2;
  HTTPOptions http;
  GrpcOptions grpc;
};

template <class Opt>
CarrierSettings CarrierSettingsOf(const Opt& o, CarrierFor proto) {
  CarrierSettings s;
  s.proto = proto;
  s.network = o.Network;
  s.server = o.Server;
  s.port = o.Port;
  if constexpr (requires { o.SNI; }) {
    s.tls = true;
    s.server_name = o.SNI;
  } else {
    s.tls = o.TLS;
    s.server_name = o.ServerName;
  }
  s.alpn = o.ALPN;
  s.tls_keys = {"", o.SkipCertVerify, o.Fingerprint, o.Certificate, o.PrivateKey};
  s.client_fingerprint = o.ClientFingerprint;
  s.reality = o.RealityOpts;
  s.ech = o.ECHOpts;
  s.ws = o.WSOpts;
  if constexpr (requires { o.HTTP2Opts; }) s.h2 = o.HTTP2Opts;
  if constexpr (requires { o.HTTPOpts; }) s.http = o.HTTPOpts;
  s.grpc = o.GrpcOpts;
  return s;
}

class Carrier {
 public:
  // Prepares what the chosen carrier needs (TLS configurations, the gRPC
  // pool); errors are the proxy's construction errors.
  static Result<std::shared_ptr<Carrier>> New(CarrierSettings s);
  ~Carrier();

  // The TCP dial of the adapter (through its dialer); set once the adapter
  // exists, before any Dial.
  void SetServerDial(ServerDial dial) { tcp_ = std::move(dial); }
  // The dial step: a gRPC call on the pool, else a TCP connection.
  Task<Result<net::ConnPtr>> Dial(task::Context ctx);
  // The carrier step on what Dial gave.
  Task<Result<net::ConnPtr>> Wrap(task::Context ctx, net::ConnPtr c);
  // Closes the gRPC pool, if any.
  Result<> Close();

  const std::string& Network() const { return s_.network; }
  // The TLS step's settings (none: in the clear).
  const tls::ConfigPtr& TLSConfig() const { return tls_; }
  // Its ECH settings (none: no ECH).
  const ech::ConfigPtr& ECH() const { return ech_; }

 private:
  explicit Carrier(CarrierSettings s) : s_(std::move(s)) {}
  Task<Result<net::ConnPtr>> TLSStep(task::Context ctx, net::ConnPtr c, const tls::ConfigPtr& cfg);
  Task<Result<net::ConnPtr>> DialGrpcConn(task::Context ctx);
  static Task<Result<net::ConnPtr>> DialGrpcVia(std::weak_ptr<Carrier> weak, task::Context ctx);

  CarrierSettings s_;
  std::string host_;  // host part of the server address
  ServerDial tcp_;
  std::optional<tls::HelloIdentity> fp_;
  ech::ConfigPtr ech_;
  tls::ConfigPtr tls_;       // the TLS step (none: in the clear)
  vmess::WebsocketConfig ws_;
  vmess::H2Config h2_;
  vmess::HTTPConfig http_;
  tls::ConfigPtr grpc_tls_;  // the gRPC connections' TLS (none: h2c)
  std::shared_ptr<gun::Client> grpc_;
};
using CarrierPtr = std::shared_ptr<Carrier>;

}  // namespace nimbra::outbound
