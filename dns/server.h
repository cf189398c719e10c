// The local DNS server: the Service that answers DNS messages through the
// handler chain (also used for hijacked DNS through the resolver facade), and
// the UDP and TCP listeners on the DNS section's "listen" address.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "component/resolver/resolver.h"
#include "dns/middleware.h"

namespace nimbra::dns {

inline const ErrorKind ErrServeNoQuestion{"at least one question is required"};

class Service final : public resolver::Service {
 public:
  explicit Service(HandlerPtr handler) : handler_(std::move(handler)) {}
  Task<Result<msg::Msg>> ServeMsg(task::Context ctx, const msg::Msg& m) override;
  // As ServeMsg, also returning the label of the stage that answered.
  Task<Result<msg::Msg>> ServeMsgWithContext(DNSContextPtr ctx, const msg::Msg& m);

 private:
  HandlerPtr handler_;
};
using ServicePtr = std::shared_ptr<Service>;

inline ServicePtr NewService(resolver::ResolverPtr r, const ResolverEnhancerPtr& e) {
  return std::make_shared<Service>(newHandler(std::move(r), e));
}

// Answers one request the way the listeners do: the service's answer packed
// with name compression, or a SERVFAIL reply carrying the request's id and
// question when the service fails. Empty when even that cannot be packed.
Task<msg::Bytes> ServeDNS(std::shared_ptr<resolver::Service> service, const msg::Msg& request);

// Same address and a service: only the service is replaced, the sockets stay.
// Otherwise the old listeners are closed first; an empty address, a port of
// "0" or none, or no service runs no server.
void ReCreateServer(std::string_view addr, std::shared_ptr<resolver::Service> service);

// The bound addresses of the current listeners ("" when none), for tests and
// the start-up report.
std::string CurrentUDPAddress();
std::string CurrentTCPAddress();

}  // namespace nimbra::dns
