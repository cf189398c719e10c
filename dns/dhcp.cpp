/*
 * Answers queries through nameservers learned by DHCP on one interface. A query first passes
 * Resolve, which rechecks the interface, starts a learning task when one is due and waits if there
 * is no list yet; the query then goes to the learned clients as a batch. Learn runs apart from the
 * queries and publishes either a list or an error. The two sides meet in done_, clients_ and err_,
 * all under mu_.
 */
#include "dns/dhcp.h"

#include <mutex>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/addr.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "component/dhcp/dhcp.h"
#include "component/iface/iface.h"
#include "dns/upstream.h"

namespace nimbra::dns {

namespace {

using Clock = std::chrono::steady_clock;

// How long queries go on without looking at the interface again, so an address change can stay
// unnoticed for up to 20 s.
constexpr auto kIfaceRecheck = std::chrono::seconds(20);
constexpr auto kRelearn = std::chrono::hours(1);
constexpr auto kLearnTimeout = std::chrono::seconds(60);

inline const ErrorKind ErrNoLearnedServers{"no DNS servers learned"};

class DHCPClient final : public Client, public std::enable_shared_from_this<DHCPClient> {
 public:
  DHCPClient(std::string ifaceName, DialFunc dial) : iface_(std::move(ifaceName)), dial_(std::move(dial)) {}

  // Empty until a learning has succeeded, and empty again after one has failed.
  std::string Address() const override {
    std::lock_guard lock(mu_);
    std::string out;
    if (clients_) {
      for (const auto& c : *clients_) {
        if (!out.empty()) out += ",";
        out += c->Address();
      }
    }
    return out;
  }

  void ResetConnection() override {
    std::lock_guard lock(mu_);
    if (clients_) {
      for (const auto& c : *clients_) c->ResetConnection();
    }
  }

  // Works on its own copy of the list, so a learning that replaces clients_ meanwhile does not
  // disturb it.
  Task<Result<msg::Msg>> ExchangeContext(task::Context ctx, const msg::Msg& m) override {
    auto clients = co_await Resolve(ctx);
    if (!clients) co_return std::unexpected(clients.error());
    auto r = co_await batchExchange(ctx, *clients, m);
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(r->Msg);
  }

 private:
  Task<Result<std::vector<ClientPtr>>> Resolve(task::Context ctx) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    {
      std::lock_guard lock(mu_);
      auto [start, err] = Invalidate();
      if (err) err_ = *err;
      if (start) {
        // Created under the lock together with the decision to start, so later queries see a
        // learning under way and wait for it.
        done_ = std::make_shared<task::Event>();
        // The learning outlives the query that started it: a task of its
        // own under a context of its own.
        task::Spawn(ex, Learn(shared_from_this(), done_), "dhcp learn");
      }
    }
    for (;;) {
      std::shared_ptr<task::Event> done;
      {
        std::lock_guard lock(mu_);
        // The error is checked before the list and stands until a learning replaces it.
        if (err_) co_return std::unexpected(*err_);
        // An earlier list keeps serving while a new learning runs; queries wait only when there is
        // none.
        if (clients_) co_return *clients_;
        done = done_;
      }
      if (!done) co_return std::unexpected(Error(ErrNoLearnedServers));
      auto learned = done->Wait();
      auto ctx_done = ctx.Wait();
      co_await (std::move(learned) || std::move(ctx_done));
      // The wait also ends when the query's own context does. Otherwise the loop goes round and
      // reads what the learning left.
      if (auto e = ctx.Err()) co_return std::unexpected(*e);
    }
  }

  // Under mu_: whether a learning must start, or why the interface is unusable.
  std::pair<bool, std::optional<Error>> Invalidate() {
    const auto now = Clock::now();
    // The first call gets past this, because the time point starts at the clock's epoch.
    if (now < iface_invalidate_) return {false, std::nullopt};
    iface_invalidate_ = now + kIfaceRecheck;
    auto ifc = iface::ResolveInterface(iface_);
    if (!ifc) return {false, ifc.error()};
    auto addr = (*ifc)->PickIPv4Addr(std::nullopt);
    if (!addr) return {false, addr.error()};
    if (now >= dns_invalidate_ || !iface_addr_ || iface_addr_->addr != addr->addr || iface_addr_->bits != addr->bits) {
      dns_invalidate_ = now + kRelearn;
      iface_addr_ = *addr;
      // No second learning starts while one is running.
      return {done_ == nullptr, std::nullopt};
    }
    return {false, std::nullopt};
  }

  // Holding self keeps the client alive until the learning ends, even if its users have dropped
  // it.
  static Task<void> Learn(std::shared_ptr<DHCPClient> self, std::shared_ptr<task::Event> done) {
    auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), kLearnTimeout);
    auto servers = co_await dhcp::ResolveDNSFromDHCP(ctx, self->iface_);
    cancel();
    std::optional<std::vector<ClientPtr>> clients;
    std::optional<Error> err;
    if (servers) {
      clients.emplace();
      for (const auto& ip : *servers) {
        clients->push_back(NewPlainClient(net::JoinHostPort(ip.to_string(), "53"), "udp", self->LearnedDial()));
      }
    } else {
      err = servers.error();
    }
    // Waiters woken by Set() need this lock before they read, so they find the fields below
    // already updated.
    std::lock_guard lock(self->mu_);
    done->Set();
    self->done_ = nullptr;
    self->clients_ = std::move(clients);
    self->err_ = std::move(err);
  }

  // The servers are reached as a nameserver whose proxy name is the
  // interface: bound to it (a proxy of that very name would carry them).
  DialFunc LearnedDial() const { return dial_ ? dial_ : NewDNSDialFunc(nullptr, nullptr, iface_); }

  const std::string iface_;
  const DialFunc dial_;

  mutable std::mutex mu_;
  Clock::time_point iface_invalidate_{};
  Clock::time_point dns_invalidate_{};
  std::optional<iface::Prefix> iface_addr_;
  std::shared_ptr<task::Event> done_;
  std::optional<std::vector<ClientPtr>> clients_;
  std::optional<Error> err_;
};

}  // namespace

ClientPtr NewDHCPClient(std::string ifaceName, DialFunc dial) {
  return std::make_shared<DHCPClient>(std::move(ifaceName), std::move(dial));
}

}  // namespace nimbra::dns
