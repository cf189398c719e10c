#include "listener/protoserver/carrier.h"

#include <cstring>

#include "common/http1/http1.h"
#include "common/http2/http2.h"
#include "transport/gun/gun.h"
#include "transport/vmess/websocket.h"

namespace nimbra::protoserver {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A connection that has not made its first request by then is dropped, as
// an HTTP/2 session without streams is.
constexpr auto kIdle = std::chrono::seconds(30);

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

Task<void> ServeH2(std::string service, net::ConnPtr conn, StreamHandler handle) {
  http2::Options o;
  o.idle_timeout = kIdle;
  auto s = http2::Session::Server(conn, gun::NewServerHandler(std::move(service), std::move(handle)), o);
  if (!s) {
    (void)conn->Close();
    co_return;
  }
  co_await (*s)->Done();
}

}  // namespace

std::vector<std::string> CarrierALPN(const CarrierRoutes& r) {
  std::vector<std::string> out;
  if (!r.grpc_service.empty()) out.push_back("h2");
  if (!r.ws_path.empty()) out.push_back("http/1.1");
  return out;
}

Task<void> ServeCarriers(CarrierRoutes r, net::ConnPtr conn, StreamHandler handle) {
  (void)conn->SetReadDeadline(net::Clock::now() + kIdle);
  bool h2 = false;
  if (!r.grpc_service.empty()) {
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
    co_await ServeH2(r.grpc_service, std::move(conn), std::move(handle));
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
  (void)conn->SetReadDeadline(net::kNoDeadline);
  co_await handle(std::move(*ws));
}

}  // namespace nimbra::protoserver
