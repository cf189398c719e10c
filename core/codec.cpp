/*
 * Turns a line of JSON text into an Action and an ActionResult back into JSON. DecodeAction parses
 * the line and picks out the members through Find and TextField, reporting the first failure.
 * SniffMethod parses the line afresh and gives up quietly with an empty string, so it can be used
 * on lines DecodeAction refused. Claim settles which copy of a reply goes out.
 */
#include "core/codec.h"

#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>

#include "common/json/json.h"
#include "common/json/parse.h"

namespace nimbra::core {

namespace {
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for a negative char other than EOF, which a byte
  // of a UTF-8 key may be.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The value of key in obj: an exact match first, then one without regard to case.
const boost::json::value* Find(const boost::json::object& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  for (const auto& kv : obj)
    if (IEquals(kv.key(), key)) return &kv.value();
  return nullptr;
}

Result<std::string> TextField(const boost::json::object& obj, std::string_view key) {
  const auto* v = Find(obj, key);
  if (!v || v->is_null()) return std::string();
  // Null was handled above, so "object" is the one kind left at the end of the chain. {"id":3}
  // gives "json: cannot unmarshal number into Go struct field Action.id of type string".
  if (!v->is_string()) return Failf("json: cannot unmarshal {} into Go struct field Action.{} of type string",
                                    v->is_number() ? "number" : v->is_bool() ? "bool" : v->is_array() ? "array" : "object",
                                    key);
  return std::string(v->as_string());
}
}  // namespace

Result<Action> DecodeAction(std::string_view line) {
  boost::system::error_code ec;
  boost::json::value v = json::Parse(line, ec);
  if (ec) {
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return Failf("unexpected end of JSON input");
    return Fail(Error::New(json::Message(ec)));
  }
  Action a;
  if (v.is_null()) return a;
  if (!v.is_object()) return Failf("json: cannot unmarshal non-object into Go value of type Action");
  const auto& obj = v.as_object();
  NIMBRA_TRY(a.id, TextField(obj, "id"));
  NIMBRA_TRY(a.method, TextField(obj, "method"));
  if (const auto* d = Find(obj, "data")) a.data = *d;
  return a;
}

std::string SniffMethod(std::string_view line) {
  boost::system::error_code ec;
  boost::json::value v = json::Parse(line, ec);
  if (ec || !v.is_object()) return {};
  if (const auto* m = Find(v.as_object(), "method"); m && m->is_string()) return std::string(m->as_string());
  return {};
}

bool ActionResult::Claim() const {
  if (!sent) return true;
  bool expected = false;
  // When copies race, the exchange from false to true succeeds for one caller; the others find
  // true and get false back.
  return sent->compare_exchange_strong(expected, true);
}

std::string ActionResult::Json() const {
  json::Writer w;
  w.BeginObject();
  w.Key("id").String(id);
  w.Key("method").String(method);
  w.Key("data").Raw(json::Encode(data));
  w.Key("code").Int(code);
  w.EndObject();
  return w.Take();
}

}  // namespace nimbra::core
