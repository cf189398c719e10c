// What the HTTP/3 tests share.
#pragma once

#include <string>
#include <vector>

#include "common/net/conn.h"

namespace nimbra::http3::testing {

// Everything a connection delivers until its end or an error.
inline Task<std::string> ReadBody(net::Conn& c) {
  std::string out;
  std::vector<std::byte> buf(16384);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

}  // namespace nimbra::http3::testing
