// Share-link subscriptions: a text of proxy URLs (often wrapped in base64)
// turned into proxy mappings of the form a YAML proxy list has, so the proxy
// parser decodes them like profile entries.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/yaml/node.h"

namespace nimbra::convert {

inline const ErrorKind ErrFormatInvalid{"convert v2ray subscribe error: format invalid"};
inline const ErrorKind ErrInvalidBase64{"invalid base64-encoded string"};

// Proxy mappings in line order. Bad lines are skipped; fails only when no
// line converted (ErrFormatInvalid).
Result<std::vector<yaml::Node>> ConvertsV2Ray(std::string_view body);

// The base64 decoding of ssr links: unpadded alphabets when the length is not
// a multiple of four, padded ones otherwise; standard before URL-safe.
Result<std::string> TryDecodeBase64(std::string_view text);

// A random host name under the domain of a content-delivery service.
std::string RandHost();

// Header names in canonical form mapped to their values (the shape of
// http::Header). Adds a random browser User-Agent when none is set.
using Header = std::map<std::string, std::vector<std::string>>;
void SetUserAgent(Header& header);

// A random entry of the browser user-agent list.
std::string_view RandUserAgent();

}  // namespace nimbra::convert
