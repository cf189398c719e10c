// Test support: a NAT table that holds nothing, for tunnels that never see UDP.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "constant/tunnel.h"

namespace nimbra::proxydialer::testing {

// Answers each call with a fixed result and keeps no state: removals do nothing, lookups give null
// and callbacks are never run.
class NoNat : public constant::NatTable {
 public:
  // False reports that nothing was added; the connection passed in is not kept.
  bool AddForLocalConn(const std::string&, const std::string&, net::PacketConnPtr) override { return false; }
  void Delete(const std::string&) override {}
  void Close(const std::string&) override {}
  void DeleteForLocalConn(const std::string&, const std::string&) override {}
  void DeleteLockForLocalConn(const std::string&, const std::string&) override {}
  net::PacketConnPtr GetForLocalConn(const std::string&, const std::string&) override { return nullptr; }
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(const std::string&,
                                                         const std::function<constant::PacketSenderPtr()>&) override {
    // The factory is not called, so there is no sender even though the name promises one; code
    // that uses the result unchecked would dereference null.
    return {nullptr, false};
  }
  std::pair<std::shared_ptr<task::Event>, bool> GetOrCreateLockForLocalConn(const std::string&,
                                                                            const std::string&) override {
    // The event is null too, so there is nothing to wait on.
    return {nullptr, false};
  }
  void RangeForLocalConn(const std::string&,
                         const std::function<bool(const std::string&, const net::PacketConnPtr&)>&) override {}
};

}  // namespace nimbra::proxydialer::testing
