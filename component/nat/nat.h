// The UDP NAT table: each flow's key to the flow's packet sender, and the
// write-back holder through which replies follow the latest packet's path.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "common/xsync/map.h"
#include "constant/tunnel.h"

namespace nimbra::nat {

// Has no mutex of its own and relies on xsync::Map for concurrent use: each call touches the outer
// map once and then, if needed, one inner map of the entry it found.
class Table final : public constant::NatTable {
 public:
  bool AddForLocalConn(const std::string& key, const std::string& local_key, net::PacketConnPtr conn) override;
  void Delete(const std::string& key) override;
  void Close(const std::string& key) override;
  void DeleteForLocalConn(const std::string& key, const std::string& local_key) override;
  void DeleteLockForLocalConn(const std::string& key, const std::string& local_key) override;
  net::PacketConnPtr GetForLocalConn(const std::string& key, const std::string& local_key) override;
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      const std::string& key, const std::function<constant::PacketSenderPtr()>& make) override;
  std::pair<std::shared_ptr<task::Event>, bool> GetOrCreateLockForLocalConn(const std::string& key,
                                                                            const std::string& local_key) override;
  void RangeForLocalConn(const std::string& key,
                         const std::function<bool(const std::string&, const net::PacketConnPtr&)>& visit) override;

 private:
  // GetOrCreate fills sender before the entry is stored and no method replaces it later, so it is
  // read without a lock.
  struct Entry {
    constant::PacketSenderPtr sender;
    xsync::Map<std::string, net::PacketConnPtr> local_conns;
    // An event stays here until DeleteLockForLocalConn removes it or the entry goes; deleting the
    // connection leaves it in place.
    xsync::Map<std::string, std::shared_ptr<task::Event>> local_locks;
  };
  // Gives null for an unknown key, which callers test before use.
  std::shared_ptr<Entry> Find(const std::string& key) { return table_.Load(key).first; }
  xsync::Map<std::string, std::shared_ptr<Entry>> table_;
};

std::shared_ptr<Table> New();

class writeBackProxy final : public constant::WriteBackProxy {
 public:
  explicit writeBackProxy(constant::PacketWriteBackPtr wb) : wb_(std::move(wb)) {}
  Task<Result<size_t>> WriteBack(net::ConstBytes b, net::AddrPort from) override;
  // A WriteBack that has already loaded the old target finishes on it; later calls use the new
  // one.
  void UpdateWriteBack(constant::PacketWriteBackPtr wb) override { std::atomic_store(&wb_, std::move(wb)); }

 private:
  constant::PacketWriteBackPtr wb_;  // read and replaced atomically
};

constant::WriteBackProxyPtr NewWriteBackProxy(constant::PacketWriteBackPtr wb);

}  // namespace nimbra::nat
