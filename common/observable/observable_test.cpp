#include "common/observable/observable.h"

#include <vector>

#include <gtest/gtest.h>

namespace nimbra::observable {
namespace {

using Source = task::Channel<int>;

Task<void> Send(Source& src, int v) { co_await src.async_send(boost::system::error_code{}, v, use_nothrow); }

// Reads a subscription until it is closed.
Task<std::vector<int>> Drain(Subscription<int> sub) {
  std::vector<int> got;
  for (;;) {
    auto v = co_await sub->Receive();
    if (!v) break;
    got.push_back(*v);
  }
  co_return got;
}

TEST(Observable, DeliversInOrderAndEndsWithTheSource) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto src = std::make_shared<Source>(ex, 0);  // unbuffered, as the log's
    auto o = Observable<int>::New(src);
    auto a = o->Subscribe();
    auto b = o->Subscribe();
    for (int i = 0; i < 5; ++i) co_await Send(*src, i);
    src->close();
    co_await o->Done();
    auto got_a = co_await Drain(*a);
    auto got_b = co_await Drain(*b);
    EXPECT_EQ(got_a, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(got_b, got_a);
    auto late = o->Subscribe();
    EXPECT_FALSE(late.has_value());
    if (!late) {
      EXPECT_EQ(late.error().Message(), "observable is closed");
    }
    // Removing an already closed subscriber does not close it again.
    o->UnSubscribe(*a);
    o->UnSubscribe(*a);
  });
}

TEST(Observable, UnSubscribeStopsDeliveryAndIgnoresStrangers) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto src = std::make_shared<Source>(ex, 0);
    auto o = Observable<int>::New(src);
    co_await Send(*src, 100);  // nobody listens: taken and dropped
    auto a = o->Subscribe();
    co_await Send(*src, 1);
    o->UnSubscribe(*a);
    o->UnSubscribe(std::make_shared<Queue<int>>(1));  // never subscribed
    co_await Send(*src, 2);
    auto got = co_await Drain(*a);
    EXPECT_EQ(got, std::vector<int>{1});
    src->close();
    co_await o->Done();
  });
}

// A reader that never reads must stall neither the source, nor the other
// subscribers, nor its own UnSubscribe.
TEST(Observable, StalledSubscriberDoesNotStallOthers) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto src = std::make_shared<Source>(ex, 0);
    auto o = Observable<int>::New(src);
    auto stalled = o->Subscribe();
    auto live = o->Subscribe();
    std::vector<int> got;
    const int n = static_cast<int>(kSubscriberBuffer) * 2;
    for (int i = 0; i < n; ++i) {
      co_await Send(*src, i);
      auto v = co_await (*live)->Receive();
      if (v) got.push_back(*v);
    }
    EXPECT_EQ(got.size(), static_cast<size_t>(n));
    o->UnSubscribe(*stalled);
    auto kept = co_await Drain(*stalled);
    EXPECT_EQ(kept.size(), kSubscriberBuffer);  // the first 200, the rest dropped
    EXPECT_EQ(kept.front(), 0);
    src->close();
    co_await o->Done();
  });
}

}  // namespace
}  // namespace nimbra::observable
