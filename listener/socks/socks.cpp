#include "listener/socks/socks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <vector>

#include "common/net/bufconn.h"
#include "listener/socks/relay.h"
#include "transport/socks4/socks4.h"
#include "transport/socks5/socks5.h"

namespace nimbra::socks {

namespace {

inline constexpr std::string_view kDefaultName = "DEFAULT-SOCKS";

// Registers a UDP ASSOCIATE once its client is authenticated, just before
// the success reply goes out (so a datagram sent right after the reply is
// served), and names in the reply the association's own relay when the
// port serves UDP.
class AssociateReply final : public socks5::ReplyAddress {
 public:
  explicit AssociateReply(constant::Tunnel* tunnel) : tunnel_(tunnel) {}

  Result<socks5::Addr> For(const socks5::ServerHandshakeResult& request, net::Conn& conn) override {
    const auto local = conn.LocalAddr().ip;
    auto own = [&] { return socks5::ParseAddrToSocksAddr(conn.LocalAddr()); };
    if (request.command != socks5::kCmdUDPAssociate) return own();
    const auto remote = conn.RemoteAddr().ip;
    if (!remote.IsValid()) return own();
    auto a = std::make_unique<Association>(remote.addr, local.port, request.target.View().Port(), request.user,
                                           tunnel_);
    if (auto route = FindUDP(local)) {
      NIMBRA_TRY(auto relay, Relay::Open(conn.GetExecutor(), local.addr, remote.addr, request.user, std::move(route)));
      auto bound = relay->Address();
      a->SetRelay(std::move(relay));
      assoc = std::move(a);
      return socks5::ParseAddrToSocksAddr(net::Addr::Udp(bound));
    }
    assoc = std::move(a);
    return own();
  }

  std::unique_ptr<Association> assoc;

 private:
  constant::Tunnel* tunnel_;
};

}  // namespace

// Under one lock: looked up per datagram of the shared port (shared),
// changed once per claim and per association (exclusive).
struct AssociationTable {
  struct Claim {
    uint64_t id;
    std::vector<const Association*> candidates;  // the ones left
    std::string user;
  };
  struct Client {
    std::vector<Association*> live;  // oldest first
    std::map<uint16_t, Claim> claims;  // by client port
  };
  std::shared_mutex mu;
  std::map<std::pair<net::IP, uint16_t>, Client> clients;

  static AssociationTable& Get() {
    static AssociationTable t;
    return t;
  }

  // Called with the lock held exclusively; null when the candidates
  // authenticated different users.
  static const Claim* NewClaim(Client& c, uint16_t port) {
    std::vector<Association*> candidates;
    if (port != 0)
      for (auto* a : c.live)
        if (a->declared_ == port) candidates.assign(1, a);
    if (candidates.empty())
      for (auto* a : c.live)
        if (!a->holds_port_ && !a->FollowsReply()) candidates.push_back(a);
    if (candidates.empty())
      for (auto* a : c.live)
        if (!a->FollowsReply()) candidates.push_back(a);
    if (candidates.empty()) candidates = c.live;
    for (const auto* a : candidates)
      if (a->user_ != candidates.front()->user_) return nullptr;
    if (candidates.size() == 1) candidates.front()->holds_port_ = true;
    Claim claim{NextClaim(), {candidates.begin(), candidates.end()}, candidates.front()->user_};
    return &c.claims.insert_or_assign(port, std::move(claim)).first->second;
  }

