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
namespace {

// The tree keeps a number's text and the value reader its double, so a
// double can come back as another one (an exponent past the double's
// range, "0e7347"): only trees of other kinds must map back exactly.
bool HasDouble(const boost::json::value& v) {
  if (v.is_double()) return true;
  if (const auto* a = v.if_array())
    for (const auto& e : *a)
      if (HasDouble(e)) return true;
  if (const auto* o = v.if_object())
    for (const auto& kv : *o)
      if (HasDouble(kv.value())) return true;
  return false;
}

}  // namespace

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
  if (!HasDouble(*v)) Check(yaml::ToJson(*node) == *v, "json: the tree does not map back to the value");
  return 0;
}

}  // namespace nimbra::fuzz
