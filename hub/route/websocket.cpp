/*
 * Runs the server side of a WebSocket: it checks the upgrade request, takes the connection from
 * the HTTP response, answers 101 and then writes frames. A request that fails a check is answered
 * as ordinary HTTP through the response writer, which works only until the connection is hijacked;
 * after that a failure just closes it. Frame writes keep no state, so callers must not let two
 * messages overlap on one connection.
 */
#include "hub/route/websocket.h"

#include <algorithm>
#include <cctype>

#include "common/netedge/websocket.h"

namespace nimbra::route {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

Task<Result<net::ConnPtr>> WsUpgrade(const Request& req, ResponseWriter& w) {
  // Sends the reply and returns the same text as the error, so a caller must not answer again.
  auto refuse = [&](int code, std::string msg) -> Result<net::ConnPtr> {
    w.Text(code, msg);
    return Fail(Error::New(msg));
  };
  if (req.method != "GET") co_return refuse(405, "handshake error: bad HTTP request method");
  if (req.version < 11) co_return refuse(505, "handshake error: bad HTTP protocol version");
  if (req.Header("Host").empty()) co_return refuse(400, "handshake error: bad Host header");
  if (Lower(req.Header("Upgrade")) != "websocket") co_return refuse(400, "handshake error: bad Upgrade header");
  std::string connection = req.Header("Connection");
  // The header may be a list: "keep-alive, Upgrade" passes through the lower-cased search.
  if (connection != "Upgrade" && Lower(connection).find("upgrade") == std::string::npos)
    co_return refuse(400, "handshake error: bad Connection header");
  std::string key = req.Header("Sec-WebSocket-Key");
  // 16 random bytes in Base64 take 24 characters.
  if (key.size() != 24) co_return refuse(400, "handshake error: bad Sec-WebSocket-Key header");
  if (req.Header("Sec-WebSocket-Version") != "13") {
    // A wrong version gets 426 and the supported one; a missing version gets a plain 400.
    bool present = req.HasHeader("Sec-WebSocket-Version");
    if (present) w.Set("Sec-WebSocket-Version", "13");
    co_return refuse(present ? 426 : 400, "handshake error: bad Sec-WebSocket-Version header");
  }
  net::ConnPtr conn = w.Hijack();
  (void)conn->SetReadDeadline(net::kNoDeadline);
  (void)conn->SetWriteDeadline(net::kNoDeadline);
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-Websocket-Accept: " +
                      net::GetWebSocketSecAccept(key) + "\r\nUpgrade: websocket\r\n\r\n";
  auto r = co_await WriteAll(conn, reply, w.write_timeout);
  if (!r) {
    (void)conn->Close();
    co_return Fail(r.error());
  }
  co_return conn;
}

std::string WsFrameHeader(uint8_t opcode, uint64_t len) {
  std::string h;
  // The top bit marks the final fragment, so opcode 1 gives 0x81.
  h.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  if (len < 126) {
    h.push_back(static_cast<char>(len));
  } else if (len < 65536) {
    // A length of 300 is sent as 126, 0x01, 0x2C.
    h.push_back(static_cast<char>(126));
    h.push_back(static_cast<char>(len >> 8));
    h.push_back(static_cast<char>(len & 0xff));
  } else {
    h.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  }
  return h;
}

Task<Result<>> WsWriteServerMessage(const net::ConnPtr& conn, uint8_t opcode, std::string_view payload,
                                    std::chrono::seconds timeout) {
  std::string header = WsFrameHeader(opcode, payload.size());
  auto r = co_await WriteAll(conn, header, timeout);
  if (!r) co_return r;
  co_return co_await WriteAll(conn, payload, timeout);
}

}  // namespace nimbra::route
