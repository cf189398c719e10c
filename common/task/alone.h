// Contexts a thread runs alone. A worker's io_context is run by its thread
// only; code on that thread then sees every reactor event of the context in
// order, which lets kernel sockets skip Asio's re-registration of a
// descriptor before each wait (common/net/quiet.h).
#pragma once

#include "common/asio/asio.h"

namespace nimbra::task {

// Whether the calling thread is the only one running `ex`'s io_context.
bool RunsAlone(const Executor& ex);

// Marks `ctx` as run by this thread alone while the scope lives (the
// workers do; a test running its own context on one thread may).
class AloneScope {
 public:
  explicit AloneScope(const asio::execution_context& ctx);
  ~AloneScope();
  AloneScope(const AloneScope&) = delete;
  AloneScope& operator=(const AloneScope&) = delete;

 private:
  const asio::execution_context* prev_;
};

}  // namespace nimbra::task
