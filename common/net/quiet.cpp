/*
 * Reaches two private Asio members through explicit template instantiations, and wraps them as the
 * two functions the waits in quiet.h call. It depends on those members' exact names and types, so
 * an Asio that changes them stops this from compiling.
 */
#include "common/net/quiet.h"

#if !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)

namespace nimbra::net::quiet::detail {

namespace {

using Flags = bool (DescriptorState::*)[ad::epoll_reactor::max_ops];

// An explicit instantiation may name a private member; this one hands the
// member's address to the friend below.
struct Tag {
  friend Flags Member(Tag);
};
template <Flags M>
struct Expose {
  friend Flags Member(Tag) { return M; }
};
// This instantiation gives Member(Tag) its body; without it SpeculativeFlags would not link.
template struct Expose<&DescriptorState::try_speculative_>;

using AcceptorImpl = ad::io_object_impl<ad::reactive_socket_service<asio::ip::tcp>, asio::any_io_executor>;
using AcceptorMember = AcceptorImpl asio::ip::tcp::acceptor::*;
struct AcceptorTag {
  friend AcceptorMember Member(AcceptorTag);
};
template <AcceptorMember M>
struct ExposeAcceptor {
  friend AcceptorMember Member(AcceptorTag) { return M; }
};
template struct ExposeAcceptor<&asio::ip::tcp::acceptor::impl_>;

}  // namespace

// The Tag argument lets lookup find Member, a friend declared only inside classes.
bool* SpeculativeFlags(DescriptorState* state) { return state->*Member(Tag{}); }

ad::reactive_socket_service<asio::ip::tcp>::implementation_type& Impl(asio::ip::tcp::acceptor& a) {
  return (a.*Member(AcceptorTag{})).get_implementation();
}

}  // namespace nimbra::net::quiet::detail

#endif  // !BOOST_ASIO_HAS_IO_URING_AS_DEFAULT
