/*
 * Picks an option struct and a constructor by the entry's "type" string. Each match goes through
 * Decode, which lays the entry's keys over an option already holding its defaults and then calls
 * the constructor. A decoding error returns before anything is built.
 */
#include "listener/parse.h"

#include "common/structure/structure.h"
#include "listener/inbound/anytls.h"
#include "listener/inbound/hysteria2.h"
#include "listener/inbound/inbounds.h"
#include "listener/inbound/mieru.h"
#include "listener/inbound/protocols.h"
#include "listener/inbound/shadowsocks.h"
#include "listener/inbound/snell.h"
#include "listener/inbound/sudoku.h"
#include "listener/inbound/tuic.h"
#include "listener/inbound/tun.h"

namespace nimbra::listener {
namespace {

using Made = Result<std::shared_ptr<constant::InboundListener>>;

// Opt is deduced from both the option and the constructor, so a mismatched pair does not compile.
// The option comes by value, so presets survive for keys the entry leaves out.
template <class Opt>
Made Decode(const yaml::Node& entry, Opt option, Made (*make)(Opt)) {
  NIMBRA_TRY_VOID(structure::InboundDecoder().Decode(entry, &option));
  return make(std::move(option));
}

// For the types whose UDP is on unless the entry turns it off, as "udp: false" does.
template <class Opt>
Opt WithUDP() {
  Opt o;
  o.UDP = true;
  return o;
}

}  // namespace

Made ParseListener(const yaml::Node& entry) {
  // An entry that is no mapping, has no type, or has a type that is no string (type: 1) gives the
  // same error.
  const yaml::Node* type = entry.IsMapping() ? entry.Get("type") : nullptr;
  if (!type || !type->IsString()) return Fail(ErrMissingType);
  const std::string& t = type->AsString();
  if (t == "http") return Decode(entry, inbound::HTTPOption{}, &inbound::NewHTTP);
  if (t == "socks") return Decode(entry, WithUDP<inbound::SocksOption>(), &inbound::NewSocks);
  if (t == "mixed") return Decode(entry, WithUDP<inbound::MixedOption>(), &inbound::NewMixed);
  if (t == "redir") return Decode(entry, inbound::RedirOption{}, &inbound::NewRedir);
  if (t == "tproxy") return Decode(entry, WithUDP<inbound::TProxyOption>(), &inbound::NewTProxy);
  if (t == "tunnel") return Decode(entry, inbound::TunnelOption{}, &inbound::NewTunnel);
  if (t == "anytls") return Decode(entry, inbound::AnyTLSOption{}, &inbound::NewAnyTLS);
  if (t == "tuic") return Decode(entry, inbound::TuicOption{}, &inbound::NewTuic);
  if (t == "hysteria2") return Decode(entry, inbound::Hysteria2Option{}, &inbound::NewHysteria2);
  if (t == "hysteria2-realm")
    return Decode(entry, inbound::Hysteria2RealmServerOption{}, &inbound::NewHysteria2RealmServer);
  if (t == "trojan") return Decode(entry, inbound::TrojanOption{}, &inbound::NewTrojan);
  if (t == "trusttunnel") return Decode(entry, inbound::TrustTunnelOption{}, &inbound::NewTrustTunnel);
  if (t == "vless") return Decode(entry, inbound::VlessOption{}, &inbound::NewVless);
  if (t == "shadowsocks") return Decode(entry, inbound::ShadowSocksOption{}, &inbound::NewShadowSocks);
  if (t == "snell") return Decode(entry, WithUDP<inbound::SnellOption>(), &inbound::NewSnell);
  if (t == "sudoku") return Decode(entry, inbound::SudokuOption{}, &inbound::NewSudoku);
  if (t == "mieru") return Decode(entry, inbound::MieruOption{}, &inbound::NewMieru);
  if (t == "vmess") return Decode(entry, inbound::VmessOption{}, &inbound::NewVmess);
  if (t == "tun") {
    inbound::TunOption o;
    o.tun.DNSHijack = structure::List<std::string>{"0.0.0.0:53"};
    return Decode(entry, std::move(o), &inbound::NewTun);
  }
  // Keeps the kind ErrUnsupportedType, so callers can match on it, while the message names the
  // type: "HTTP" gives "unsupport proxy type: HTTP".
  return Fail(Error(ErrUnsupportedType, fmt::format("unsupport proxy type: {}", t)));
}

}  // namespace nimbra::listener
