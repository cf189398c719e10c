// Turns one entry of the profile's "listeners" list into a named inbound,
// built but not yet listening.
#pragma once

#include <memory>

#include "common/yaml/node.h"
#include "constant/tunnel.h"

namespace nimbra::listener {

inline const ErrorKind ErrMissingType{"missing type"};
inline const ErrorKind ErrUnsupportedType{"unsupport proxy type"};

// `entry` is the entry's mapping. Types are matched exactly ("http", not
// "HTTP"); every type's defaults are in place before its keys are read.
Result<std::shared_ptr<constant::InboundListener>> ParseListener(const yaml::Node& entry);

}  // namespace nimbra::listener
