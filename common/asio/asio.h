// The engine's view of Boost.Asio. Asio is compiled once (asio.cpp, with
// BOOST_ASIO_SEPARATE_COMPILATION set on every user through this target), so
// including this header costs declarations, not implementations.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbra {
namespace asio = boost::asio;
using Executor = asio::any_io_executor;

template <typename T = void>
using Task = asio::awaitable<T>;

// Completion token for "await and get (error_code, results...) as a tuple",
// the only form the engine uses: no exceptions escape an I/O call.
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
}  // namespace nimbra
