// The bidirectional relay and the copy routine under it.
//
// The copy routine looks through connection layers: before each transfer it
// unwraps the source while ReaderReplaceable and the destination while
// WriterReplaceable (each side separately), gathering the byte counters of
// the layers it skips so counting stays right; cached bytes (ReadCached) go
// first; a layer that may become skippable (Reader/WriterPossiblyReplaceable)
// has at most 10 buffers moved through it before the routine settles. Bytes go
// through a pooled buffer taken per transfer, so an idle kernel-socket source
// holds none; between two kernel sockets a flow that proves long moves on
// with splice(2) through a pipe borrowed only while bytes are in flight.
#pragma once

#include <cstdint>
#include <optional>

#include "common/net/conn.h"

namespace nimbra::net {

struct CopyOptions {
  // Use splice(2) when both innermost ends are kernel sockets,
  bool splice = true;
  // once this many bytes of the flow went through pooled buffers.
  uint64_t splice_after = 64 * 1024;
};

struct CopyResult {
  uint64_t bytes = 0;
  std::optional<Error> err;  // end of stream is no error
};

// Copies from src to dst until src ends or an operation fails. When the very
// first transfer fails before any byte moved, the error is first offered to
// the first handshake-failure hook found on src's layers.
Task<CopyResult> Copy(ConnPtr dst, ConnPtr src, CopyOptions options = {});

// Moves bytes both ways until both directions have ended, then closes left
// and then right. A direction that ends with an error closes its destination
// fully; one that reaches end of stream half-closes it (CloseWrite). The
// right-to-left direction runs in a task of its own on the caller's executor.
Task<void> Relay(ConnPtr left, ConnPtr right, CopyOptions options = {});

// Half-closes the sending side with the first layer (c first) that offers a
// half-close; with none, closes c fully. Errors are ignored.
void CloseWrite(Conn& c);

// The first layer of c, from the top down, that answers its client when the
// connection fails before any byte has moved; null when none does.
HandshakeFailure* FindHandshakeHook(Conn* c);

// True when c or a layer under it still owes its handshake and sends it with
// the first bytes written.
bool NeedHandshake(const Conn& c);

// c with dependable read deadlines: unchanged when c, or a layer on its
// skippable reading path, is an in-memory pipe end or a read-deadline
// connection; else wrapped in one.
ConnPtr NewDeadlineConn(ConnPtr c);

}  // namespace nimbra::net
