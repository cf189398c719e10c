// An io_context on a thread of its own, for benchmarks whose sides must not
// share a thread.
#pragma once

#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "common/asio/asio.h"

namespace nimbra::bench {

struct Loop {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread thread{[this] { ctx.run(); }};
  ~Loop() {
    guard.reset();
    ctx.stop();
    thread.join();
  }
  Executor Ex() { return ctx.get_executor(); }
};

}  // namespace nimbra::bench
