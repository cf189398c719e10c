// The HTTP proxy inbound over an in-memory stream. The input is the client's
// bytes, optionally followed by "\n--upstream--\n" and the bytes the
// upstream answers with; the tunnel plays that upstream on every connection
// it is handed (CONNECT tunnels and fetched requests alike).
#include "common/task/spawn.h"
#include "component/auth/auth.h"
#include "constant/tunnel.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "listener/http/http.h"
#include "log/log.h"

namespace nimbra::fuzz {
namespace {

constexpr std::string_view kSplit = "\n--upstream--\n";
constexpr std::string_view kDefaultUpstream = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

Task<void> Drain(net::ConnPtr conn) {
  std::byte buf[512];
  for (int i = 0; i < 100000; ++i) {
    auto r = co_await conn->Read(buf);
    if (!r) break;
  }
}

class UpstreamTunnel final : public constant::Tunnel {
 public:
  explicit UpstreamTunnel(std::string_view reply) : reply_(reply) {}
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr) override {
    // The request is read beside the reply: the in-memory pipe hands bytes
    // over only to a waiting reader.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, Drain(conn), asio::detached);
    if (!reply_.empty()) (void)co_await conn->Write(net::AsBytes(reply_));
    (void)conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { Fatal("fuzz: no NAT table"); }

 private:
  std::string_view reply_;
};

}  // namespace

int HttpInbound(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::SetLevel(log::LogLevel::SILENT);
    return true;
  }();
  (void)quiet;
  auto in = Input::From(data, size);
  std::string_view client = in.rest, upstream = kDefaultUpstream;
  if (auto pos = client.find(kSplit); pos != std::string_view::npos) {
    upstream = client.substr(pos + kSplit.size());
    client = client.substr(0, pos);
  }
  socks::AuthStorePtr store;
  if (in.Flag(3)) {
    store = std::make_shared<auth::AuthStore>();
    store->SetAuthenticator(auth::NewAuthenticator({{"alice", "secret"}}));
  }
  UpstreamTunnel tunnel(upstream);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<MemConn>(ex, client, in.Chunk());
    co_await http::HandleConn(conn, tunnel, store, {});
  });
  return 0;
}

}  // namespace nimbra::fuzz
