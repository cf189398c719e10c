// Reading JSON that comes from outside (REST bodies, request-channel lines,
// subscriptions): Boost.JSON with one nesting bound for the whole engine.
//
// Boost's own default refuses anything past 32 levels, which real documents
// can exceed; the readers and decoders walk a value by recursion, so the
// bound stays far below what a stack takes, and a refusal names its cause.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include "common/errors/error.h"

namespace nimbra::json {

inline constexpr size_t kMaxDepth = 1000;
inline const ErrorKind ErrNestingTooDeep{"json: nesting too deep"};

struct ReadOptions {
  bool allow_invalid_utf8 = false;
};

// The parser options every reader of outside input uses.
boost::json::parse_options Options(const ReadOptions& opts = {});

// A whole JSON text. Errors: ErrNestingTooDeep, else "json: <reason>".
Result<boost::json::value> Parse(std::string_view text, const ReadOptions& opts = {});

// The same read for callers that keep the parser's error code; Message()
// gives the text to show for it.
boost::json::value Parse(std::string_view text, boost::system::error_code& ec, const ReadOptions& opts = {});
bool TooDeep(const boost::system::error_code& ec);
std::string Message(const boost::system::error_code& ec);

}  // namespace nimbra::json
