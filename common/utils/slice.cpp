/*
 * Turns a JSON string or array into a list of texts, converting array elements one by one.
 * Elements of every kind are accepted, so only the outer value's kind can cause a failure.
 */
#include "common/utils/slice.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace nimbra::utils {

namespace {

std::string DefaultText(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return std::string(v.get_string());
    case boost::json::kind::int64: return fmt::format("{}", v.get_int64());
    case boost::json::kind::uint64: return fmt::format("{}", v.get_uint64());
    case boost::json::kind::double_: return fmt::format("{}", v.get_double());
    case boost::json::kind::bool_: return v.get_bool() ? "true" : "false";
    case boost::json::kind::null: return "<nil>";
    // Nested arrays and objects become their JSON text.
    default: return boost::json::serialize(v);
  }
}

}  // namespace

Result<std::vector<std::string>> ToStringSlice(const boost::json::value& v) {
  // A lone string is wrapped as a list of one, even when empty.
  if (v.is_string()) return std::vector<std::string>{std::string(v.get_string())};
  if (!v.is_array()) return Failf("value format error, must be string or array");
  std::vector<std::string> out;
  for (const auto& e : v.get_array()) out.push_back(DefaultText(e));
  return out;
}

}  // namespace nimbra::utils
