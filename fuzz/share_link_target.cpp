// The subscription reader: a body of share links (plain, or the whole body
// in base64) of every scheme a line may use, each turned into the proxy
// mapping a profile's proxy list holds.
#include <mutex>

#include "common/convert/converter.h"
#include "fuzz/targets.h"
#include "log/log.h"

namespace nimbra::fuzz {

int ShareLinks(const uint8_t* data, size_t size) {
  static std::once_flag once;
  std::call_once(once, [] { log::SetLevel(log::LogLevel::SILENT); });
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto proxies = convert::ConvertsV2Ray(body);
  if (proxies) {
    Check(!proxies->empty(), "share links: success without a proxy");
    for (const auto& p : *proxies) {
      Check(p.IsMapping(), "share links: a proxy that is not a mapping");
      // The name is the link's fragment and may be empty; the type never is.
      const auto* name = p.Get("name");
      const auto* type = p.Get("type");
      Check(name && name->IsString(), "share links: a proxy without its name");
      Check(type && type->IsString() && !type->AsString().empty(), "share links: a proxy without its type");
    }
  }
  (void)convert::TryDecodeBase64(body);
  return 0;
}

}  // namespace nimbra::fuzz
