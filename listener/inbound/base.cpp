/*
 * Implements the parts named inbounds share: checking the base keys, rendering listen addresses,
 * choosing an authentication store and joining close errors.
 */
#include "listener/inbound/base.h"

#include "common/json/json.h"
#include "common/yaml/node.h"
#include "component/auth/auth.h"

#include <boost/json/value.hpp>

namespace nimbra::inbound {

Additions BaseOption::GetAdditions() const {
  return {WithInName(NameStr), WithSpecialRules(SpecialRules), WithSpecialProxy(SpecialProxy)};
}

socks::AuthStorePtr GetAuthStore(const AuthUsers& users) {
  // Presence is tested first, because an absent list and an empty one lead to different stores.
  if (!users.Present()) return socks::DefaultAuthStore();
  if (users.empty()) return socks::NoAuthStore();
  std::vector<auth::AuthUser> list;
  list.reserve(users.size());
  for (const auto& u : users) list.push_back({u.Username, u.Password});
  auto store = std::make_shared<auth::AuthStore>();
  store->SetAuthenticator(auth::NewAuthenticator(list));
  return store;
}

std::string NodeText(const structure::Node& n) { return json::Encode(yaml::ToJson(n)); }

Result<Base> Base::New(BaseOption& option) {
  // Written through the reference, so the caller's option changes too. An entry without "listen"
  // then compares equal to one that spells out 0.0.0.0.
  if (option.Listen.empty()) option.Listen = "0.0.0.0";
  NIMBRA_TRY(auto ip, net::ParseIP(option.Listen));
  NIMBRA_TRY(auto ports, utils::NewUnsignedRanges<uint16_t>(option.Port));
  Base b;
  b.option_ = option;
  b.name_ = option.NameStr;
  b.special_rules_ = option.SpecialRules;
  b.listen_ = ip;
  b.ports_ = std::move(ports);
  return b;
}

std::vector<std::string> Base::Addresses() const {
  std::string host = listen_.to_string();
  // An IPv6 literal needs brackets to keep its colons apart from the port: ::1 with port 80 gives
  // [::1]:80.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::vector<std::string> out;
  // Port 0 leaves the choice to the system, so the bound port is known only after listening.
  if (ports_.Empty()) {
    out.push_back(host + ":0");
    return out;
  }
  ports_.Range([&](uint16_t p) {
    out.push_back(host + ":" + std::to_string(p));
    return true;
  });
  return out;
}

std::string Base::RawAddress() const {
  std::string out;
  for (const auto& a : Addresses()) out += (out.empty() ? "" : ",") + a;
  return out;
}

Result<> JoinCloseErrors(std::vector<Error> errs) {
  if (errs.empty()) return Ok();
  return Fail(Error::Join(errs));
}

}  // namespace nimbra::inbound
