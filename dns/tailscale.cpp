/*
 * Provides two DNS clients joined by a process-wide table of names. The first holds just a name:
 * at each query it looks up the client registered under it and forwards the message, or fails when
 * there is none. The second answers through a tailnet node: it starts the node, waits until it is
 * ready, tries an answer from the node itself, then asks the node's resolvers in turn within the
 * caller's deadline. Connections to those resolvers are dialled through the node, which is held
 * weakly between queries.
 */
#include "dns/tailscale.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/json/json.h"
#include "dns/doh.h"
#include "transport/tailscale/magicdns.h"
#include "transport/tailscale/node.h"

namespace nimbra::dns {

namespace {

namespace ts = tailscale;

// The id tells registrations under one name apart, so a removal can check that the entry is still
// its own.
struct Entry {
  uint64_t id = 0;
  ClientPtr client;
};

// mu guards entries; generation is atomic because ids are drawn before the lock is taken.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Entry, std::less<>> entries;
  std::atomic<uint64_t> generation{0};
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // outlives static destructors of callers
  return *r;
}

class TailscaleClient final : public Client {
 public:
  explicit TailscaleClient(std::string name) : name_(std::move(name)) {}

  std::string Address() const override { return "tailscale://" + name_; }
  void ResetConnection() override {}

  Task<Result<msg::Msg>> ExchangeContext(task::Context ctx, const msg::Msg& m) override {
    // The pointer is copied under the lock and used after its release: no lock is held across
    // co_await, and a client unregistered meanwhile lives until this exchange ends.
    ClientPtr client;
    {
      auto& reg = TheRegistry();
      std::shared_lock lock(reg.mu);
      if (auto it = reg.entries.find(name_); it != reg.entries.end()) client = it->second.client;
    }
    if (!client) {
      co_return std::unexpected(
          Error(ErrNoTailscaleDNS, "proxy " + json::Quote(name_) + " does not provide Tailscale DNS"));
    }
    auto r = co_await client->ExchangeContext(std::move(ctx), m);
    co_return r;
  }

 private:
  std::string name_;
};

class TailnetNodeClient final : public Client {
 public:
  TailnetNodeClient(std::string name, std::weak_ptr<ts::TailnetNode> n) : name_(std::move(name)), node_(std::move(n)) {}
  std::string Address() const override { return "tailscale://" + name_; }
  void ResetConnection() override {
    // Exchanges in progress hold their own pointer to a client, so clearing the map does not
    // destroy it under them; the next query builds a new one.
    std::lock_guard lk(mu_);
    clients_.clear();
  }
  Task<Result<msg::Msg>> ExchangeContext(task::Context ctx, const msg::Msg& m) override {
    if (m.Question.empty()) co_return Fail(Error::New("should have one question at least"));
    auto node = node_.lock();
    if (!node) co_return Fail(Error::New("tailscale outbound closed"));
    node->Start();
    auto up = co_await node->WaitReady(ctx);
    if (!up) co_return Fail(up.error());
    const auto& q = m.Question.front();
    if (!msg::IsKnownType(q.Qtype))
      co_return Fail(Error::New("unsupported query type: " + std::to_string(q.Qtype)));
    if (auto local = node->AnswerLocally(m)) co_return *local;
    auto [resolvers, exit] = node->Upstreams();
    if (resolvers.empty())
      co_return Fail(Error::New(exit ? "the tailnet's DNS configuration names no resolver to use with the exit node"
                                     : "the tailnet's DNS configuration names no resolver"));
    // why keeps the latest failure, refused the latest reply with a failure rcode; both matter
    // only if no resolver gives a usable answer.
    std::optional<Error> why;
    std::optional<msg::Msg> refused;
    for (size_t i = 0; i < resolvers.size(); i++) {
      const auto& r = resolvers[i];
      // A URL's host name, asked through this very resolver, would wait on
      // itself: the name goes to the next one.
      if (r.bootstrap.empty() && UrlHost(r.addr) == ts::CanonicalName(q.Name)) continue;
      auto client = ClientFor(r);
      // Each resolver has its share of the time left: one that is down
      // must leave those after it room to answer.
      auto share = std::chrono::steady_clock::duration(kExchangeTimeout);
      // With 9 seconds left and three resolvers, the first gets 3; if it uses them up, the second
      // gets 6 / 2 = 3 and the last the remaining 3. kExchangeTimeout caps each share and applies
      // alone when the caller set no deadline.
      if (auto d = ctx.Deadline())
        share = std::min(share, (*d - std::chrono::steady_clock::now()) / int64_t(resolvers.size() - i));
      auto [rctx, cancel] = task::Context::WithTimeout(ctx, share);
      auto a = co_await client->ExchangeContext(rctx, m);
      cancel();
      // Other rcodes are final, a name error included: that is an answer about the name, not a
      // failing resolver.
      if (a && a->Rcode != msg::RcodeServerFailure && a->Rcode != msg::RcodeRefused) {
        a->Id = m.Id;
        co_return *a;
      }
      if (a) {
        refused = *a;
        why = Error::New("resolver " + r.addr + " answered rcode " + std::to_string(a->Rcode));
      } else {
        why = a.error().WithText("resolver " + r.addr + ": " + a.error().Message());
        client->ResetConnection();
      }
      if (ctx.Err()) break;
    }
    // A real reply is preferred to an error, even when a later resolver failed without answering,
    // so the caller sees the rcode.
    if (refused) {
      refused->Id = m.Id;
      co_return *refused;
    }
    // why is still empty when the loop skipped each resolver as the very host being looked up.
    if (!why) co_return Fail(Error::New("no resolver of the tailnet can look up " + q.Name));
    co_return Fail(*why);
  }

