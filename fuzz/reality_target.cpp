// The REALITY port's ClientHello reader on hostile input: the same bytes
// read in slices of every size must give the same answer as read whole,
// and what it keeps is exactly what it was given.
#include <cstring>

#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "listener/reality/hello.h"

namespace nimbra::fuzz {

int RealityHello(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  const auto* p = reinterpret_cast<const uint8_t*>(in.rest.data());
  reality::HelloAssembler whole;
  auto want = whole.Feed(tlsengine::ByteView(p, in.rest.size()));
  // Slices cut at the bytes' own record boundaries, where a reader that
  // looks one record ahead goes wrong, and in fixed small steps.
  reality::HelloAssembler cut;
  size_t at = 0;
  const size_t step = in.Chunk() ? in.Chunk() : 1;
  while (at < in.rest.size() && cut.state() == reality::HelloAssembler::State::kMore) {
    size_t n = step;
    if (in.Flag(3) && in.rest.size() - at >= 5)
      n = in.Flag(4) ? 5 : 5 + (size_t{p[at + 3]} << 8 | p[at + 4]);
    n = std::min(n, in.rest.size() - at);
    cut.Feed(tlsengine::ByteView(p + at, n));
    at += n;
  }
  Check(cut.state() == want, "reality: the answer depends on how the bytes were read");
  Check(cut.Buffered().size() == at && (at == 0 || std::memcmp(cut.Buffered().data(), p, at) == 0),
        "reality: kept bytes differ from those read");
  if (want == reality::HelloAssembler::State::kHello) {
    const auto& h = cut.Hello();
    Check(h == whole.Hello(), "reality: the hello depends on how the bytes were read");
    Check(h.size() >= 4 && h[0] == 1 && (size_t{h[1]} << 16 | size_t{h[2]} << 8 | h[3]) + 4 == h.size(),
          "reality: the hello is not one whole message");
  }
  // The stream reader over the same bytes.
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    MemConn c(ex, in.rest, in.Chunk());
    auto r = co_await reality::ReadClientHello(c);
    Check(r.hello.has_value() == (want == reality::HelloAssembler::State::kHello), "reality: stream reader disagrees");
    Check(r.buffered.size() == c.Consumed(), "reality: stream reader lost bytes");
  });
  return 0;
}

}  // namespace nimbra::fuzz
