#include "listener/socks/socks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <vector>

#include "common/net/bufconn.h"
#include "common/net/wrapper.h"
#include "transport/socks4/socks4.h"
#include "transport/socks5/socks5.h"

namespace nimbra::socks {

namespace {

inline constexpr std::string_view kDefaultName = "DEFAULT-SOCKS";

// Registers the client's UDP association just before the success reply of
// its request goes out, so a datagram sent right after the reply is served.
// The request is what the handshake read since its last reply: VER CMD RSV
// and the address, whose port is the one the client means to send from.
class ReplyHook final : public net::WrapperConn {
 public:
  ReplyHook(net::ConnPtr c, constant::Tunnel* tunnel) : WrapperConn(std::move(c)), tunnel_(tunnel) {}
  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    auto r = co_await WrapperConn::Read(buf);
    if (r && !assoc) {
      size_t n = std::min(*r, request_.size() - len_);
      std::memcpy(request_.data() + len_, buf.data(), n);
      len_ += n;
    }
    co_return r;
  }
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (!assoc && buf.size() >= 7 && buf[0] == std::byte{socks5::kVersion} && buf[1] == std::byte{0} &&
        buf[2] == std::byte{0} && len_ >= 6 && request_[1] == socks5::kCmdUDPAssociate) {
      auto remote = RemoteAddr();
      uint16_t declared = static_cast<uint16_t>(request_[len_ - 2] << 8 | request_[len_ - 1]);
      if (remote.ip.IsValid())
        assoc = std::make_unique<Association>(remote.ip.addr, LocalAddr().ip.port, declared, tunnel_);
    }
    len_ = 0;
    return WrapperConn::Write(buf);
  }
  std::unique_ptr<Association> assoc;

 private:
  constant::Tunnel* tunnel_;
  // The longest request: a 255-byte name with its header and port.
  std::array<uint8_t, 3 + 2 + 255 + 2> request_;
  size_t len_ = 0;
};

}  // namespace

// Under one lock: looked up per datagram (shared), changed once per claim and
// per association (exclusive).
struct AssociationTable {
  struct Claimed {
    uint64_t id;
    std::vector<const Association*> holders;
  };
  struct Client {
    std::vector<const Association*> live;  // oldest first
    std::map<uint16_t, Claimed> claims;    // by client port
  };
  std::shared_mutex mu;
  std::map<std::pair<net::IP, uint16_t>, Client> clients;
  uint64_t last_id = 0;

  static AssociationTable& Get() {
    static AssociationTable t;
    return t;
  }

  // Called with the lock held exclusively.
  uint64_t NewClaim(Client& c, uint16_t port) {
    std::vector<const Association*> holders;
    for (const auto* a : c.live)
      if (a->declared_ != 0 && a->declared_ == port) holders.assign(1, a);
    if (holders.empty()) {
      // One pass over the claims, not one per live association.
      std::vector<const Association*> alone;
      for (const auto& [p, claim] : c.claims)
        if (claim.holders.size() == 1) alone.push_back(claim.holders.front());
      std::sort(alone.begin(), alone.end());
      for (const auto* a : c.live)
        if (!std::binary_search(alone.begin(), alone.end(), a)) holders.push_back(a);
    }
    if (holders.empty()) holders = c.live;
    uint64_t id = ++last_id;
    c.claims.emplace(port, Claimed{id, std::move(holders)});
    return id;
  }
};

Association::Association(net::IP client, uint16_t relay_port, uint16_t declared_port, constant::Tunnel* tunnel)
    : client_(net::Unmap(client)), relay_port_(relay_port), declared_(declared_port), tunnel_(tunnel) {
  auto& t = AssociationTable::Get();
  std::unique_lock lock(t.mu);
  t.clients[{client_, relay_port_}].live.push_back(this);
}

Association::~Association() {
  std::vector<uint64_t> ended;
  {
    auto& t = AssociationTable::Get();
    std::unique_lock lock(t.mu);
    auto it = t.clients.find({client_, relay_port_});
    if (it != t.clients.end()) {
      auto& c = it->second;
      std::erase(c.live, this);
      for (auto claim = c.claims.begin(); claim != c.claims.end();) {
        const auto& holders = claim->second.holders;
        if (std::find(holders.begin(), holders.end(), this) != holders.end()) {
          ended.push_back(claim->second.id);
          claim = c.claims.erase(claim);
        } else {
          ++claim;
        }
      }
      if (c.live.empty()) t.clients.erase(it);
    }
  }
  if (!tunnel_) return;
  // Oldest first, the order the flows began in.
  std::sort(ended.begin(), ended.end());
  for (uint64_t id : ended) tunnel_->NatTable().Close(constant::AssociationFlowKey(id));
}

uint64_t Association::Claim(const net::AddrPort& from, uint16_t relay_port) {
  auto& t = AssociationTable::Get();
  std::pair<net::IP, uint16_t> who{net::Unmap(from.addr), relay_port};
  {
    std::shared_lock lock(t.mu);
    auto it = t.clients.find(who);
    if (it == t.clients.end()) return 0;
    auto claim = it->second.claims.find(from.port);
    if (claim != it->second.claims.end()) return claim->second.id;
  }
  std::unique_lock lock(t.mu);
  auto it = t.clients.find(who);
  if (it == t.clients.end()) return 0;
  auto claim = it->second.claims.find(from.port);
  if (claim != it->second.claims.end()) return claim->second.id;
  return t.NewClaim(it->second, from.port);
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
  auto hook = std::make_shared<ReplyHook>(conn, &tunnel);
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
