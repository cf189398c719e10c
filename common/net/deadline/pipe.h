// A synchronous in-memory stream pair: a write waits until the other end's
// reads have taken all of it (a zero-byte write waits for one read, which
// returns 0). Each end has its own read and write deadlines. The two ends may
// live on different executors: every hand-off goes through a lock and a
// posted wake-up, never a shared executor.
#pragma once

#include <utility>

#include "common/net/conn.h"

namespace nimbra::net::deadline {

inline const ErrorKind ErrClosedPipe{"io: read/write on closed pipe"};
inline const ErrorKind ErrShortBuffer{"short buffer"};

// The room a WaitReadBuffer buffer leaves around its data.
struct ReadWaitOptions {
  size_t front_headroom = 0;
  size_t rear_headroom = 0;
  size_t mtu = 0;  // payload room; 0 means 32,768 bytes
};

class PipeEnd;

// Ends on the given executors (GetExecutor reports them; operations wait on
// whatever executor calls them).
std::pair<net::ConnPtr, net::ConnPtr> Pipe(const Executor& a, const Executor& b);
inline std::pair<net::ConnPtr, net::ConnPtr> Pipe(const Executor& ex) { return Pipe(ex, ex); }

// True for an end of a Pipe.
bool IsPipe(const net::Conn* c);

// The read-waiter operations of a pipe end (for callers that want the data in
// a buffer of their own).
bool InitializeReadWaiter(net::Conn& pipe_end, const ReadWaitOptions& options);
Task<Result<pool::Buffer>> WaitReadBuffer(net::Conn& pipe_end);

}  // namespace nimbra::net::deadline
