// The "dns" proxy: nothing is forwarded; every connection and datagram routed
// to it is answered by the engine's own DNS service through the resolver
// facade (DNS over TCP framing on streams, one answer per query datagram).
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/base.h"

namespace nimbra::outbound {

struct DnsOption {
  BasicOption Basic;
  std::string Name;
  static void Describe(structure::Fields<DnsOption>& f) {
    f.Embed("BasicOption", &DnsOption::Basic);
    f("Name", &DnsOption::Name, R"(proxy:"name")");
  }
};

// Query datagrams above this size are swallowed unanswered; answers are cut
// to it.
inline constexpr size_t kDnsPacketLimit = 2048;

class Dns final : public Base {
 public:
  explicit Dns(const BaseSettings& s) : Base(s) {}

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<>> ResolveUDP(task::Context ctx, constant::Metadata& m) override;
};

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& o);

}  // namespace nimbra::outbound
