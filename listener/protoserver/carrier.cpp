#include "listener/protoserver/carrier.h"

#include <cstring>

#include "common/http1/http1.h"
#include "common/net/handshake.h"
#include "common/http2/http2.h"
#include "transport/gun/gun.h"
#include "transport/vmess/websocket.h"

namespace nimbra::protoserver {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The WebSocket stream reads through a deadline of its own: the socket's
// goes to it, for the protocol to clear once its request is in.
net::ConnPtr MoveDeadline(const net::ConnPtr& from, net::ConnPtr to, net::TimePoint deadline) {
  (void)from->SetReadDeadline(net::kNoDeadline);
  (void)to->SetReadDeadline(deadline);
  return to;
}

// Reads until the bytes tell HTTP/2's preface from anything else; the bytes
// read go back in front of the stream.
Task<Result<std::pair<bool, net::ConnPtr>>> SniffPreface(net::ConnPtr conn) {
  pool::Buffer b(kPreface.size());
  b.Reset();
  while (b.Len() < kPreface.size()) {
    auto r = co_await conn->Read(b.Free().first(kPreface.size() - b.Len()));
    if (!r) co_return Fail(r.error());
    b.Extend(*r);
    if (std::memcmp(b.Content().data(), kPreface.data(), b.Len()) != 0)
      co_return std::pair{false, http1::PutBack(conn, std::move(b))};
  }
  co_return std::pair{true, http1::PutBack(conn, std::move(b))};
}

Task<void> ServeH2(const CarrierRoutes& r, net::ConnPtr conn, StreamHandler handle) {
  http2::Options o;
  o.idle_timeout = net::HandshakeTimeoutSeconds();  // a session without streams
  http2::Session::Handler h = r.grpc_service.empty() ? r.http2_other
                                                     : gun::NewServerHandler(r.grpc_service, std::move(handle), r.http2_other);
  auto s = http2::Session::Server(conn, std::move(h), o);
  if (!s) {
    (void)conn->Close();
    co_return;
  }
  co_await (*s)->Done();
}

}  // namespace

std::vector<std::string> CarrierALPN(const CarrierRoutes& r) {
  std::vector<std::string> out;
  if (!r.grpc_service.empty() || r.http2_other) out.push_back("h2");
  if (!r.ws_path.empty() || r.http1_other) out.push_back("http/1.1");
  return out;
}

namespace {

// The WebSocket upgrade when the first request asks for its path, else the
// whole connection (that request put back in front) for what serves the
// rest of HTTP/1.1.
Task<void> WebsocketOrOther(const CarrierRoutes& r, net::ConnPtr conn, StreamHandler handle, net::TimePoint deadline) {
  auto head = co_await http1::ReadHead(*conn, 64 * 1024);
  if (!head) {
    (void)conn->Close();
    co_return;
  }
  auto req = http1::ParseRequest(head->text);
  if (req && req->Path() == r.ws_path) {
    auto ws = co_await vmess::StreamUpgradedWebsocketConn(http1::PutBack(conn, std::move(head->rest)), *req);
    if (!ws) {
      (void)conn->Close();
      co_return;
    }
    co_await handle(MoveDeadline(conn, std::move(*ws), deadline));
    co_return;
  }
  const auto rest = head->rest.Content();
  pool::Buffer b(head->text.size() + rest.size());
  b.Reset();
  std::memcpy(b.Free().data(), head->text.data(), head->text.size());
  if (!rest.empty()) std::memcpy(b.Free().data() + head->text.size(), rest.data(), rest.size());
  b.Extend(head->text.size() + rest.size());
  (void)conn->SetReadDeadline(net::kNoDeadline);
  co_await r.http1_other(http1::PutBack(conn, std::move(b)));
}

}  // namespace

Task<void> ServeCarriers(CarrierRoutes r, net::ConnPtr conn, StreamHandler handle) {
  // Until the carrier's first request is in; the carried protocol's own
  // request gets what is left of it.
  const auto deadline = net::HandshakeDeadline();
  (void)conn->SetReadDeadline(deadline);
  bool h2 = false;
  if (!r.grpc_service.empty() || r.http2_other) {
    auto sniffed = co_await SniffPreface(conn);
    if (!sniffed) {
      (void)conn->Close();
      co_return;
    }
    h2 = sniffed->first;
    conn = sniffed->second;
  }
  if (h2) {
    (void)conn->SetReadDeadline(net::kNoDeadline);
    co_await ServeH2(r, std::move(conn), std::move(handle));
    co_return;
  }
  if (r.http1_other) {
    if (!r.ws_path.empty()) {
      co_await WebsocketOrOther(r, std::move(conn), std::move(handle), deadline);
      co_return;
    }
    (void)conn->SetReadDeadline(net::kNoDeadline);
    co_await r.http1_other(std::move(conn));
    co_return;
  }
  if (r.ws_path.empty()) {
    // Only HTTP/2 is served here.
    (void)conn->Close();
    co_return;
  }
  auto ws = co_await vmess::ServeWebsocket(conn, r.ws_path);
  if (!ws) {
    (void)conn->Close();
    co_return;
  }
  co_await handle(MoveDeadline(conn, std::move(*ws), deadline));
}

}  // namespace nimbra::protoserver
