/*
 * Turns the option records of the Trojan, TrustTunnel, VLESS and VMess inbounds into server
 * records and runs each through one shared wrapper. The Describe functions bind configuration keys
 * to members; the constructors check the base options, copy the decoded values into a server
 * record and open nothing. ProtocolInbound keeps both the option, which Config returns, and the
 * record, from which Listen starts a single server for all addresses. Address asks that server, so
 * it has text to give only between Listen and Close.
 */
#include "listener/inbound/protocols.h"

#include "listener/trojan/trojan.h"
#include "listener/trusttunnel/trusttunnel.h"
#include "listener/vless/vless.h"
#include "listener/vmess/vmess.h"
#include "log/log.h"

namespace nimbra::inbound {

void TrustTunnelOption::Describe(structure::Fields<TrustTunnelOption>& f) {
  using T = TrustTunnelOption;
  f.Embed("BaseOption", &T::base);
  f("Users", &T::Users, R"(inbound:"users,omitempty")");
  // T is the local alias here, and the macro forms member pointers such as &T::Certificate from
  // it. TrustTunnel has no reality-config or mux-option key, which is why NewTrustTunnel fills its
  // record by hand.
  NIMBRA_TLS_SERVER_FIELDS(T);
  f("Network", &T::Network, R"(inbound:"network,omitempty")");
  f("CongestionController", &T::CongestionController, R"(inbound:"congestion-controller,omitempty")");
  f("CWND", &T::CWND, R"(inbound:"cwnd,omitempty")");
  f("BBRProfile", &T::BBRProfile, R"(inbound:"bbr-profile,omitempty")");
}

void TrojanOption::Describe(structure::Fields<TrojanOption>& f) {
  f.Embed("BaseOption", &TrojanOption::base);
  f("Users", &TrojanOption::Users, R"(inbound:"users")");
  f("WsPath", &TrojanOption::WsPath, R"(inbound:"ws-path,omitempty")");
  f("GrpcServiceName", &TrojanOption::GrpcServiceName, R"(inbound:"grpc-service-name,omitempty")");
  NIMBRA_TLS_SERVER_FIELDS(TrojanOption);
  f("AllowInsecure", &TrojanOption::AllowInsecure, R"(inbound:"allow-insecure,omitempty")");
  f("RealityConfig", &TrojanOption::RealityConfig, R"(inbound:"reality-config,omitempty")");
  f("MuxOption", &TrojanOption::MuxOption, R"(inbound:"mux-option,omitempty")");
  f("SSOption", &TrojanOption::SSOption, R"(inbound:"ss-option,omitempty")");
}

void XHTTPConfig::Describe(structure::Fields<XHTTPConfig>& f) {
  using C = listener::config::XHTTPConfig;
// Builds the member name and the tag from one line per key: the neighbouring string literals join,
// so "path" becomes inbound:"path,omitempty". The key must therefore be a literal. The members
// belong to the base type C, and the cast turns each pointer into one of XHTTPConfig, the type
// that f describes.
#define NIMBRA_XHTTP_KEY(field, key) \
  f(#field, static_cast<decltype(C::field) XHTTPConfig::*>(&C::field), "inbound:\"" key ",omitempty\"")
  // Each first argument is looked up in C as well as turned into text, so a misspelt member fails
  // to compile, while a misspelt key does not.
  NIMBRA_XHTTP_KEY(Path, "path");
  NIMBRA_XHTTP_KEY(Host, "host");
  NIMBRA_XHTTP_KEY(Mode, "mode");
  NIMBRA_XHTTP_KEY(XPaddingBytes, "x-padding-bytes");
  NIMBRA_XHTTP_KEY(XPaddingObfsMode, "x-padding-obfs-mode");
  NIMBRA_XHTTP_KEY(XPaddingKey, "x-padding-key");
  NIMBRA_XHTTP_KEY(XPaddingHeader, "x-padding-header");
  NIMBRA_XHTTP_KEY(XPaddingPlacement, "x-padding-placement");
  NIMBRA_XHTTP_KEY(XPaddingMethod, "x-padding-method");
  NIMBRA_XHTTP_KEY(UplinkHTTPMethod, "uplink-http-method");
  NIMBRA_XHTTP_KEY(SessionPlacement, "session-placement");
  NIMBRA_XHTTP_KEY(SessionKey, "session-key");
  NIMBRA_XHTTP_KEY(SeqPlacement, "seq-placement");
  NIMBRA_XHTTP_KEY(SeqKey, "seq-key");
  NIMBRA_XHTTP_KEY(UplinkDataPlacement, "uplink-data-placement");
  NIMBRA_XHTTP_KEY(UplinkDataKey, "uplink-data-key");
  NIMBRA_XHTTP_KEY(UplinkChunkSize, "uplink-chunk-size");
  NIMBRA_XHTTP_KEY(NoSSEHeader, "no-sse-header");
  NIMBRA_XHTTP_KEY(ScStreamUpServerSecs, "sc-stream-up-server-secs");
  NIMBRA_XHTTP_KEY(ScMaxBufferedPosts, "sc-max-buffered-posts");
  NIMBRA_XHTTP_KEY(ScMaxEachPostBytes, "sc-max-each-post-bytes");
#undef NIMBRA_XHTTP_KEY
}

void VlessOption::Describe(structure::Fields<VlessOption>& f) {
  f.Embed("BaseOption", &VlessOption::base);
  f("Users", &VlessOption::Users, R"(inbound:"users")");
  f("Decryption", &VlessOption::Decryption, R"(inbound:"decryption,omitempty")");
  f("WsPath", &VlessOption::WsPath, R"(inbound:"ws-path,omitempty")");
  // Of the four protocols here, only VLESS has an XHTTP block.
  f("XHTTPConfig", &VlessOption::XHTTPConfig, R"(inbound:"xhttp-config,omitempty")");
  f("GrpcServiceName", &VlessOption::GrpcServiceName, R"(inbound:"grpc-service-name,omitempty")");
  NIMBRA_TLS_SERVER_FIELDS(VlessOption);
  f("AllowInsecure", &VlessOption::AllowInsecure, R"(inbound:"allow-insecure,omitempty")");
  f("RealityConfig", &VlessOption::RealityConfig, R"(inbound:"reality-config,omitempty")");
  f("MuxOption", &VlessOption::MuxOption, R"(inbound:"mux-option,omitempty")");
}

void VmessOption::Describe(structure::Fields<VmessOption>& f) {
  f.Embed("BaseOption", &VmessOption::base);
  f("Users", &VmessOption::Users, R"(inbound:"users")");
  f("WsPath", &VmessOption::WsPath, R"(inbound:"ws-path,omitempty")");
  f("GrpcServiceName", &VmessOption::GrpcServiceName, R"(inbound:"grpc-service-name,omitempty")");
  NIMBRA_TLS_SERVER_FIELDS(VmessOption);
  f("RealityConfig", &VmessOption::RealityConfig, R"(inbound:"reality-config,omitempty")");
  f("MuxOption", &VmessOption::MuxOption, R"(inbound:"mux-option,omitempty")");
}

namespace {

// Converts the inbound's REALITY block to the server's type member by member. A member added to
// both types must be added here too, or the server keeps its default.
listener::config::RealityConfig ToServer(const RealityConfig& r) {
  listener::config::RealityConfig o;
  o.Dest = r.Dest;
  o.PrivateKey = r.PrivateKey;
  o.ShortID = r.ShortID;
  o.ServerNames = r.ServerNames;
  o.MaxTimeDifference = r.MaxTimeDifference;
  o.Proxy = r.Proxy;
  // Filled by position, so the order of threshold, rate and burst must match the declaration of
  // the server's type.
  o.LimitFallbackUpload = {r.LimitFallbackUpload.AfterBytes, r.LimitFallbackUpload.BytesPerSec,
                           r.LimitFallbackUpload.BurstBytesPerSec};
  o.LimitFallbackDownload = {r.LimitFallbackDownload.AfterBytes, r.LimitFallbackDownload.BytesPerSec,
                             r.LimitFallbackDownload.BurstBytesPerSec};
  return o;
}

// What every server record of these types takes from its option record.
template <class Rec, class Opt>
void CopyCommon(Rec& rec, const Opt& o, const Base& base) {
  // The server record has its own switch; a named inbound that gets this far is meant to run, so
  // it is set outright.
  rec.Enable = true;
  // The record takes the address text as configured, all in one string, which lets a single server
  // cover every address of the entry.
  rec.Listen = base.RawAddress();
  CopyTLSServerKeys(rec, o);
  rec.RealityConfig = ToServer(o.RealityConfig);
  // Needs an option type with TLS, REALITY and multiplexer members; the Trojan, VLESS and VMess
  // options have all three.
  rec.MuxOption = o.MuxOption.ToServer();
}

// One protocol server over all the inbound's addresses. Server is the
// listener type of the protocol package, Record its configuration record.
template <class Opt, class Server, class Record>
class ProtocolInbound final : public constant::InboundListener {
 public:
  // The option and the record are separate copies of the settings. The record has to be finished
  // before the option is moved in here, and later changes to one do not reach the other.
  ProtocolInbound(Base base, Opt option, Record record, std::string word)
      : base_(std::move(base)),
        config_(std::make_shared<OptionConfig<Opt>>(std::move(option))),
        record_(std::move(record)),
        word_(std::move(word)) {}

  const std::string& Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  constant::InboundConfigPtr Config() const override { return config_; }
  std::string Address() const override {
    std::string out;
    // No server is held before Listen, after a Close or when the first start failed; the address
    // is then empty.
    if (!server_) return out;
    AppendAddressList(out, server_->AddrList());
    return out;
  }
  Result<> Listen(constant::Tunnel& tunnel) override {
    // Assigns to the member, not to a local variable. On an error the function returns at this
    // line, so the success message is not logged.
    NIMBRA_TRY(server_, Server::New(record_, tunnel, base_.GetAdditions()));
    // Address reads server_, so this has to follow the assignment. The word is part of the format
    // string and must not contain a percent sign.
    log::Infoln(word_ + "[%s] proxy listening at: %s", Name(), Address());
    return Ok();
  }
  Result<> Close() override {
    if (!server_) return Ok();
    // The result is kept so that the server can be released even when closing it fails, and the
    // caller still gets the error. A second Close then finds no server and succeeds.
    auto r = server_->Close();
    server_.reset();
    return r;
  }

 private:
  Base base_;
  std::shared_ptr<OptionConfig<Opt>> config_;
  Record record_;
  std::string word_;
  // Null while nothing is listening; Address and Close test it for that.
  std::shared_ptr<Server> server_;
};

}  // namespace

Result<std::shared_ptr<constant::InboundListener>> NewTrojan(TrojanOption option) {
  NIMBRA_TRY(auto base, Base::New(option.base));
  listener::config::TrojanServer rec;
  // Reads base, so it must come before base is moved into the inbound at the end. The other
  // constructors keep the same order.
  CopyCommon(rec, option, base);
  // Users go into a list in configured order, so repeated names are all passed on, unlike in
  // NewTrustTunnel, where a map keeps one entry per name.
  for (const auto& u : option.Users) rec.Users.push_back({u.Username, u.Password});
  rec.WsPath = option.WsPath;
  rec.GrpcServiceName = option.GrpcServiceName;
  rec.AllowInsecure = option.AllowInsecure;
  rec.TrojanSSOption = {option.SSOption.Enabled, option.SSOption.Method, option.SSOption.Password};
  using Inbound = ProtocolInbound<TrojanOption, trojanserver::Listener, listener::config::TrojanServer>;
  return std::make_shared<Inbound>(std::move(base), std::move(option), std::move(rec), "Trojan");
}

Result<std::shared_ptr<constant::InboundListener>> NewTrustTunnel(TrustTunnelOption option) {
  NIMBRA_TRY(auto base, Base::New(option.base));
  listener::config::TrustTunnelServer rec;
  // These steps stand in for CopyCommon, which would not compile for an option without REALITY and
  // multiplexer members.
  rec.Enable = true;
  rec.Listen = base.RawAddress();
  // A later entry of the same name replaces an earlier one.
  for (const auto& u : option.Users) rec.Users[u.Username] = u.Password;
  CopyTLSServerKeys(rec, option);
  rec.Network = option.Network;
  rec.CongestionController = option.CongestionController;
  rec.CWND = option.CWND;
  rec.BBRProfile = option.BBRProfile;
  using Inbound = ProtocolInbound<TrustTunnelOption, trusttunnelserver::Listener, listener::config::TrustTunnelServer>;
  return std::make_shared<Inbound>(std::move(base), std::move(option), std::move(rec), "TrustTunnel");
}

Result<std::shared_ptr<constant::InboundListener>> NewVless(VlessOption option) {
  NIMBRA_TRY(auto base, Base::New(option.base));
  listener::config::VlessServer rec;
  CopyCommon(rec, option, base);
  // Filled by position: name, UUID, then flow. VMess has the same first two but puts the alter ID
  // third.
  for (const auto& u : option.Users) rec.Users.push_back({u.Username, u.UUID, u.Flow});
  rec.Decryption = option.Decryption;
  rec.WsPath = option.WsPath;
  // Assigned as a whole because the option's block is built on the configuration type, whereas the
  // REALITY block has to go through ToServer.
  rec.XHTTPConfig = option.XHTTPConfig;
  rec.GrpcServiceName = option.GrpcServiceName;
  rec.AllowInsecure = option.AllowInsecure;
  using Inbound = ProtocolInbound<VlessOption, vlessserver::Listener, listener::config::VlessServer>;
  return std::make_shared<Inbound>(std::move(base), std::move(option), std::move(rec), "Vless");
}

}  // namespace nimbra::inbound

namespace nimbra::inbound {

Result<std::shared_ptr<constant::InboundListener>> NewVmess(VmessOption option) {
  NIMBRA_TRY(auto base, Base::New(option.base));
  listener::config::VmessServer rec;
  // Sets the switch, address, TLS, REALITY and multiplexer parts; what follows adds only what is
  // particular to VMess. There is no AllowInsecure to copy, as VmessOption describes no such key.
  CopyCommon(rec, option, base);
  for (const auto& u : option.Users) rec.Users.push_back({u.Username, u.UUID, u.AlterID});
  rec.WsPath = option.WsPath;
  rec.GrpcServiceName = option.GrpcServiceName;
  using Inbound = ProtocolInbound<VmessOption, vmessserver::Listener, listener::config::VmessServer>;
  return std::make_shared<Inbound>(std::move(base), std::move(option), std::move(rec), "Vmess");
}

}  // namespace nimbra::inbound
