#include "listener/socks/socks.h"

#include <map>
#include <shared_mutex>

#include "common/net/bufconn.h"
#include "common/net/wrapper.h"
#include "transport/socks4/socks4.h"
#include "transport/socks5/socks5.h"

namespace nimbra::socks {

namespace {

inline constexpr std::string_view kDefaultName = "DEFAULT-SOCKS";

struct AssociationTable {
  std::shared_mutex mu;
  std::map<std::pair<net::IP, uint16_t>, int> live;
};
AssociationTable& Associations() {
  static AssociationTable t;
  return t;
}

// Registers the client's association just before the success reply of its
// request goes out, so a datagram sent right after the reply is served. A
// CONNECT drops the registration again once the handshake returns.
class ReplyHook final : public net::WrapperConn {
 public:
  explicit ReplyHook(net::ConnPtr c) : WrapperConn(std::move(c)) {}
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (!assoc && buf.size() >= 7 && buf[0] == std::byte{socks5::kVersion} && buf[1] == std::byte{0} &&
        buf[2] == std::byte{0}) {
      auto remote = RemoteAddr();
      if (remote.ip.IsValid()) assoc = std::make_unique<Association>(remote.ip.addr, LocalAddr().ip.port);
    }
    return WrapperConn::Write(buf);
  }
  std::unique_ptr<Association> assoc;
};

}  // namespace

Association::Association(net::IP client, uint16_t port) : client_(net::Unmap(client)), port_(port) {
  auto& t = Associations();
  std::unique_lock lock(t.mu);
  ++t.live[{client_, port_}];
}

Association::~Association() {
  auto& t = Associations();
  std::unique_lock lock(t.mu);
  auto it = t.live.find({client_, port_});
  if (it != t.live.end() && --it->second <= 0) t.live.erase(it);
}

bool Association::Live(const net::IP& client, uint16_t port) {
  auto& t = Associations();
  std::shared_lock lock(t.mu);
  return t.live.count({net::Unmap(client), port}) != 0;
}

Result<ListenerPtr> NewWithConfig(const AuthServer& config, constant::Tunnel& tunnel, inbound::Additions additions) {
  return Listener::Start(config, tunnel, std::move(additions), kDefaultName, &HandleSocks);
}

Result<ListenerPtr> New(std::string_view addr, constant::Tunnel& tunnel, inbound::Additions additions) {
  AuthServer config;
  config.Listen = std::string(addr);
  config.AuthStore = DefaultAuthStore();
  return NewWithConfig(config, tunnel, std::move(additions));
}

Task<void> HandleSocks(net::ConnPtr conn, constant::Tunnel& tunnel, AuthStorePtr store, inbound::Additions additions) {
  auto bc = net::NewBufferedConn(std::move(conn));
  auto peek = co_await bc->Peek(1);
  if (peek.bytes.empty()) {
    (void)bc->Close();
    co_return;
  }
  auto first = static_cast<uint8_t>(peek.bytes[0]);
  if (first == socks4::kVersion) {
    co_await HandleSocks4(bc, tunnel, std::move(store), std::move(additions));
  } else if (first == socks5::kVersion) {
    co_await HandleSocks5(bc, tunnel, std::move(store), std::move(additions));
  } else {
    (void)bc->Close();
  }
}

Task<void> HandleSocks4(net::ConnPtr conn, constant::Tunnel& tunnel, AuthStorePtr store, inbound::Additions additions) {
  auto authenticator = store ? store->Authenticator() : nullptr;
  auto hs = co_await socks4::ServerHandshake(*conn, authenticator.get());
  if (!hs.Ok()) {
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetReadDeadline(net::kNoDeadline);
  additions.push_back(inbound::WithInUser(hs.user));
  auto target = socks5::ParseAddr(hs.addr);
  if (target.Empty()) {
    (void)conn->Close();
    co_return;
  }
  auto [c, m] = inbound::NewSocket(target, std::move(conn), constant::Type::SOCKS4, additions);
  co_await tunnel.HandleTCPConn(std::move(c), std::move(m));
}

Task<void> HandleSocks5(net::ConnPtr conn, constant::Tunnel& tunnel, AuthStorePtr store, inbound::Additions additions) {
  auto authenticator = store ? store->Authenticator() : nullptr;
  auto hook = std::make_shared<ReplyHook>(conn);
  auto hs = co_await socks5::ServerHandshake(*hook, authenticator.get());
  std::unique_ptr<Association> assoc = std::move(hook->assoc);
  hook.reset();
  if (!hs.Ok()) {
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetReadDeadline(net::kNoDeadline);
  if (hs.command == socks5::kCmdUDPAssociate) {
    // The control connection only keeps the association alive.
    pool::Buffer buf(512);
    for (;;) {
      auto r = co_await conn->Read(buf.Storage());
      if (!r) break;
    }
    (void)conn->Close();
    co_return;
  }
  assoc.reset();
  additions.push_back(inbound::WithInUser(hs.user));
  auto [c, m] = inbound::NewSocket(hs.target, std::move(conn), constant::Type::SOCKS5, additions);
  co_await tunnel.HandleTCPConn(std::move(c), std::move(m));
}

}  // namespace nimbra::socks