  struct Ended {
    uint64_t id = 0;  // 0: no claim ended
    constant::Tunnel* tunnel = nullptr;  // whose NAT table holds its flow
  };
  // Ends the claim on `port` for a new association that names it. An
  // association left without a claim of its own is again a candidate for
  // the next new port of its client. Called with the lock held exclusively.
  static Ended TakeOver(Client& c, uint16_t port) {
    auto it = c.claims.find(port);
    if (it == c.claims.end()) return {};
    const std::vector<const Association*> was = std::move(it->second.candidates);
    const Ended ended{it->second.id, was.front()->tunnel_};
    c.claims.erase(it);
    if (was.size() != 1) return ended;
    for (auto* a : c.live) {
      if (a != was.front()) continue;
      a->holds_port_ = std::ranges::any_of(c.claims, [a](const auto& e) {
        return e.second.candidates.size() == 1 && e.second.candidates.front() == a;
      });
    }
    return ended;
  }
};

Association::Association(net::IP client, uint16_t shared_port, uint16_t declared_port, std::string user,
                         constant::Tunnel* tunnel)
    : client_(net::Unmap(client)),
      shared_port_(shared_port),
      declared_(declared_port),
      user_(std::move(user)),
      tunnel_(tunnel) {
  // A port named in the request is this association's from now on: a
  // claim an older one holds on it ends, and the flow it carried with it,
  // so that the new client's datagrams are routed by its own rules.
  AssociationTable::Ended ended;
  {
    auto& t = AssociationTable::Get();
    std::unique_lock lock(t.mu);
    auto& c = t.clients[{client_, shared_port_}];
    c.live.push_back(this);
    if (declared_ != 0) ended = AssociationTable::TakeOver(c, declared_);
  }
  if (ended.tunnel) ended.tunnel->NatTable().Close(constant::AssociationFlowKey(ended.id));
}

void Association::SetRelay(std::unique_ptr<Relay> relay) {
  // The shared port's claims look at it from other threads.
  auto& t = AssociationTable::Get();
  std::unique_lock lock(t.mu);
  relay_ = std::move(relay);
}

bool Association::FollowsReply() const { return relay_ && relay_->Used(); }

Association::~Association() {
  std::vector<uint64_t> ended;
  {
    auto& t = AssociationTable::Get();
    std::unique_lock lock(t.mu);
    auto it = t.clients.find({client_, shared_port_});
    if (it != t.clients.end()) {
      auto& c = it->second;
      std::erase(c.live, this);
      for (auto claim = c.claims.begin(); claim != c.claims.end();) {
        auto& candidates = claim->second.candidates;
        std::erase(candidates, this);
        if (candidates.empty()) {
          ended.push_back(claim->second.id);
          claim = c.claims.erase(claim);
        } else {
          ++claim;
        }
      }
      if (c.live.empty()) t.clients.erase(it);
    }
  }
  if (tunnel_) {
    // Oldest first, the order the flows began in.
    std::sort(ended.begin(), ended.end());
    for (uint64_t id : ended) tunnel_->NatTable().Close(constant::AssociationFlowKey(id));
  }
  // Last, out of the table: a relay that refuses datagrams tells that the
  // association is gone.
  relay_.reset();
}

Association::Claimed Association::Claim(const net::AddrPort& from, uint16_t shared_port) {
  auto& t = AssociationTable::Get();
  std::pair<net::IP, uint16_t> who{net::Unmap(from.addr), shared_port};
  {
    std::shared_lock lock(t.mu);
    auto it = t.clients.find(who);
    if (it == t.clients.end()) return {};
    auto claim = it->second.claims.find(from.port);
    if (claim != it->second.claims.end()) return {claim->second.id, claim->second.user};
  }
  std::unique_lock lock(t.mu);
  auto it = t.clients.find(who);
  if (it == t.clients.end()) return {};
  auto claim = it->second.claims.find(from.port);
  if (claim != it->second.claims.end()) return {claim->second.id, claim->second.user};
  const auto* made = AssociationTable::NewClaim(it->second, from.port);
  if (!made) return {};
  return {made->id, made->user};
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
  AssociateReply reply(&tunnel);
  auto hs = co_await socks5::ServerHandshake(*conn, authenticator.get(), &reply);
  std::unique_ptr<Association> assoc = std::move(reply.assoc);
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
