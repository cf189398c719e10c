// A profile through the YAML decoder and the parse pipeline with the routing
// builders installed (rules, sub-rules, hosts, DNS, TUN, sniffer); proxies
// and listeners need dialers and sockets and stay out.
#include <mutex>

#include "config/builders.h"
#include "config/config.h"
#include "config/raw.h"
#include "fuzz/targets.h"
#include "log/log.h"

namespace nimbra::fuzz {

int ConfigYaml(const uint8_t* data, size_t size) {
  static std::once_flag once;
  std::call_once(once, [] {
    log::SetLevel(log::LogLevel::SILENT);
    config::SectionBuilders b;
    config::AddRoutingSectionBuilders(b, {});
    config::SetSectionBuilders(std::move(b));
    config::SetIPv6Probe([] { return true; });
  });
  if (size > 64 * 1024) return 0;
  std::string_view profile(reinterpret_cast<const char*>(data), size);
  auto raw = config::UnmarshalRawConfig(profile);
  if (!raw) return 0;
  (void)config::ParseRawConfig(*raw);
  return 0;
}

}  // namespace nimbra::fuzz
