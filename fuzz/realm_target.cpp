// The rendezvous server's request bodies from peers: the first byte picks
// the route, the rest is the body. What is accepted keeps the routes'
// promises; what is refused says why.
#include <string>

#include "common/net/addr.h"
#include "fuzz/targets.h"
#include "listener/hysteria2_realm/realm.h"

namespace nimbra::fuzz {

int RealmBodies(const uint8_t* data, size_t size) {
  using namespace realmserver;
  if (size == 0) return 0;
  auto kind = static_cast<BodyKind>(data[0] % 4);
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto r = ParseBody(kind, body);
  if (auto* why = std::get_if<std::string>(&r)) {
    Check(!why->empty(), "realm: a refusal without a message");
    return 0;
  }
  const auto& b = std::get<Body>(r);
  Check(body.size() <= kMaxBody, "realm: a body above the limit accepted");
  if (b.has_addresses || kind != BodyKind::kHeartbeat) {
    Check(!b.addresses.empty() && b.addresses.size() <= kMaxAddresses, "realm: address count out of range");
    for (const auto& a : b.addresses) Check(net::AddrPort::Parse(a).has_value(), "realm: an address that is none");
  }
  if (kind == BodyKind::kConnect) Check(b.nonce.size() == 32 && b.obfs.size() == 64, "realm: connect metadata length");
  return 0;
}

}  // namespace nimbra::fuzz
