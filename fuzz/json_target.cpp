// JSON from outside: the shared reader, the bridge into the generic tree and
// back, and the engine's writer. The bridge keeps every kind, so the tree
// maps back to the very value; the written text must read again (numbers
// too large for a double become null there, so only the reading is checked).
#include <string_view>

#include <boost/json/value.hpp>

#include "common/json/json.h"
#include "common/json/parse.h"
#include "common/yaml/node.h"
#include "fuzz/targets.h"

namespace nimbra::fuzz {

int JsonReaders(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::Parse(text);
  auto node = yaml::ParseJson(text);
  Check(v.has_value() == node.has_value(), "json: the tree reader and the value reader disagree");
  if (!v) return 0;
  std::string written = json::Encode(*v);
  auto again = json::Parse(written);
  Check(again.has_value(), "json: written text does not read back");
  Check(yaml::ToJson(*node) == *v, "json: the tree does not map back to the value");
  return 0;
}

}  // namespace nimbra::fuzz
