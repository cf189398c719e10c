/*
 * Keeps the UDP flows in a concurrent map, where an entry holds the flow's packet sender and, by
 * local key, its connections and the events used as locks. GetOrCreate is the one call that adds a
 * flow; the calls for local connections look the flow up first and do nothing when it is gone. The
 * write-back proxy stands apart from the table and forwards answers to a target that can be
 * swapped.
 */
#include "tunnel/nat.h"

#include <atomic>

#include "common/task/sync.h"
#include "common/xsync/map.h"

namespace nimbra::tunnel {

namespace {

// Held by shared pointer, so a call that has already loaded the entry can finish on it while
// Delete takes it out of the table.
struct Entry {
  constant::PacketSenderPtr sender;
  xsync::Map<std::string, net::PacketConnPtr> local_conns;
  xsync::Map<std::string, std::shared_ptr<task::Event>> local_locks;
};
using EntryPtr = std::shared_ptr<Entry>;

class Table final : public constant::NatTable {
 public:
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      const std::string& key, const std::function<constant::PacketSenderPtr()>& make) override {
    auto [e, loaded] = map_.LoadOrStoreFn(key, [&] {
      auto n = std::make_shared<Entry>();
      // Set before the entry is returned to the map, so a caller that finds the entry also finds
      // its sender.
      n->sender = make();
      return n;
    });
    return {e->sender, loaded};
  }

  void Delete(const std::string& key) override { map_.LoadAndDelete(key); }

  bool AddForLocalConn(const std::string& key, const std::string& local_key, net::PacketConnPtr conn) override {
    auto e = Get(key);
    // False tells the caller that the flow is gone and the connection was not stored.
    if (!e) return false;
    e->local_conns.Store(local_key, std::move(conn));
    return true;
  }

  net::PacketConnPtr GetForLocalConn(const std::string& key, const std::string& local_key) override {
    auto e = Get(key);
    if (!e) return nullptr;
    return e->local_conns.Load(local_key).first;
  }

  void DeleteForLocalConn(const std::string& key, const std::string& local_key) override {
    if (auto e = Get(key)) e->local_conns.LoadAndDelete(local_key);
  }

  std::pair<std::shared_ptr<task::Event>, bool> GetOrCreateLockForLocalConn(const std::string& key,
                                                                            const std::string& local_key) override {
    auto e = Get(key);
    // Check the pointer before the flag: false comes back both here and when a new event was made.
    if (!e) return {nullptr, false};
    return e->local_locks.LoadOrStoreFn(local_key, [] { return std::make_shared<task::Event>(); });
  }

  void DeleteLockForLocalConn(const std::string& key, const std::string& local_key) override {
    if (auto e = Get(key)) e->local_locks.LoadAndDelete(local_key);
  }

  void RangeForLocalConn(const std::string& key,
                         const std::function<bool(const std::string&, const net::PacketConnPtr&)>& visit) override {
    auto e = Get(key);
    if (!e) return;
    e->local_conns.Range([&](const std::string& k, const net::PacketConnPtr& c) { return visit(k, c); });
  }

 private:
  EntryPtr Get(const std::string& key) { return map_.Load(key).first; }

  xsync::Map<std::string, EntryPtr> map_;
};

class WriteBackProxyImpl final : public constant::WriteBackProxy {
 public:
  explicit WriteBackProxyImpl(constant::PacketWriteBackPtr wb) : wb_(std::move(wb)) {}
  Task<Result<size_t>> WriteBack(net::ConstBytes b, net::AddrPort from) override {
    // Takes its own reference, so a swap during the awaited write cannot destroy the target in
    // use.
    auto wb = wb_.load(std::memory_order_acquire);
    if (!wb) co_return Fail(ErrClosed);
    auto r = co_await wb->WriteBack(b, std::move(from));
    co_return r;
  }
  void UpdateWriteBack(constant::PacketWriteBackPtr wb) override { wb_.store(std::move(wb), std::memory_order_release); }

 private:
  std::atomic<constant::PacketWriteBackPtr> wb_;
};

}  // namespace

std::shared_ptr<constant::NatTable> NewNatTable() { return std::make_shared<Table>(); }

constant::WriteBackProxyPtr NewWriteBackProxy(constant::PacketWriteBackPtr wb) {
  return std::make_shared<WriteBackProxyImpl>(std::move(wb));
}

}  // namespace nimbra::tunnel
