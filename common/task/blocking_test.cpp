// A loop torn down while a blocking job it awaits still runs: the teardown
// waits for the job, and the completion it then hands over is dropped with
// the awaiting frame, on a scheduler that is still there.
#include "common/task/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace nimbra::task {
namespace {

// Opens the gate from its shutdown. Added to the loop after the job's own
// service, it is shut down before it (newest first): the job is let go just
// as the loop's teardown begins.
class Gate final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  Gate(asio::execution_context& ctx, std::promise<void>* open) : service(ctx), open_(open) {}

 private:
  void shutdown() override { open_->set_value(); }
  std::promise<void>* open_;
};
asio::execution_context::id Gate::id;

Task<void> AwaitJob(std::shared_ptr<int> held, std::promise<void>* started, std::shared_future<void> open,
                    std::atomic<bool>* finished) {
  auto job = [started, open, finished] {
    started->set_value();
    open.wait();
    // Lets a teardown that does not wait run to its end first, so that
    // such a fault shows every time; one that waits passes regardless.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished->store(true);
    return 1;
  };
  co_await RunBlocking(std::move(job));
  ADD_FAILURE() << "the completion ran on a loop that was stopped";
  (void)held;
}

TEST(RunBlocking, LoopTornDownWhileItsJobRunsWaitsForTheJob) {
  std::promise<void> started, open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> finished{false};
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> frame = held;
  {
    asio::io_context io;
    asio::co_spawn(io, AwaitJob(std::move(held), &started, opened, &finished), asio::detached);
    std::thread runner([&io] { io.run(); });
    started.get_future().wait();
    io.stop();
    runner.join();
    asio::make_service<Gate>(io, &open);
  }
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(frame.expired()) << "the awaiting frame outlived its loop";
}

}  // namespace
}  // namespace nimbra::task
