// The controller's WebSocket server side: the upgrade handshake and the
// unmasked frame writer the streams use. No frame is ever read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hub/route/http.h"

namespace nimbra::route {

// A WebSocket request as the routes test it: "Upgrade" exactly "websocket".
inline bool IsWebSocket(const Request& r) { return r.Header("Upgrade") == "websocket"; }

// The handshake; on failure its reply has been written (or the connection
// closed) and the error is returned. On success the connection belongs to
// the caller.
Task<Result<net::ConnPtr>> WsUpgrade(const Request& req, ResponseWriter& w);

// The header of one final frame of `len` bytes with `opcode` (2, 4 or 10 bytes).
std::string WsFrameHeader(uint8_t opcode, uint64_t len);
// One frame: header and payload in two writes, each bounded by `timeout`.
Task<Result<>> WsWriteServerMessage(const net::ConnPtr& conn, uint8_t opcode, std::string_view payload,
                                    std::chrono::seconds timeout = std::chrono::seconds(30));
inline Task<Result<>> WsWriteServerText(const net::ConnPtr& conn, std::string_view payload) {
  return WsWriteServerMessage(conn, 1, payload);
}

}  // namespace nimbra::route
