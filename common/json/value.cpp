// Encoding of Boost.JSON values in the engine's exact form.
#include <algorithm>

#include <boost/json/value.hpp>

#include "common/json/json.h"

namespace nimbra::json {

namespace {
// Depth 2 with a two-space indent gives a line break and four spaces.
void Newline(std::string& out, const EncodeOptions& o, int depth) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out += o.indent;
}

// Recurses once per nesting level, so a value's depth is limited by the stack; values from Parse
// stay within kMaxDepth. depth itself only sets the indentation.
void EncodeValue(std::string& out, const boost::json::value& v, const EncodeOptions& o, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    // A whole-valued double prints without a fraction, so 1.0 comes out as 1 and reads back as an
    // integer.
    case boost::json::kind::double_: AppendDouble(out, v.get_double()); return;
    case boost::json::kind::string: AppendString(out, v.get_string()); return;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        if (!o.indent.empty()) Newline(out, o, depth + 1);
        EncodeValue(out, a[i], o, depth + 1);
      }
      // An empty array skips this line break and stays [] even when indenting.
      if (!o.indent.empty() && !a.empty()) Newline(out, o, depth);
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      // Sorting pointers leaves the const value untouched and copies no members; they stay valid
      // because nothing changes v meanwhile.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      // Keys in a Boost.JSON object are unique, so the unstable sort still gives one fixed order.
      if (o.sort_keys)
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        if (!o.indent.empty()) Newline(out, o, depth + 1);
        AppendString(out, kv->key());
        out += ':';
        if (!o.indent.empty()) out += ' ';
        EncodeValue(out, kv->value(), o, depth + 1);
      }
      if (!o.indent.empty() && !members.empty()) Newline(out, o, depth);
      out += '}';
      return;
    }
  }
}
}  // namespace

std::string Encode(const boost::json::value& v, const EncodeOptions& opts) {
  std::string out;
  EncodeValue(out, v, opts, 0);
  return out;
}

}  // namespace nimbra::json
