/*
 * Queues lines from any thread and lets one coroutine write them out in batches. Enqueue drops or
 * queues a line under the mutex and starts Drain when none is running. Drain clears draining_ in
 * the same locked section that finds the queue empty, so a line queued later starts a new drain
 * and none is left behind. Logging, spawning and writing happen outside the mutex.
 */
#include "core/writer.h"

#include <chrono>

#include "common/task/spawn.h"
#include "core/server.h"
#include "log/log.h"

namespace nimbra::core {

namespace {
// Lines are gathered into writes of about this size.
constexpr size_t kBatch = 64 << 10;
// How long a push waits for company before it is written.
constexpr auto kPushHold = std::chrono::milliseconds(10);
}  // namespace

void ChannelWriter::Attach(net::ConnPtr c) {
  std::lock_guard lock(mu_);
  conn_ = std::move(c);
  hold_ = conn_ ? std::make_shared<asio::steady_timer>(conn_->GetExecutor()) : nullptr;
}

void ChannelWriter::Enqueue(std::string line, bool push) {
  net::ConnPtr c;
  std::shared_ptr<asio::steady_timer> hold, wake;
  bool started_dropping = false;
  {
    std::lock_guard lock(mu_);
    if (!conn_) return;
    // Drain subtracts a push's size on taking it, so only waiting pushes count. With a limit of
    // 65536 and 65500 bytes queued, a push of 36 bytes fits and one of 37 is dropped.
    if (push && push_bytes_ + line.size() > push_limit_) {
      ++dropped_;
      if (!dropping_) {
        dropping_ = true;
        // dropped_ already includes this line, hence the minus one: an episode that raises it from
        // 7 to 12 starts at 7 and reports 5.
        dropped_at_start_ = dropped_ - 1;
        started_dropping = true;
      }
    } else {
      if (push) push_bytes_ += line.size();
      queue_.push_back({std::move(line), push});
      if (!draining_) {
        draining_ = true;
        c = conn_;
        if (push) {
          holding_ = true;
          hold = hold_;
        }
      } else if (!push && holding_) {
        holding_ = false;
        wake = hold_;
      }
    }
  }
  // Logged outside the lock: the log line is itself a push.
  if (started_dropping)
    log::Print(log::LogLevel::WARNING, "[IPC] the desktop program is not reading: pushed messages are dropped");
  if (c) task::Spawn(c->GetExecutor(), Drain(c, std::move(hold)), "ipc writer");
  // Posted after the drain's own start, so the wait it cancels has begun.
  if (wake) asio::post(wake->get_executor(), [wake] { wake->cancel(); });
}

void ChannelWriter::Flush() {
  std::unique_lock lock(mu_);
  // Tests draining_ and not the queue, because the last batch leaves the queue before it is
  // written.
  idle_.wait_for(lock, std::chrono::seconds(3), [&] { return !draining_; });
}

bool ChannelWriter::Attached() const {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

uint64_t ChannelWriter::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

Task<void> ChannelWriter::Drain(net::ConnPtr c, std::shared_ptr<asio::steady_timer> hold) {
  if (hold) {
    hold->expires_after(kPushHold);
    auto [ec] = co_await hold->async_wait(use_nothrow);
    (void)ec;  // cancelled by a reply: write now
    std::lock_guard lock(mu_);
    holding_ = false;
  }
  std::string batch;
  for (;;) {
    uint64_t episode = 0;
    batch.clear();
    {
      std::lock_guard lock(mu_);
      // An empty batch takes its first line whatever the size, so a line longer than kBatch still
      // goes out, alone.
      while (!queue_.empty() && (batch.empty() || batch.size() + queue_.front().text.size() <= kBatch)) {
        auto& l = queue_.front();
        if (l.push) push_bytes_ -= l.text.size();
        batch += l.text;
        queue_.pop_front();
      }
      if (batch.empty()) {
        if (dropping_) {
          dropping_ = false;
          episode = dropped_ - dropped_at_start_;
        }
        draining_ = false;
        idle_.notify_all();
      }
    }
    if (batch.empty()) {
      if (episode)
        log::Print(log::LogLevel::WARNING,
                   fmt::format("[IPC] {} pushed messages were dropped while the desktop program was not reading",
                               episode));
      co_return;
    }
    auto w = co_await c->Write(net::AsBytes(batch));
    if (!w) IpcLog("[E-IPC-02] server write error: " + w.error().Message());
  }
}

}  // namespace nimbra::core
