// The realm-opts record that a Hysteria2 proxy and a Hysteria2 listener both
// read: reaching a peer through a rendezvous server. One record, so that a key
// added or a default changed holds for both sides.
#pragma once

#include <string>
#include <vector>

#include "common/structure/structure.h"

namespace nimbra::hysteria2::realm {

struct RealmSettings {
  bool Enable = false;
  std::string ServerURL, Token, RealmID;
  std::vector<std::string> STUNServers;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint, Certificate, PrivateKey;
  std::vector<std::string> ALPN;

  // Header-only: the listener's configuration records describe it without
  // linking the protocol's library.
  static void Describe(structure::Fields<RealmSettings>& f) {
    using T = RealmSettings;
    f("Enable", &T::Enable, R"(proxy:"enable,omitempty" inbound:"enable,omitempty" json:"enable,omitempty")");
    f("ServerURL", &T::ServerURL,
      R"(proxy:"server-url,omitempty" inbound:"server-url,omitempty" json:"server-url,omitempty")");
    f("Token", &T::Token, R"(proxy:"token,omitempty" inbound:"token,omitempty" json:"token,omitempty")");
    f("RealmID", &T::RealmID, R"(proxy:"realm-id,omitempty" inbound:"realm-id,omitempty" json:"realm-id,omitempty")");
    f("STUNServers", &T::STUNServers,
      R"(proxy:"stun-servers,omitempty" inbound:"stun-servers,omitempty" json:"stun-servers,omitempty")");
    f("SNI", &T::SNI, R"(proxy:"sni,omitempty" inbound:"sni,omitempty" json:"sni,omitempty")");
    f("SkipCertVerify", &T::SkipCertVerify,
      R"(proxy:"skip-cert-verify,omitempty" inbound:"skip-cert-verify,omitempty" json:"skip-cert-verify,omitempty")");
    f("Fingerprint", &T::Fingerprint,
      R"(proxy:"fingerprint,omitempty" inbound:"fingerprint,omitempty" json:"fingerprint,omitempty")");
    f("Certificate", &T::Certificate,
      R"(proxy:"certificate,omitempty" inbound:"certificate,omitempty" json:"certificate,omitempty")");
    f("PrivateKey", &T::PrivateKey,
      R"(proxy:"private-key,omitempty" inbound:"private-key,omitempty" json:"private-key,omitempty")");
    f("ALPN", &T::ALPN, R"(proxy:"alpn,omitempty" inbound:"alpn,omitempty" json:"alpn,omitempty")");
  }
};

}  // namespace nimbra::hysteria2::realm
