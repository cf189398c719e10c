/*
 * Checks that threads racing on a new flow key share one sender, and that a write-back proxy sends
 * each packet to the target set last. The doubles do no network work, so the results depend only
 * on the table and the proxy.
 */
#include "component/nat/nat.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/task/spawn.h"

namespace nimbra::nat {
namespace {

class NullSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override {}
  Task<Result<>> DoSniff(constant::MetadataPtr) override { co_return Ok(); }
  void Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override {}
  net::IP RestoreReadFrom(const net::IP& from) override { return from; }
  void Send(constant::PacketAdapterPtr) override {}
};

TEST(Nat, ConcurrentFirstPacketsMakeOneEntry) {
  auto t = New();
  std::atomic<int> made{0};
  // One slot per thread, so the threads write their results without a lock.
  std::vector<constant::PacketSenderPtr> got(8);
  std::atomic<int> loaded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      auto [s, l] = t->GetOrCreate("flow", [&] {
        made++;
        return std::make_shared<NullSender>();
      });
      got[i] = s;
      loaded += l;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(made.load(), 1);
  // Of 8 calls, one makes the sender and the other 7 report it as loaded.
  EXPECT_EQ(loaded.load(), 7);
  for (auto& s : got) EXPECT_EQ(s, got[0]);
  int visited = 0;
  // The visitor would count each connection; a new entry has none.
  t->RangeForLocalConn("flow", [&](const std::string&, const net::PacketConnPtr&) { return ++visited > 0; });
  EXPECT_EQ(visited, 0);
  t->Delete("flow");
  auto [fresh, l] = t->GetOrCreate("flow", [] { return std::make_shared<NullSender>(); });
  EXPECT_FALSE(l);
  // The old sender is still held in got, so the new one can't have been given the same address.
  EXPECT_NE(fresh, got[0]);
}

class Recorder final : public constant::PacketWriteBack {
 public:
  Task<Result<size_t>> WriteBack(net::ConstBytes b, net::AddrPort) override {
    // Adds up bytes, not calls, so the totals 2 and 3 show which target got which packet.
    n += static_cast<int>(b.size());
    co_return b.size();
  }
  int n = 0;
};

TEST(Nat, WriteBackFollowsTheLatestTarget) {
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  auto wb = NewWriteBackProxy(a);
  task::RunSyncVoid([&]() -> Task<void> {
    (void)co_await wb->WriteBack(net::AsBytes("xx"), {});
    wb->UpdateWriteBack(b);
    (void)co_await wb->WriteBack(net::AsBytes("yyy"), {});
  });
  EXPECT_EQ(a->n, 2);
  EXPECT_EQ(b->n, 3);
}

}  // namespace
}  // namespace nimbra::nat
