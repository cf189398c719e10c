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

// Moves bytes from src's socket to dst's until end of stream (success) or an
// error. Both must be kernel sockets (NativeHandle() >= 0) on the calling
// executor. ErrNotSupported before any byte moved when no pipe could be made.
Task<Result<>> SpliceCopy(Conn& src, Conn& dst, const Counters& rc, const Counters& wc, uint64_t& total);

}  // namespace nimbra::net::detail
