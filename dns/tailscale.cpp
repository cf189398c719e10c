#include "dns/tailscale.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/json/json.h"

namespace nimbra::dns {

namespace {

struct Entry {
  uint64_t id = 0;
  ClientPtr client;
};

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

}  // namespace

std::function<void()> RegisterTailscaleDnsClient(std::string name, ClientPtr client) {
  auto& reg = TheRegistry();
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

}  // namespace nimbra::dns
