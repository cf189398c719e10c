// Conversion of a configuration value into a list of texts.
#pragma once

#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/errors/error.h"

namespace nimbra::utils {

// An array gives each element in its default text form (numbers in decimal,
// texts unchanged); a text gives a one-element list; any other value (null
// included) fails with "value format error, must be string or array".
Result<std::vector<std::string>> ToStringSlice(const boost::json::value& v);

}  // namespace nimbra::utils
