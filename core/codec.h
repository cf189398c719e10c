// The request channel's records: one JSON object per line each way.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/errors/error.h"

namespace nimbra::core {

// A request as the desktop program sends it.
struct Action {
  std::string id;
  std::string method;
  boost::json::value data;
};

// Keys are matched without regard to case and unknown keys are ignored; an
// absent or null "id"/"method" reads as ""; a line holding only null is an
// empty request. Anything else that is not an object of that shape fails.
Result<Action> DecodeAction(std::string_view line);

// The method name of a line, when one can be found; diagnostics name it
// without quoting the line itself.
std::string SniffMethod(std::string_view line);

// A reply (or a push, with id "" and method "message").
struct ActionResult {
  std::string id;
  std::string method;
  boost::json::value data;
  int code = 0;
  // Shared by every copy of one request's reply; pushes have none.
  std::shared_ptr<std::atomic<bool>> sent;

  // True when this answer may go out: no flag, or the flag switched now.
  bool Claim() const;
  // {"id":..,"method":..,"data":..,"code":..} in that order, exact escaping.
  std::string Json() const;
};

}  // namespace nimbra::core
