/*
 * Checks the disguise keys in a fixed order, so a missing password is reported before an unknown
 * type. Without a type, the password and sizes are ignored.
 */
#include "transport/hysteria2/settings.h"

#include <fmt/format.h>

#include "transport/hysteria2/gecko.h"
#include "transport/hysteria2/salamander.h"

namespace nimbra::hysteria2 {

Result<std::pair<size_t, size_t>> ObfsSettings::CheckObfs() const {
  if (!Obfs.empty()) {
    if (ObfsPassword.empty()) return Fail(ErrMissingObfsPassword);
    if (Obfs != "salamander" && Obfs != "gecko") return Fail(Error::New(fmt::format("unknown obfs type: {}", Obfs)));
    if (ObfsPassword.size() < 4) return Fail(ErrSalamanderKey);
  }
  // Salamander ignores the size keys, even when they are set.
  if (Obfs != "gecko") return std::pair<size_t, size_t>{0, 0};
  return GeckoSizes(ObfsMinPacketSize, ObfsMaxPacketSize);
}

}  // namespace nimbra::hysteria2
