// The serialised writer of the request channel: whole lines, in order, one
// drain task per burst, no lock held across a write. Replies are always
// queued; pushes (events the desktop program did not ask for) are dropped
// while the pushes already queued exceed a bound, so a desktop program that
// stops reading costs a bounded amount of memory. A push that finds the
// writer idle is held for a few milliseconds so that the pushes of many
// connections share one write and one wake-up of the writer's thread; a
// reply ends the hold at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "common/net/conn.h"

namespace nimbra::core {

class ChannelWriter {
 public:
  explicit ChannelWriter(size_t push_limit_bytes) : push_limit_(push_limit_bytes) {}

  // Lines queued before a connection is attached are discarded.
  void Attach(net::ConnPtr c);
  // Each line ends with its line feed already.
  void Reply(std::string line) { Enqueue(std::move(line), false); }
  void Push(std::string line) { Enqueue(std::move(line), true); }
  // Waits up to 3 seconds for the queue to empty.
  void Flush();
  // Pushes dropped since start.
  uint64_t Dropped() const;
  // Whether a connection takes lines: pushes made before one is attached
  // are discarded, so their makers may skip building them.
  bool Attached() const;

 private:
  struct Line {
    std::string text;
    bool push;
  };
  void Enqueue(std::string line, bool push);
  Task<void> Drain(net::ConnPtr c, std::shared_ptr<asio::steady_timer> hold);

  const size_t push_limit_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  net::ConnPtr conn_;
  std::shared_ptr<asio::steady_timer> hold_;  // on conn_'s executor
  bool holding_ = false;                      // a drain waits out the hold
  std::deque<Line> queue_;
  size_t push_bytes_ = 0;  // bytes of the queued pushes
  bool draining_ = false;
  bool dropping_ = false;  // since the last time the queue ran empty
  uint64_t dropped_ = 0;
  uint64_t dropped_at_start_ = 0;  // dropped_ when the current episode began
};

}  // namespace nimbra::core
