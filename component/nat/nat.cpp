/*
 * Keeps one shared entry per flow key, holding the flow's sender and the connections and locks
 * stored under its local keys. GetOrCreate is the only method that adds an entry; the methods for
 * local connections look it up first and change nothing when the key is absent. Lookups return a
 * shared pointer, so an entry removed by another thread stays alive until the current call ends.
 */
#include "component/nat/nat.h"

#include "common/task/sync.h"

namespace nimbra::nat {

bool Table::AddForLocalConn(const std::string& key, const std::string& local_key, net::PacketConnPtr conn) {
  auto e = Find(key);
  if (!e) return false;
  e->local_conns.Store(local_key, std::move(conn));
  return true;
}

// Only forgets the entry: unlike Close, it leaves the sender open.
void Table::Delete(const std::string& key) { table_.LoadAndDelete(key); }

void Table::Close(const std::string& key) {
  // The entry leaves the table before its sender is closed, so a repeated call finds nothing to
  // close.
  auto [e, found] = table_.LoadAndDelete(key);
  if (found && e && e->sender) e->sender->Close();
}

void Table::DeleteForLocalConn(const std::string& key, const std::string& local_key) {
  if (auto e = Find(key)) e->local_conns.LoadAndDelete(local_key);
}

void Table::DeleteLockForLocalConn(const std::string& key, const std::string& local_key) {
  if (auto e = Find(key)) e->local_locks.LoadAndDelete(local_key);
}

net::PacketConnPtr Table::GetForLocalConn(const std::string& key, const std::string& local_key) {
  auto e = Find(key);
  if (!e) return nullptr;
  return e->local_conns.Load(local_key).first;
}

std::pair<constant::PacketSenderPtr, bool> Table::GetOrCreate(const std::string& key,
                                                              const std::function<constant::PacketSenderPtr()>& make) {
  // The sender is made inside the callback, so no call to make is needed when the key is already
  // present.
  auto [e, loaded] = table_.LoadOrStoreFn(key, [&] {
    auto fresh = std::make_shared<Entry>();
    fresh->sender = make();
    return fresh;
  });
  return {e->sender, loaded};
}

std::pair<std::shared_ptr<task::Event>, bool> Table::GetOrCreateLockForLocalConn(const std::string& key,
                                                                                 const std::string& local_key) {
  auto e = Find(key);
  if (!e) return {nullptr, false};
  return e->local_locks.LoadOrStoreFn(local_key, [] { return std::make_shared<task::Event>(); });
}

void Table::RangeForLocalConn(const std::string& key,
                              const std::function<bool(const std::string&, const net::PacketConnPtr&)>& visit) {
  auto e = Find(key);
  if (!e) return;
  e->local_conns.Range([&](const std::string& k, const net::PacketConnPtr& c) { return visit(k, c); });
}

std::shared_ptr<Table> New() { return std::make_shared<Table>(); }

Task<Result<size_t>> writeBackProxy::WriteBack(net::ConstBytes b, net::AddrPort from) {
  // Takes its own reference, so UpdateWriteBack can swap wb_ while this coroutine is suspended
  // without destroying the target in use.
  auto wb = std::atomic_load(&wb_);
  if (!wb) co_return Fail(ErrClosed);
  co_return co_await wb->WriteBack(b, from);
}

constant::WriteBackProxyPtr NewWriteBackProxy(constant::PacketWriteBackPtr wb) {
  return std::make_shared<writeBackProxy>(std::move(wb));
}

}  // namespace nimbra::nat
