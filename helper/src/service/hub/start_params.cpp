/*
 * Decodes a JSON body into the one string it must hold, in a single streamed parse.
 * DecodeStartParams runs the parser over the whole body, and the handler's callbacks track the
 * nesting depth. The value at depth 1 that belongs to "arg", or is element 0 of a top-level array,
 * is collected; values elsewhere are parsed but not kept. The first refusal leaves its text in
 * `problem` and stops the parse, and that text takes precedence over the parser's own message.
 */
#include "helper/src/service/hub/start_params.h"

#include <boost/json/basic_parser_impl.hpp>
#include <optional>

namespace nimbra::helper {

namespace {

namespace json = boost::json;
using boost::system::error_code;

// A streaming handler: decoding the one member needs no value tree, and a
// repeated "arg" must be seen, which building an object would hide.
class StartParamsHandler {
 public:
  // basic_parser reads these four limits from its handler; the largest size_t means no limit
  // beyond the body itself.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::optional<std::string> arg;
  std::string problem;  // our own description; empty for a syntax error

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code& ec) {
    if (depth_ == 0) {
      top_ = Top::kArray;
    } else if (!ValueAtTop("a sequence", ec)) {
      return false;
    }
    // Raised after the check, so a nested container is itself judged at depth 1 while its
    // contents, deeper down, are ignored.
    depth_++;
    return true;
  }
  bool on_array_end(std::size_t n, error_code& ec) {
    depth_--;
    // ["1","2"] has already stored "1" by now and is refused here with length 2; [] is refused
    // with length 0.
    if (depth_ == 0 && n != 1) return Refuse("invalid length " + std::to_string(n) + ", expected struct StartParams with 1 element", ec);
    return true;
  }
  bool on_object_begin(error_code& ec) {
    if (depth_ == 0) {
      top_ = Top::kObject;
    } else if (!ValueAtTop("a map", ec)) {
      return false;
    }
    depth_++;
    return true;
  }
  bool on_object_end(std::size_t, error_code& ec) {
    depth_--;
    if (depth_ == 0 && !arg) return Refuse("missing field `arg`", ec);
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, error_code& ec) {
    // A string with escapes can arrive in several pieces. The first one decides whether to
    // capture, and the later ones follow capture_.
    if (!part_started_) {
      part_started_ = true;
      capture_ = depth_ == 1 && Wanted();
      if (depth_ == 0) return Refuse("invalid type: string, expected struct StartParams", ec);
      if (capture_) text_.clear();
    }
    if (capture_) text_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t n, error_code& ec) {
    if (!on_string_part(s, n, ec)) return false;
    part_started_ = false;
    if (depth_ == 1) {
      if (capture_) {
        // Checked before the store, so {"arg":"1","arg":"2"} fails instead of the second value
        // replacing the first.
        if (arg) return Refuse("duplicate field `arg`", ec);
        arg = std::move(text_);
      }
      index_++;
      want_ = false;
    }
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, error_code&) {
    key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code&) {
    key_.append(s);
    // Keys deeper down leave want_ alone, so {"x":{"arg":"1"}} ends as a missing field.
    if (depth_ == 1) want_ = key_ == "arg";
    key_.clear();
    return true;
  }
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(int64_t v, std::string_view, error_code& ec) { return Scalar("integer `" + std::to_string(v) + "`", ec); }
  bool on_uint64(uint64_t v, std::string_view, error_code& ec) { return Scalar("integer `" + std::to_string(v) + "`", ec); }
  bool on_double(double, std::string_view, error_code& ec) { return Scalar("floating point", ec); }
  bool on_bool(bool b, error_code& ec) { return Scalar(std::string("boolean `") + (b ? "true" : "false") + "`", ec); }
  bool on_null(error_code& ec) { return Scalar("null", ec); }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

 private:
  enum class Top { kNone, kObject, kArray };

  // Whether the value now starting at depth 1 is the member we decode.
  bool Wanted() const { return top_ == Top::kObject ? want_ : index_ == 0; }

  bool Refuse(std::string text, error_code& ec) {
    problem = std::move(text);
    ec = json::error::syntax;  // any error stops the parser; `problem` carries the text
    return false;
  }
  // A non-string value starting at depth 1 (or a nested container).
  bool ValueAtTop(const std::string& kind, error_code& ec) {
    if (depth_ != 1) return true;
    // {"arg":5} gives "invalid type: integer `5`, expected a string". Another member's value is
    // passed over and only counted.
    if (Wanted()) return Refuse("invalid type: " + kind + ", expected a string", ec);
    index_++;
    want_ = false;
    return true;
  }
  bool Scalar(const std::string& kind, error_code& ec) {
    if (depth_ == 0) return Refuse("invalid type: " + kind + ", expected struct StartParams", ec);
    return ValueAtTop(kind, ec);
  }

  Top top_ = Top::kNone;
  int depth_ = 0;
  bool want_ = false;
  size_t index_ = 0;  // elements seen of a top-level array
  bool part_started_ = false, capture_ = false;
  std::string key_, text_;
};

}  // namespace

Result<std::string> DecodeStartParams(std::string_view body) {
  json::basic_parser<StartParamsHandler> p(json::parse_options{});
  error_code ec;
  // The false says no more input will follow, so a truncated body is an error and not a pause.
  size_t used = p.write_some(false, body.data(), body.size(), ec);
  if (!ec && used < body.size()) return Fail(Error::New("trailing characters"));
  if (ec) {
    const std::string& own = p.handler().problem;
    return Fail(Error::New(own.empty() ? ec.message() : own));
  }
  // Without an error `arg` is set: a top-level scalar or string is refused, an object needs the
  // member, and an array needs exactly one element, a string.
  return std::move(*p.handler().arg);
}

}  // namespace nimbra::helper
