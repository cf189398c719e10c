// The engine's exact JSON text: the escaping, number and time forms that the
// desktop program and REST clients receive. Boost.JSON stays the parser; this
// package is the writer wherever the bytes on the wire matter.
//
// Strings: '"' and '\\' escaped, \b \f \n \r \t by name, other control bytes as
// \u00xx, '<', '>', '&', U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028,
// \u2029, and every byte of invalid UTF-8 as \ufffd.
// Floats: the shortest text that reads back to the same double, fixed notation
// for magnitudes in [1e-6, 1e21) and exponent notation (1e-7, 1e+21) outside.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class value;
}

namespace nimbra::json {

// Appends the JSON string literal of s (quotes included).
void AppendString(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// The number form of a double; non-finite values have none and give "null".
void AppendDouble(std::string& out, double v);
std::string FormatDouble(double v);

// RFC 3339 in local time: "2006-01-02T15:04:05.123456789+02:00", "Z" for a
// zero offset. With trim the fraction loses its trailing zeros (and the dot
// when nothing is left), as in JSON time values; without, it has nine digits.
std::string FormatTime(std::chrono::system_clock::time_point t, bool trim = true);
// The same text appended to out.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t, bool trim = true);

// A streaming writer that places commas and colons itself.
//   Writer w; w.BeginObject().Key("a").Int(1).Key("b").BeginArray().EndArray().EndObject();
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string buffer) : out_(std::move(buffer)) { out_.clear(); }

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A value that is already JSON text (a nested encoder's output).
  Writer& Raw(std::string_view json);
  // An array of strings, or null for an absent list.
  Writer& Strings(const std::vector<std::string>* list);
  // A time in FormatTime's form.
  Writer& Time(std::chrono::system_clock::time_point t);
  // Room for n more bytes: a large reply grows once instead of doubling.
  void Reserve(size_t n) { out_.reserve(out_.size() + n); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  // Whether the next member needs a comma; the open container is no longer empty.
  bool NeedsComma();
  // An integer in one write, with its comma.
  template <typename Integer>
  Writer& Number(Integer v);
  void Separate();
  std::string out_;
  std::vector<uint8_t> first_;  // one per open container: no member written yet
  bool after_key_ = false;
};

struct EncodeOptions {
  // Go's maps print their keys sorted; records keep their declared order.
  bool sort_keys = false;
  // Two-space indentation with a prefix of nothing (empty: compact).
  std::string indent;
};

// A Boost.JSON value in the exact form above.
std::string Encode(const boost::json::value& v, const EncodeOptions& opts = {});

}  // namespace nimbra::json
