// The WebSocket carrier: a proxy stream carried as the payload of binary
// WebSocket frames (RFC 6455), or as the raw bytes after a bare HTTP upgrade
// (the HTTP-upgrade variant), with optional early data sent inside the
// upgrade request. Client: StreamWebsocketConn over a connected stream.
// Server: StreamUpgradedWebsocketConn for a request head already read, or
// ServeWebsocket for a whole accepted connection.
//
// The carrier never closes the stream it is given when it fails, except on
// the deferred (early-data) road, whose failed first write closes it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http1/http1.h"
#include "common/net/conn.h"
#include "common/net/wrapper.h"
#include "common/task/context.h"
#include "common/task/sync.h"
#include "component/ech/ech.h"
#include "component/tls/config.h"

namespace nimbra::vmess {

inline const ErrorKind ErrClosedPipe{"io: read/write on closed pipe"};
// The Upgrade header of the HTTP-upgrade variant, compared exactly.
inline constexpr std::string_view kWebsocketUpgrade = "websocket";
// The largest frame header: 2 bytes, 8 length bytes, 4 mask bytes.
inline constexpr size_t kWebsocketHeadroom = 14;

struct WebsocketConfig {
  std::string Host;  // default Host header; TLS server name when the TLS settings name none
  std::string Port;
  std::string Path;  // may carry a query; "ed=<n>" in it turns on early data
  http1::Header Headers;  // a "Host" entry overrides the Host header
  bool TLS = false;
  tls::ConfigPtr TLSConfig;  // none: ALPN "http/1.1" only
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;  // empty: early data go at the end of the path
  std::string ClientFingerprint;
  ech::ConfigPtr ECHConfig;  // with TLS
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// The client carrier over `conn`. With early data nothing is sent before
// the first write, which carries the handshake; otherwise the handshake runs
// now under ctx.
Task<Result<net::ConnPtr>> StreamWebsocketConn(task::Context ctx, net::ConnPtr conn, WebsocketConfig cfg);

// The early-data rule of the path: "ed=<n>" in the query sets MaxEarlyData
// and the Sec-WebSocket-Protocol header and leaves the query.
void ApplyEarlyDataPath(WebsocketConfig& cfg);

// True for an HTTP-upgrade request without WebSocket framing.
bool IsV2rayHttpUpdate(const http1::Request& req);
// A GET asking for the WebSocket upgrade ("upgrade" a token of Connection),
// with one key that decodes to 16 bytes or (the HTTP-upgrade variant) none;
// anything else is answered 400 by the server.
bool IsUpgradeRequest(const http1::Request& req);

// Server side: answers the upgrade request `req`, whose head was read from
// `conn` (bytes read past the head already put back in front of it), and
// returns the payload stream with the request's early data in front.
Task<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(net::ConnPtr conn, const http1::Request& req);

// A whole server step for one accepted connection: reads the request head
// (bounded), and upgrades a request for `path` (the path without query,
// compared exactly); any other request is answered 404 and fails with
// ErrNoRoute. `conn` is not closed either way.
inline const ErrorKind ErrNoRoute{"websocket: no route for request"};
Task<Result<net::ConnPtr>> ServeWebsocket(net::ConnPtr conn, std::string_view path);

// The framed payload stream of one side. Reads and writes run on the
// connection's executor; Close may come from any thread.
class WebsocketConn final : public net::WrapperConn {
 public:
  WebsocketConn(net::ConnPtr c, bool client, pool::Buffer pending);

  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  // Writes the content of b as one frame; the header goes into the room in
  // front of the content, which must hold FrontHeadroom bytes.
  Task<Result<>> WriteBuffer(pool::Buffer b);
  static constexpr size_t FrontHeadroom() { return kWebsocketHeadroom; }
  // Sends the close frame (status 1000) within 5 s, then closes the stream.
  Result<> Close() override;

 private:
  struct Frame {
    bool fin = false;
    uint8_t opcode = 0;
    bool masked = false;
    uint32_t key = 0;
    uint64_t len = 0;
    size_t header = 0;
  };
  static std::optional<Frame> ParseHeader(net::ConstBytes b, bool& bad);
  size_t BuildHeader(std::byte* out, uint8_t opcode, size_t len, uint32_t* key);
  Task<Result<size_t>> ReadRaw(net::MutableBytes buf);
  Task<Result<>> ReadRawFull(net::MutableBytes buf);
  void Stash(net::ConstBytes b);
  Task<Result<>> HandleControl(const Frame& f);
  Task<Result<>> WriteFrame(uint8_t opcode, net::ConstBytes payload);
  Task<void> LockWrite();
  void UnlockWrite();
  static Task<void> SendCloseAndClose(std::shared_ptr<WebsocketConn> self);

  bool client_;
  pool::Buffer pending_;  // bytes read from the stream and not yet parsed
  Frame cur_;
  uint64_t remaining_ = 0;  // payload bytes of the current data frame
  std::optional<Error> read_err_;

  std::mutex mu_;
  bool writing_ = false;
  std::vector<task::Event> write_waiters_;
  std::atomic<bool> closed_{false};
};

}  // namespace nimbra::vmess
