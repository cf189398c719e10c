// What the buffer pool keeps idle, and giving it back.
//
// A class's shared list keeps at most KeepBound(class, peak) idle buffers,
// the peak being the most of the class out at once (in use or in a thread's
// cache) over the last two trims; what comes back past that goes to the
// system at once. A Trim, run once a second, frees what stayed idle since the
// previous one, so a burst's buffers leave within seconds of its end and the
// pool settles back to what the load in use needs.
#pragma once

#include <cstddef>

#include "common/pool/pool.h"

namespace nimbra::pool {

// The floor (at least a thread cache's batch, so a cache refilling and
// spilling never meets an empty list), or a quarter of the peak.
inline constexpr size_t kKeepFloorBytes = size_t(1) << 20;
inline constexpr size_t kKeepPeakDivisor = 4;
size_t KeepBound(int cls, size_t peak_out);

// A class's shared list: bytes idle in it, bytes out, what it may keep now.
struct ClassUsage {
  size_t idle = 0;
  size_t out = 0;
  size_t bound = 0;
};
ClassUsage Usage(Allocator& a, int cls);

// Frees the shared lists' buffers that stayed idle since the previous Trim
// and starts the next window of the peak that bounds them; the bytes freed.
size_t Trim(Allocator& a = Default());
// Frees every idle buffer of the shared lists; the bytes freed.
size_t ReleaseIdle(Allocator& a = Default());

// The calling thread's cache of the default pool, run on that thread: the
// buffers it held throughout since its previous trim go to the shared list,
// where a later Trim frees them unless another thread takes them; Flush
// hands over all it holds. Both return the bytes handed over.
size_t TrimThreadCache();
size_t FlushThreadCache();

}  // namespace nimbra::pool
