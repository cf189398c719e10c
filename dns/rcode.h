// The fixed-rcode client: answers every query at once, without network
// traffic, with one response code.
#pragma once

#include <optional>
#include <string_view>

#include "dns/client.h"

namespace nimbra::dns {

// "success" 0, "format_error" 1, "server_failure" 2, "name_error" 3,
// "not_implemented" 4, "refused" 5; none for any other name.
std::optional<int> RCodeByName(std::string_view name);

// A name outside the table is a programming error (the loader rejects it
// with "unsupported RCode type: %s").
ClientPtr NewRCodeClient(std::string_view name);

// The parallel exchange asks such a client in the caller and stops there.
bool IsRCodeClient(const Client* c);

}  // namespace nimbra::dns
