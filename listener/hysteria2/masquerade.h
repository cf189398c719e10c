// What a Hysteria 2 server shows to every HTTP/3 request that is not a
// valid login: a folder served as a static site ("file" URLs) or another
// site reverse-proxied ("http" and "https" URLs, reached through the
// tunnel). A prober with a wrong password sees the same answers as any
// visitor.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "constant/tunnel.h"
#include "transport/http3/http3.h"

namespace nimbra::hysteria2server {

// Request bodies the reverse proxy forwards at most; a longer one gets 413.
inline constexpr size_t kMaxMasqueradeBody = 1 << 20;

// The handler a masquerade URL names. Errors: "parse masquerade URL: ..."
// and "unknown masquerade URL scheme: <scheme>".
Result<http3::Session::Handler> NewMasquerade(std::string_view url, constant::Tunnel* tunnel);

// GET and HEAD of the files under `root`; a folder serves its index.html.
// Nothing outside root is reachable, through ".." or a symbolic link.
http3::Session::Handler FileServer(std::string root);

}  // namespace nimbra::hysteria2server
