// The "ech-opts" record the TLS-speaking adapters and plug-ins embed, and
// its Parse into the ECH configuration the client TLS step consumes.
#pragma once

#include <string>

#include "common/structure/structure.h"
#include "component/ech/ech.h"

namespace nimbra::outbound {

struct ECHOptions {
  bool Enable = false;
  std::string Config;           // standard base64 with padding
  std::string QueryServerName;  // whose HTTPS record holds the list; empty: the dialled name
  static void Describe(structure::Fields<ECHOptions>& f);
  // Null when "enable" is off (the other keys are then not looked at).
  Result<ech::ConfigPtr> Parse() const;
};

// The TLS configuration of one QUIC dial: a copy of `base` with ECH put on
// it, so that the list fetched for one handshake never lands on the shared
// configuration; `base` itself when there is no ECH.
Task<Result<tls::ConfigPtr>> TlsForDial(tls::ConfigPtr base, ech::ConfigPtr ech, task::Context ctx);

}  // namespace nimbra::outbound