  // The host of an http(s) URL, lower case; empty for an address.
  static std::string UrlHost(std::string_view url) {
    for (std::string_view scheme : {"https://", "http://"})
      if (url.starts_with(scheme)) {
        url.remove_prefix(scheme.size());
        url = url.substr(0, url.find('/'));
        if (auto hp = net::SplitHostPort(url)) return ts::CanonicalName(hp->first);
        return ts::CanonicalName(url);
      }
    return {};
  }

 private:
  // One client per resolver, kept for the connections DoH reuses.
  ClientPtr ClientFor(const ts::Resolver& r) {
    std::lock_guard lk(mu_);
    auto& c = clients_[r.addr];
    if (c) return c;
    // The dial function captures the weak pointer and not this, so a cached client neither keeps
    // the node alive nor depends on this object's lifetime.
    std::weak_ptr<ts::TailnetNode> weak = node_;
    std::vector<std::string> bootstrap = r.bootstrap;
    DialFunc dial = [weak, bootstrap](task::Context ctx, std::string network, std::string addr) {
      return Dial(weak, bootstrap, std::move(ctx), std::move(network), std::move(addr));
    };
    if (r.addr.starts_with("https://") || r.addr.starts_with("http://")) {
      c = NewDoHClient(r.addr, std::move(dial));
    } else {
      std::string addr = r.addr;
      if (!net::AddrPort::Parse(addr)) addr = net::JoinHostPort(addr, "53");
      c = NewPlainClient(addr, "tcp", std::move(dial));
    }
    return c;
  }

  static Task<Result<net::ConnPtr>> Dial(std::weak_ptr<ts::TailnetNode> weak, std::vector<std::string> bootstrap,
                                         task::Context ctx, std::string network, std::string addr) {
    auto n = weak.lock();
    if (!n) co_return Fail(Error::New("tailscale outbound closed"));
    // A URL's host name goes to the address the map gives for it, so the
    // name is never looked up through this transport itself.
    if (auto hp = net::SplitHostPort(addr); hp && !net::ParseIP(hp->first) && !bootstrap.empty())
      addr = net::JoinHostPort(bootstrap.front(), hp->second);
    co_return co_await n->DialResolver(std::move(ctx), std::move(network), std::move(addr));
  }

  std::string name_;
  std::weak_ptr<ts::TailnetNode> node_;
  std::mutex mu_;
  std::map<std::string, ClientPtr> clients_;
};

}  // namespace

std::function<void()> RegisterTailscaleDnsClient(std::string name, ClientPtr client) {
  auto& reg = TheRegistry();
  // The first id is 1, so it differs from the default 0 of Entry. Of two concurrent registrations
  // the one that takes the lock last wins, whichever id is larger, since ids are compared only for
  // equality.
  const uint64_t id = reg.generation.fetch_add(1) + 1;
  {
    std::unique_lock lock(reg.mu);
    reg.entries[name] = Entry{id, std::move(client)};
  }
  return [name = std::move(name), id] {
    auto& r = TheRegistry();
    std::unique_lock lock(r.mu);
    // A later registration under the same name survives this one's removal.
    if (auto it = r.entries.find(name); it != r.entries.end() && it->second.id == id) r.entries.erase(it);
  };
}

ClientPtr NewTailscaleClient(std::string name) { return std::make_shared<TailscaleClient>(std::move(name)); }

ClientPtr NewTailnetNodeClient(std::string name, std::weak_ptr<tailscale::TailnetNode> node) {
  return std::make_shared<TailnetNodeClient>(std::move(name), std::move(node));
}

}  // namespace nimbra::dns
