/*
 * Turns one proxy mapping into a Proxy by looking up its type string in a table of builders.
 * ParseProxy checks the type, applies the caller's options to build a prefix of basic settings,
 * and passes decoder, mapping and prefix to the builder it found. The resulting adapter is wrapped
 * for smux when that is enabled, then wrapped for auto close and given to NewProxy. The table is
 * shared by the whole process and guarded by a mutex, and a builder is copied out before it runs,
 * so rows can be replaced while other threads parse.
 */
#include "adapter/parser.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>

#include "adapter/outbound/anytls.h"
#include "adapter/outbound/sudoku.h"
#include "adapter/outbound/direct.h"
#include "adapter/outbound/dns.h"
#include "adapter/outbound/gost_relay.h"
#include "adapter/outbound/http.h"
#include "adapter/outbound/hysteria.h"
#include "adapter/outbound/hysteria2.h"
#include "adapter/outbound/masque.h"
#include "adapter/outbound/mieru.h"
#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/singmux.h"
#include "adapter/outbound/snell.h"
#include "adapter/outbound/socks5.h"
#include "adapter/outbound/ssr.h"
#include "adapter/outbound/ssh.h"
#include "adapter/outbound/trojan.h"
#include "adapter/outbound/tuic.h"
#include "adapter/outbound/trusttunnel.h"
#include "adapter/outbound/vless.h"
#include "adapter/outbound/vmess.h"
#include "adapter/outbound/openvpn.h"
#include "adapter/outbound/tailscale.h"
#include "adapter/outbound/wireguard.h"

