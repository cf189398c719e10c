// The single translation unit that compiles Asio's implementation.
#include <boost/asio/detail/config.hpp>

// Not under a sanitizer: its allocator has a layout of its own, and its leak
// checker does not look inside mappings the program makes.
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <sys/mman.h>

#include <cstddef>
#include <new>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>

// The reactor keeps each socket's state for reuse until the reactor itself
// goes: one for every socket open at the busiest moment. Allocated from the
// heap among a burst's buffers and frames, each of those small objects would
// keep a page of what the burst freed resident for good (three a UDP
// association: some 40 MiB after 4,000 of them). They are carved from
// mappings of their own instead, which only they use. The specialisations
// precede Asio's implementation below, the only code that makes them.
namespace boost::asio::detail {
namespace {

using DescriptorState = epoll_reactor::descriptor_state;

// Per thread (a reactor makes its states on the thread that registers the
// socket, under its own lock), so carving takes no lock of its own. The
// mappings live as long as the process; the slot of a state whose reactor
// ended (a short-lived io_context of a download, say) goes on a free list
// of the thread that ended it and is taken again before any new carving,
// so what the slabs hold stays at the most states alive at once.
struct StateSlab {
  static constexpr std::size_t kSlot =
      (sizeof(DescriptorState) + alignof(DescriptorState) - 1) / alignof(DescriptorState) * alignof(DescriptorState);
  static constexpr std::size_t kChunk = std::size_t(256) << 10;
  static_assert(kSlot >= sizeof(void*));
  std::byte* next = nullptr;
  std::byte* end = nullptr;
  void* free = nullptr;  // slots given back, linked through their first word

  void Give(void* p) {
    *static_cast<void**>(p) = free;
    free = p;
  }

  void* Take() {
    if (free != nullptr) {
      void* p = free;
      free = *static_cast<void**>(p);
      return p;
    }
    if (next == nullptr || static_cast<std::size_t>(end - next) < kSlot) {
      void* m = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) throw std::bad_alloc();  // what Asio's own new would do
      next = static_cast<std::byte*>(m);
      end = next + kChunk;
    }
    void* p = next;
    next += kSlot;
    return p;
  }
};

thread_local StateSlab t_state_slab;

}  // namespace

template <>
DescriptorState* object_pool_access::create<DescriptorState, bool>(bool locking) {
  return new (t_state_slab.Take()) DescriptorState(locking);
}

// Runs when a reactor ends; the state's slot is kept for the next one.
template <>
void object_pool_access::destroy<DescriptorState>(DescriptorState* o) {
  o->~DescriptorState();
  t_state_slab.Give(o);
}

}  // namespace boost::asio::detail
#endif

#include <boost/asio/impl/src.hpp>
