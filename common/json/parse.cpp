/*
 * Parses JSON text through Boost.JSON with one set of options. The Result overload wraps the
 * error-code overload, and both turn the depth error into the same fixed text.
 */
#include "common/json/parse.h"

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>

namespace nimbra::json {

boost::json::parse_options Options(const ReadOptions& opts) {
  boost::json::parse_options po;
  po.max_depth = kMaxDepth;
  po.allow_invalid_utf8 = opts.allow_invalid_utf8;
  return po;
}

boost::json::value Parse(std::string_view text, boost::system::error_code& ec, const ReadOptions& opts) {
  return boost::json::parse(text, ec, boost::json::storage_ptr(), Options(opts));
}

bool TooDeep(const boost::system::error_code& ec) { return ec == boost::json::error::too_deep; }

std::string Message(const boost::system::error_code& ec) {
  if (TooDeep(ec)) return std::string(ErrNestingTooDeep.text);
  return ec.message();
}

Result<boost::json::value> Parse(std::string_view text, const ReadOptions& opts) {
  boost::system::error_code ec;
  boost::json::value v = Parse(text, ec, opts);
  // Tested before the general case, which would also match and lose the distinct error kind.
  if (TooDeep(ec)) return Fail(ErrNestingTooDeep);
  if (ec) return Fail(Error::New("json: " + ec.message()));
  return v;
}

}  // namespace nimbra::json
