// The HTTP/2 and HTTP/1.1 disguise carriers (clients only): a proxy stream
// as the body of one long HTTP/2 PUT and of its response, or behind one
// ordinary-looking HTTP/1.1 request and the head of its answer.
//
// StreamH2Conn speaks HTTP/2 with prior knowledge over the stream it is
// given (TLS with ALPN "h2", if any, was done by the caller); the request
// opens with the first read or write. StreamHTTPConn sends the first write
// as the body of its request and skips the answer's head (bounded) before
// the first read; everything after that is the raw stream.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/net/conn.h"
#include "common/task/context.h"

namespace nimbra::vmess {

struct H2Config {
  std::vector<std::string> Hosts;  // authorities to choose from; never empty
  std::string Path;
};

// The HTTP/2 session starts now (preface and SETTINGS); the session owns
// conn from then on and closes it with the carrier.
Task<Result<net::ConnPtr>> StreamH2Conn(task::Context ctx, net::ConnPtr conn, H2Config cfg);

struct HTTPConfig {
  std::string Method;              // empty: "GET"
  std::string Host;                // Host unless Headers has one
  std::vector<std::string> Path;   // one per request; empty: "/"
  // One value of each list per request; a "Host" entry gives the host.
  std::vector<std::pair<std::string, std::vector<std::string>>> Headers;
};

// The answer's head may be this long before the carrier gives up.
inline constexpr size_t kHTTPAnswerHeadLimit = 64 * 1024;

net::ConnPtr StreamHTTPConn(net::ConnPtr conn, HTTPConfig cfg);

}  // namespace nimbra::vmess
