// What every named inbound shares: the base keys ("name", "listen", "port",
// "rule", "proxy"), the base record with its address rendering, option
// comparison by JSON text, the three additions that tag each connection,
// the "users" list as an authentication store, and the sub-records several
// types carry ("reality-config", "mux-option").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/metadata.h"
#include "common/net/addr.h"
#include "common/structure/structure.h"
#include "common/utils/ranges.h"
#include "constant/tunnel.h"
#include "listener/config/config.h"
#include "listener/socks/listener.h"

namespace nimbra::inbound {

struct BaseOption {
  std::string NameStr;
  std::string Listen;  // an IP literal; empty becomes "0.0.0.0"
  std::string Port;    // "7890", "7890-7892", "80,443" ...
  std::string SpecialRules;
  std::string SpecialProxy;

  static void Describe(structure::Fields<BaseOption>& f) {
    f("NameStr", &BaseOption::NameStr, R"(inbound:"name")");
    f("Listen", &BaseOption::Listen, R"(inbound:"listen,omitempty")");
    f("Port", &BaseOption::Port, R"(inbound:"port,omitempty")");
    f("SpecialRules", &BaseOption::SpecialRules, R"(inbound:"rule,omitempty")");
    f("SpecialProxy", &BaseOption::SpecialProxy, R"(inbound:"proxy,omitempty")");
  }
  // In-name, special rules, special proxy, in this order.
  Additions GetAdditions() const;
};

struct AuthUser {
  std::string Username;
  std::string Password;
  static void Describe(structure::Fields<AuthUser>& f) {
    f("Username", &AuthUser::Username, R"(inbound:"username")");
    f("Password", &AuthUser::Password, R"(inbound:"password")");
  }
};
// Absent and present-but-empty differ.
using AuthUsers = structure::List<AuthUser>;

// Absent: the default store; present and empty: the no-auth store; else a
// new store of these users (a repeated name keeps its last password).
socks::AuthStorePtr GetAuthStore(const AuthUsers& users);

struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
  static void Describe(structure::Fields<RealityLimitFallback>& f) {
    f("AfterBytes", &RealityLimitFallback::AfterBytes, R"(inbound:"after-bytes,omitempty" json:"after-bytes")");
    f("BytesPerSec", &RealityLimitFallback::BytesPerSec, R"(inbound:"bytes-per-sec,omitempty" json:"bytes-per-sec")");
    f("BurstBytesPerSec", &RealityLimitFallback::BurstBytesPerSec,
      R"(inbound:"burst-bytes-per-sec,omitempty" json:"burst-bytes-per-sec")");
  }
};

struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
  static void Describe(structure::Fields<RealityConfig>& f) {
    f("Dest", &RealityConfig::Dest, R"(inbound:"dest")");
    f("PrivateKey", &RealityConfig::PrivateKey, R"(inbound:"private-key")");
    f("ShortID", &RealityConfig::ShortID, R"(inbound:"short-id")");
    f("ServerNames", &RealityConfig::ServerNames, R"(inbound:"server-names")");
    f("MaxTimeDifference", &RealityConfig::MaxTimeDifference, R"(inbound:"max-time-difference,omitempty")");
    f("Proxy", &RealityConfig::Proxy, R"(inbound:"proxy,omitempty")");
    f("LimitFallbackUpload", &RealityConfig::LimitFallbackUpload, R"(inbound:"limit-fallback-upload,omitempty")");
    f("LimitFallbackDownload", &RealityConfig::LimitFallbackDownload,
      R"(inbound:"limit-fallback-download,omitempty")");
  }
};

struct BrutalOptions {
  bool Enabled = false;
  std::string Up;
  std::string Down;
  static void Describe(structure::Fields<BrutalOptions>& f) {
    f("Enabled", &BrutalOptions::Enabled, R"(inbound:"enabled,omitempty")");
    f("Up", &BrutalOptions::Up, R"(inbound:"up,omitempty")");
    f("Down", &BrutalOptions::Down, R"(inbound:"down,omitempty")");
  }
};

struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
  static void Describe(structure::Fields<MuxOption>& f) {
    f("Padding", &MuxOption::Padding, R"(inbound:"padding,omitempty")");
    f("Brutal", &MuxOption::Brutal, R"(inbound:"brutal,omitempty")");
  }
  // The record the protocol servers hand to the bridge.
  listener::config::MuxOption ToServer() const { return {Padding, {Brutal.Enabled, Brutal.Up, Brutal.Down}}; }
};

// The JSON text an option record is compared by: every field under its own
// name, empty values written, table keys sorted.
template <class T>
std::string OptionText(const T& record);
std::string NodeText(const structure::Node& n);
template <class T>
std::string OptionText(const T& record) {
  return NodeText(structure::Encode(record, "-compare-"));
}

// The common part of an option record as the manager sees it: its name and
// comparison (records of different types never compare equal).
template <class T>
class OptionConfig final : public constant::InboundConfig {
 public:
  explicit OptionConfig(T option) : option_(std::move(option)) {}
  const T& Option() const { return option_; }
  const std::string& Name() const override { return option_.base.NameStr; }
  bool Equal(const constant::InboundConfig& other) const override {
    auto* o = dynamic_cast<const OptionConfig<T>*>(&other);
    return o && OptionText(option_) == OptionText(o->option_);
  }

 private:
  T option_;
};

class Base {
 public:
  // Writes "0.0.0.0" into an empty "listen" of the option itself.
  static Result<Base> New(BaseOption& option);

  const std::string& Name() const { return name_; }
  // One "host:port" per port, joined with ","; "host:0" without ports.
  std::string RawAddress() const;
  std::vector<std::string> Addresses() const;
  Additions GetAdditions() const { return option_.GetAdditions(); }
  const utils::IntRanges<uint16_t>& Ports() const { return ports_; }

 private:
  BaseOption option_;
  std::string name_;
  std::string special_rules_;
  net::IP listen_;
  utils::IntRanges<uint16_t> ports_;
};

// The failures of closing several servers, one line each; success when none.
Result<> JoinCloseErrors(std::vector<Error> errs);

// A named inbound served by one multi-address listener that its Listen opens
// (the protocol servers); Address lists the addresses actually bound.
// "a,b,c" of a listener's addresses, appended piece by piece: a sum of
// temporaries is what g++ 12 at -O3 reads as an unbounded copy.
template <class List>
void AppendAddressList(std::string& out, const List& addrs) {
  for (const auto& a : addrs) {
    if (!out.empty()) out += ',';
    out += a.String();
  }
}

template <class Opt>
class MultiAddrInbound : public constant::InboundListener {
 public:
  MultiAddrInbound(Base base, Opt o)
      : base_(std::move(base)), config_(std::make_shared<OptionConfig<Opt>>(std::move(o))) {}
  const std::string& Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  constant::InboundConfigPtr Config() const override { return config_; }
  std::string Address() const override {
    std::string out;
    if (l_) AppendAddressList(out, l_->AddrList());
    return out;
  }
  Result<> Close() override {
    if (!l_) return Ok();
    auto r = l_->Close();
    l_.reset();
    return r;
  }

 protected:
  const Opt& Option() const { return config_->Option(); }
  Base base_;
  std::shared_ptr<OptionConfig<Opt>> config_;
  std::shared_ptr<constant::MultiAddrListener> l_;
};

}  // namespace nimbra::inbound
