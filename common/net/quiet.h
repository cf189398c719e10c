// Readiness waits on kernel sockets without Asio's re-registration.
//
// Asio's epoll reactor registers a descriptor once, edge-triggered, but
// before every async_wait it re-arms it (EPOLL_CTL_MOD), since it cannot
// know whether an edge went by while nothing waited: one system call per
// wait, several per proxied connection. Our sockets call recv/send/accept
// themselves first, so they do know: right after a call that would block
// nothing is queued, and the next arrival raises a fresh edge. Such a call
// clears the reactor's own "may be ready" mark of that direction
// (MarkDrained), every edge the reactor sees sets it again, and a wait while
// it is clear is queued without re-arming. While it is set, the wait is
// Asio's own. A read that came back short proves nothing: the peer's FIN
// may sit behind the bytes, its edge already taken.
//
// Only on a context the calling thread runs alone (task::RunsAlone): there
// no reactor turn can come between the call that would block and the wait,
// so no edge is lost.
//
// Under Asio's io_uring backend (NIMBRA_IO_URING) there is no reactor to
// skip: every wait is a one-shot poll submitted to the ring, so Usable is
// false and Wait is the object's own async_wait.
#pragma once

#include <boost/asio/detail/config.hpp>
#include <boost/asio/socket_base.hpp>
#include <utility>

#include "common/asio/asio.h"

#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)

namespace nimbra::net::quiet {

template <typename Object>
bool Usable(Object&) {
  return false;
}
template <typename Object>
void MarkDrained(Object&, asio::socket_base::wait_type) {}
template <typename Object>
bool Drained(Object&, asio::socket_base::wait_type) {
  return false;
}
template <typename Object, typename Token>
auto Wait(Object& o, asio::socket_base::wait_type w, Token&& token) {
  return o.async_wait(w, std::forward<Token>(token));
}

}  // namespace nimbra::net::quiet

#else

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/detail/reactive_wait_op.hpp>
#include <memory>
#include <type_traits>

#include "common/task/alone.h"

namespace nimbra::net::quiet {

namespace detail {

namespace ad = asio::detail;
static_assert(std::is_same_v<ad::reactor, ad::epoll_reactor>, "quiet waits are written for Asio's epoll reactor");

using DescriptorState = std::remove_pointer_t<ad::epoll_reactor::per_descriptor_data>;
// The reactor's per-direction "may be ready" flags (private to Asio; see
// quiet.cpp).
bool* SpeculativeFlags(DescriptorState* state);

// The reactor-side state of an Asio socket or acceptor (its protected
// implementation, reached through a member pointer taken in a derived class).
template <typename Object>
struct ImplOf : Object {
  static auto Member() { return &ImplOf::impl_; }
};
template <typename Object>
auto& Impl(Object& o) {
  return (o.*ImplOf<Object>::Member()).get_implementation();
}
// An acceptor keeps it private (quiet.cpp).
ad::reactive_socket_service<asio::ip::tcp>::implementation_type& Impl(asio::ip::tcp::acceptor& a);

// Per-operation cancellation of a queued wait, as Asio's own waits do it.
class Cancel {
 public:
  Cancel(ad::epoll_reactor* r, ad::epoll_reactor::per_descriptor_data* d, int fd, int op)
      : reactor_(r), data_(d), fd_(fd), op_(op) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)))
      reactor_->cancel_ops_by_key(fd_, *data_, op_, this);
  }

 private:
  ad::epoll_reactor* reactor_;
  ad::epoll_reactor::per_descriptor_data* data_;
  int fd_;
  int op_;
};

inline int OpType(asio::socket_base::wait_type w) {
  return w == asio::socket_base::wait_write ? ad::epoll_reactor::write_op : ad::epoll_reactor::read_op;
}

}  // namespace detail

// Whether waits on `o` may be quiet from this thread.
template <typename Object>
bool Usable(Object& o) {
  return o.is_open() && task::RunsAlone(o.get_executor());
}

// Records that a call of direction `w` on `o` would block now. Only where
// Usable(o).
template <typename Object>
void MarkDrained(Object& o, asio::socket_base::wait_type w) {
  auto* state = detail::Impl(o).reactor_data_;
  if (state) detail::SpeculativeFlags(state)[detail::OpType(w)] = false;
}

// Whether the direction is known drained with no edge seen since.
template <typename Object>
bool Drained(Object& o, asio::socket_base::wait_type w) {
  auto* state = detail::Impl(o).reactor_data_;
  return state && !detail::SpeculativeFlags(state)[detail::OpType(w)];
}

// Waits for direction `w` of `o`: queued without re-arming while it is
// drained, Asio's own wait otherwise. Same completion as async_wait,
// including per-operation cancellation through the token's slot.
template <typename Object, typename Token>
auto Wait(Object& o, asio::socket_base::wait_type w, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&o, w](auto handler) {
        using Handler = decltype(handler);
        using IoExecutor = typename Object::executor_type;
        if (!Usable(o) || !Drained(o, w)) {
          o.async_wait(w, std::move(handler));
          return;
        }
        auto& impl = detail::Impl(o);
        auto& reactor = asio::use_service<detail::ad::epoll_reactor>(asio::query(o.get_executor(), asio::execution::context));
        const int op_type = detail::OpType(w);
        const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        using Op = detail::ad::reactive_wait_op<Handler, IoExecutor>;
        typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(boost::system::error_code(), handler, o.get_executor());
        if (slot.is_connected())
          p.p->cancellation_key_ =
              &slot.template emplace<detail::Cancel>(&reactor, &impl.reactor_data_, impl.socket_, op_type);
        // Speculation allowed: with the flag clear the reactor queues the
        // wait as it is (a write wait adds EPOLLOUT once per socket).
        reactor.start_op(op_type, impl.socket_, impl.reactor_data_, p.p, is_continuation, true);
        p.v = p.p = nullptr;
      },
      token);
}

}  // namespace nimbra::net::quiet

#endif  // BOOST_ASIO_HAS_IO_URING_AS_DEFAULT
