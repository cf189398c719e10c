// The vless proxy type: TCP with or without TLS to the server, the VLESS
// encryption layer when "encryption" is set, then the VLESS request with
// the first write and the response before the first read.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/carrier.h"
#include "adapter/outbound/ech.h"
#include "transport/vless/encryption/encryption.h"
#include "transport/vless/vision/vision.h"
#include "transport/vless/vless.h"
#include "transport/xhttp/client.h"

namespace nimbra::outbound {

inline const ErrorKind ErrVlessNotBuilt{"not available for vless in this build"};

// "reuse-settings" of "xhttp-opts": connection reuse limits (ranges as
// text) and the HTTP/2 keep-alive period of the transports.
struct XHTTPReuseSettings {
  std::string MaxConcurrency, MaxConnections, CMaxReuseTimes, HMaxRequestTimes, HMaxReusableSecs;
  int HKeepAlivePeriod = 0;
  static void Describe(structure::Fields<XHTTPReuseSettings>& f);
};

// "download-settings": the download leg's own server, TLS and request
// settings; an absent key takes the main value.
struct XHTTPDownloadSettings {
  std::optional<std::string> Path, Host;
  std::optional<std::map<std::string, std::string>> Headers;
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<std::string> Server;
  std::optional<int> Port;
  std::optional<bool> TLS;
  std::optional<std::vector<std::string>> ALPN;
  std::optional<ECHOptions> ECHOpts;
  std::optional<RealityOptions> RealityOpts;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Fingerprint, Certificate, PrivateKey, ServerName, ClientFingerprint;
  static void Describe(structure::Fields<XHTTPDownloadSettings>& f);
};

// "xhttp-opts": the split-HTTP carrier's settings (network "xhttp").
struct XHTTPOptions {
  std::string Path, Host, Mode;
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey, XPaddingHeader, XPaddingPlacement, XPaddingMethod, UplinkHTTPMethod;
  std::string SessionPlacement, SessionKey, SeqPlacement, SeqKey, UplinkDataPlacement, UplinkDataKey, UplinkChunkSize;
  std::string ScMaxEachPostBytes, ScMinPostsIntervalMs;
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<XHTTPDownloadSettings> DownloadSettings;
  static void Describe(structure::Fields<XHTTPOptions>& f);
};

struct VlessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  std::string Network;
  std::string ServerName;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  RealityOptions RealityOpts;
  WSOptions WSOpts;
  HTTP2Options HTTP2Opts;
  HTTPOptions HTTPOpts;
  GrpcOptions GrpcOpts;
  XHTTPOptions XHTTPOpts;
  ECHOptions ECHOpts;
  static void Describe(structure::Fields<VlessOption>& f);
};

class Vless final : public Base {
 public:
  Vless(const BaseSettings& s, VlessOption o, CarrierPtr carrier);

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  // The carrier step (TLS when "tls" is on), then the VLESS stream for m.
  Task<Result<net::ConnPtr>> StreamConnContext(task::Context ctx, net::ConnPtr c, const constant::Metadata& m);
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<> Close() override {
    if (xhttp_) xhttp_->Close();
    return carrier_->Close();
  }

  // The "encryption" client, shared by every connection (none when off).
  std::shared_ptr<vless::encryption::ClientInstance> encryption_;

 private:
  VlessOption option_;
  utils::UUID id_;
  std::string addons_;
  CarrierPtr carrier_;
  // network "xhttp": the split-HTTP client shared by every connection.
  xhttp::ClientPtr xhttp_;
  // A VLESS stream to the server through the carrier (or split HTTP).
  Task<Result<net::ConnPtr>> OpenStream(task::Context ctx, const constant::Metadata& m);
  Task<Result<net::ConnPtr>> VlessStream(task::Context ctx, net::ConnPtr c, const constant::Metadata& m);
  // One HTTP transport maker of a split-HTTP leg: TCP to addr (the
  // server's own address: empty) with the leg's TLS step, HTTP/1.1 or
  // HTTP/2 by its ALPN list, or QUIC with those TLS settings for "h3".
  xhttp::TransportMaker XHTTPMaker(std::string addr, CarrierPtr tls, std::vector<std::string> alpn,
                                   std::chrono::seconds keepalive);
  Task<Result<quic::ConnectionPtr>> DialXHTTPQuic(task::Context ctx, std::string addr, CarrierPtr tls,
                                                  quic::TransportConfig tc);
  std::vector<CarrierPtr> xhttp_legs_;
  friend Result<std::shared_ptr<Vless>> NewVless(VlessOption o);
};

Result<std::shared_ptr<Vless>> NewVless(VlessOption o);

}  // namespace nimbra::outbound
