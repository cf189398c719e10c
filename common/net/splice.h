// Linux splice(2) between two kernel sockets through a pipe pair, driven by
// the sockets' readiness waits on the connection's executor (no thread ever
// blocks in the kernel).
#pragma once

#include <cstdint>
#include <vector>

#include "common/net/conn.h"

namespace nimbra::net::detail {

struct Counters {
  std::vector<ByteCounter*> list;
  void Count(size_t n) const {
    for (auto* c : list) c->Count(n);
  }
};

// Moves bytes from src's socket to dst's with splice(2) through a pipe, one
// non-blocking step at a time; the caller waits for what a step needs (in its
// own coroutine frame, so an idle direction keeps no frame of ours). Both
// must be kernel sockets (NativeHandle() >= 0) on the calling executor.
//
// The pipe is borrowed from the calling thread's spare pipes only while bytes
// are in flight and given back empty before a wait for readability, so an
// idle direction holds no pipe and a new flow rarely makes one.
class Splicer {
 public:
  enum class Need { kDone, kReadable, kWritable };

  Splicer() = default;
  Splicer(const Splicer&) = delete;
  Splicer& operator=(const Splicer&) = delete;
  ~Splicer();

  // Checks both ends and readies the thread for splicing: ErrNotSupported
  // when no pipe can be had, ErrClosed when either end is closed.
  Result<> Open(Conn& src, Conn& dst);
  // Moves what can move without waiting. kDone at end of stream (success),
  // else the readiness to wait for before the next step; an error ends it.
  Result<Need> Step(Conn& src, Conn& dst, const Counters& rc, const Counters& wc, uint64_t& total);

  // Spare pipes kept by the calling thread (for tests and benchmarks).
  static size_t SparePipes();

 private:
  void Release();

  int pipe_[2] = {-1, -1};
  size_t chunk_ = 0;
  size_t in_pipe_ = 0;
  int sfd_ = -1, dfd_ = -1;
};

}  // namespace nimbra::net::detail