namespace nimbra::adapter {

// The lambda copies its captured pointer into the option record instead of moving it out, so the
// same ParseOption can be applied to many ParseProxy calls.
ParseOption WithTunnelForAPI(std::shared_ptr<constant::Tunnel> tunnel) {
  return [t = std::move(tunnel)](ProxyOption& o) { o.TunnelForAPI = t; };
}
ParseOption WithProviderName(std::string name) {
  return [n = std::move(name)](ProxyOption& o) { o.ProviderName = n; };
}

namespace {

// Converts a factory's result for a concrete adapter type into the common pointer type the table
// needs. An error passes through unchanged, so callers can still test its kind.
template <class T>
Result<outbound::ProxyAdapterPtr> Up(Result<std::shared_ptr<T>> r) {
  if (!r) return Fail(r.error());
  return outbound::ProxyAdapterPtr(std::move(*r));
}

// The constructor fills the rows without taking mu, because no other thread can reach the table
// until Rows() has finished building it. The transparent comparator std::less<> lets Find search
// with a string_view without making a std::string.
struct Table {
  std::mutex mu;
  std::map<std::string, ProxyBuilder, std::less<>> rows;
  Table() {
    rows["http"] = MakeProxyBuilder<outbound::HttpOption>(
        [](outbound::HttpOption o) { return Up(outbound::NewHttp(std::move(o))); });
    rows["socks5"] = MakeProxyBuilder<outbound::Socks5Option>(
        [](outbound::Socks5Option o) { return Up(outbound::NewSocks5(std::move(o))); });
    rows["ss"] = MakeProxyBuilder<outbound::ShadowSocksOption>(
        [](outbound::ShadowSocksOption o) { return Up(outbound::NewShadowSocks(std::move(o))); });
    rows["ssr"] = MakeProxyBuilder<outbound::ShadowSocksROption>(
        [](outbound::ShadowSocksROption o) { return Up(outbound::NewShadowSocksR(std::move(o))); });
    rows["snell"] = MakeProxyBuilder<outbound::SnellOption>(
        [](outbound::SnellOption o) { return Up(outbound::NewSnell(std::move(o))); });
    rows["mieru"] = MakeProxyBuilder<outbound::MieruOption>(
        [](outbound::MieruOption o) { return Up(outbound::NewMieru(std::move(o))); });
    rows["ssh"] = MakeProxyBuilder<outbound::SshOption>(
        [](outbound::SshOption o) { return Up(outbound::NewSsh(std::move(o))); });
    rows["gost-relay"] = MakeProxyBuilder<outbound::GostRelayOption>(
        [](outbound::GostRelayOption o) { return Up(outbound::NewGostRelay(std::move(o))); });
    rows["trojan"] = MakeProxyBuilder<outbound::TrojanOption>(
        [](outbound::TrojanOption o) { return Up(outbound::NewTrojan(std::move(o))); });
    rows["trusttunnel"] = MakeProxyBuilder<outbound::TrustTunnelOption>(
        [](outbound::TrustTunnelOption o) { return Up(outbound::NewTrustTunnel(std::move(o))); });
    rows["vless"] = MakeProxyBuilder<outbound::VlessOption>(
        [](outbound::VlessOption o) { return Up(outbound::NewVless(std::move(o))); });
    rows["vmess"] = MakeProxyBuilder<outbound::VmessOption>(
        [](outbound::VmessOption o) { return Up(outbound::NewVmess(std::move(o))); });
    rows["hysteria"] = MakeProxyBuilder<outbound::HysteriaOption>(
        [](outbound::HysteriaOption o) { return Up(outbound::NewHysteria(std::move(o))); });
    rows["hysteria2"] = MakeProxyBuilder<outbound::Hysteria2Option>(
        [](outbound::Hysteria2Option o) { return Up(outbound::NewHysteria2(std::move(o))); });
    rows["anytls"] = MakeProxyBuilder<outbound::AnyTLSOption>(
        [](outbound::AnyTLSOption o) { return Up(outbound::NewAnyTLS(std::move(o))); });
    rows["sudoku"] = MakeProxyBuilder<outbound::SudokuOption>(
        [](outbound::SudokuOption o) -> Result<outbound::ProxyAdapterPtr> {
          // The error kind is tested before r is moved into Up. Errors of other kinds go through
          // Up as they are.
          auto r = outbound::NewSudoku(std::move(o));
          // A missing layer costs only this proxy, as a missing type does.
          if (!r && r.error().Is(outbound::ErrSudokuNotBuilt)) return Fail(r.error().As(ErrProxyTypeNotBuilt));
          return Up(std::move(r));
        });
    rows["tuic"] = MakeProxyBuilder<outbound::TuicOption>(
        [](outbound::TuicOption o) { return Up(outbound::NewTuic(std::move(o))); });
    rows["masque"] = MakeProxyBuilder<outbound::MasqueOption>(
        [](outbound::MasqueOption o) { return Up(outbound::NewMasque(std::move(o))); });
    rows["wireguard"] = MakeProxyBuilder<outbound::WireGuardOption>(
        [](outbound::WireGuardOption o) { return Up(outbound::NewWireGuard(std::move(o))); });
    rows["tailscale"] = MakeProxyBuilder<outbound::TailscaleOption>(
        [](outbound::TailscaleOption o) -> Result<outbound::ProxyAdapterPtr> {
          auto r = outbound::NewTailscale(std::move(o));
          // Same mapping as for sudoku: this one error also gets the kind ErrProxyTypeNotBuilt, so
          // a caller testing for that kind handles both cases alike.
          if (!r && r.error().Is(outbound::ErrTailscaleNoControl)) return Fail(r.error().As(ErrProxyTypeNotBuilt));
          return Up(std::move(r));
        });
    rows["openvpn"] = MakeProxyBuilder<outbound::OpenVPNOption>(
        [](outbound::OpenVPNOption o) { return Up(outbound::NewOpenVPN(std::move(o))); });
    // The direct, dns and reject rows build the Result straight from the factory's return value
    // and do not go through Up.
    rows["direct"] = MakeProxyBuilder<outbound::DirectOption>([](outbound::DirectOption o) {
      return Result<outbound::ProxyAdapterPtr>(outbound::NewDirectWithOption(o));
    });
    rows["dns"] = MakeProxyBuilder<outbound::DnsOption>([](outbound::DnsOption o) {
      return Result<outbound::ProxyAdapterPtr>(outbound::NewDnsWithOption(o));
    });
    rows["reject"] = MakeProxyBuilder<outbound::RejectOption>([](outbound::RejectOption o) {
      return Result<outbound::ProxyAdapterPtr>(outbound::NewRejectWithOption(o));
    });
  }
};

// A function-local static is built on first use, and the language makes that thread-safe. A
// RegisterProxyType call from another file's static initialiser therefore finds the built-in rows
// already present and overrides them, rather than being overwritten later.
Table& Rows() {
  static Table t;
  return t;
}

// Returns a copy of the builder, or an empty function for an unknown type. The copy lets the
// caller run it after the lock is released, so a slow build does not block other lookups and a
// replaced row does not pull the function away from under a running call.
ProxyBuilder Find(std::string_view type) {
  auto& t = Rows();
  std::lock_guard lk(t.mu);
  auto it = t.rows.find(type);
  return it == t.rows.end() ? ProxyBuilder() : it->second;
}

// Every type the dispatcher knows, built here or not (matched exactly).
bool IsDispatcherKind(std::string_view type) {
  // Kept by hand apart from the table's rows. It affects just the error kind reported when no
  // builder is found; a name listed here without a row still cannot be built.
  static constexpr std::string_view kKinds[] = {
      "http",  "socks5",      "ss",    "ssr",    "snell",      "ssh",      "vmess",     "vless",
      "trojan", "anytls",     "trusttunnel", "mieru", "sudoku", "gost-relay", "hysteria", "hysteria2",
      "tuic",  "wireguard",   "masque", "openvpn", "tailscale", "direct",   "dns",       "reject"};
  return std::find(std::begin(kKinds), std::end(kKinds), type) != std::end(kKinds);
}

}  // namespace

void RegisterProxyType(std::string type, ProxyBuilder builder) {
  auto& t = Rows();
  std::lock_guard lk(t.mu);
  t.rows[std::move(type)] = std::move(builder);
}

Result<ProxyPtr> ParseProxy(const structure::Node& mapping, const std::vector<ParseOption>& options) {
  structure::DecoderOption dopt;
  dopt.tag_name = "proxy";
  dopt.weakly_typed = true;
  dopt.key_replacer = structure::DashKeyReplacer;
  auto decoder = structure::NewDecoder(dopt);

  const auto* type = mapping.Get("type");
  // A type that is present but not a string, such as a number, is reported as missing too; the
  // decoder's weak typing does not apply to this lookup.
  if (!type || !type->IsString()) return Fail(ErrMissingType);

  ProxyOption po;
  // Options run in the order given, so when two set the same field the later one wins.
  for (const auto& o : options) o(po);
  outbound::BasicOption prefix;
  prefix.DialerForAPI = po.DialerForAPI;
  prefix.TunnelForAPI = po.TunnelForAPI;
  prefix.ProviderName = po.ProviderName;

  auto builder = Find(type->AsString());
  if (!builder) {
    auto e = Error(ErrUnsupportedProxyType).WithText("unsupport proxy type: " + type->AsString());
    // A known kind without a builder carries both error kinds, while a misspelling such as "vmes"
    // carries just ErrUnsupportedProxyType.
    if (IsDispatcherKind(type->AsString())) e = e.As(ErrProxyTypeNotBuilt);
    return Fail(e);
  }
  // From here on an adapter exists, so the error returns below close it first.
  NIMBRA_TRY(auto adapter, builder(decoder, mapping, prefix));

  // An smux value that is not a mapping is ignored. A mapping that fails to decode fails the whole
  // proxy, while one that decodes with Enabled false leaves the adapter unwrapped.
  if (const auto* smux = mapping.Get("smux"); smux && smux->IsMapping()) {
    outbound::SingMuxOption mo;
    auto d = decoder.Decode(*smux, &mo);
    if (d && mo.Enabled) {
      // The adapter is passed without std::move, so this function still holds it and can close it
      // if wrapping fails.
      auto wrapped = outbound::NewSingMux(mo, adapter);
      if (!wrapped) {
        // The adapter is built and owns resources: close it rather than drop it.
        (void)adapter->Close();
        return Fail(wrapped.error());
      }
      adapter = std::move(*wrapped);
    } else if (!d) {
      (void)adapter->Close();
      return Fail(d.error());
    }
  }
  // Applied last so that it encloses the smux wrapper when there is one. The local adapter pointer
  // is moved from here and must not be used afterwards.
  auto auto_close = std::make_shared<outbound::AutoCloseProxyAdapter>(std::move(adapter));
  return NewProxy(std::move(auto_close));
}

}  // namespace nimbra::adapter
