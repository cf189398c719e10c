// The read side of the adapters' in-memory packet flows: a bounded channel
// that the producer fills and a `closed` event that ends every wait.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/errors/error.h"
#include "common/task/sync.h"

namespace nimbra::outbound {

// The next queued item (T named by the caller: the channel alias hides it
// from deduction), or ErrClosed once `closed` is set (also when it is
// set while the receive waits).
template <class T>
Task<Result<T>> ReceiveQueued(task::Channel<T>& queue, task::Event& closed) {
  using namespace asio::experimental::awaitable_operators;
  if (closed.IsSet()) co_return Fail(ErrClosed);
  auto receive = queue.async_receive(use_nothrow);
  auto ended = closed.Wait();
  auto r = co_await (std::move(receive) || std::move(ended));
  if (r.index() != 0 || closed.IsSet()) co_return Fail(ErrClosed);
  auto [ec, item] = std::move(std::get<0>(r));
  if (ec) co_return Fail(ErrClosed);
  co_return std::move(item);
}

}  // namespace nimbra::outbound
