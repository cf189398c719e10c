// Binds a connection to a context for the length of a handshake: when the
// context ends (a dial time-out, a cancel), the connection is closed under
// the handshake, whose blocked read or write then fails; Done reports the
// context's error in place of the closed-connection error.
//
//   auto bound = SetupContextForConn(ctx, conn);
//   auto r = co_await Handshake(*conn);
//   co_await bound.Done(r);  // r becomes ctx's error if ctx ended meanwhile
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "common/net/conn.h"
#include "common/task/context.h"
#include "common/task/sync.h"

namespace nimbra::net {

class ConnContextBinding {
 public:
  ConnContextBinding() = default;
  ConnContextBinding(ConnContextBinding&&) noexcept = default;
  ConnContextBinding& operator=(ConnContextBinding&&) noexcept = default;

  // Ends the binding. When the context ended while bound, waits until the
  // connection has been closed and gives the context's error; otherwise
  // returns at once with nullopt and the connection stays usable. Later
  // calls give the same answer.
  Task<std::optional<Error>> Done();

  // Done, storing the context's error (if any) into `result`.
  template <typename T>
  Task<void> Done(Result<T>& result) {
    std::optional<Error> err = co_await Done();
    if (err) result = Fail(*err);
  }

 private:
  friend ConnContextBinding SetupContextForConn(const task::Context& ctx, ConnPtr conn);
  struct Shared {
    // 0 bound, 1 the close action ran (or runs), 2 unbound before it could.
    std::atomic<int> phase{0};
    task::Event closed;
  };
  task::Context ctx_;
  std::shared_ptr<Shared> shared_;
  task::Registration reg_;
};

ConnContextBinding SetupContextForConn(const task::Context& ctx, ConnPtr conn);

}  // namespace nimbra::net
