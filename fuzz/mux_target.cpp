// The multiplexer's readers: a server session (smux 1 and 2, yamux,
// Mux.Cool by two flag bits) over an in-memory stream, every stream it
// accepts read to its end; and the stream request of the multiplexing
// protocol.
#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "transport/mux/protocol.h"
#include "transport/mux/session.h"

namespace nimbra::fuzz {

int MuxSession(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  if (in.Flag(5)) {
    auto r = mux::ParseStreamRequest(net::AsBytes(in.rest));
    if (r) Check(r->second <= in.rest.size(), "mux: stream request longer than its input");
    return 0;
  }
  static constexpr mux::Framing kFramings[] = {mux::Framing::kSmuxV1, mux::Framing::kSmuxV2, mux::Framing::kYamux,
                                               mux::Framing::kMuxCool};
  const auto framing = kFramings[(in.Flag(3) ? 1 : 0) | (in.Flag(4) ? 2 : 0)];
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
    auto s = mux::Session::New(conn, {.framing = framing, .client = false});
    size_t total = 0;
    for (int i = 0; i < 64; ++i) {
      auto st = co_await s->Accept();
      if (!st) break;
      for (;;) {
        if ((*st)->IsUDP()) {
          auto p = co_await (*st)->ReadDatagram();
          if (!p) break;
          Check(p->buffer.Len() <= 65535, "mux: datagram over 65535 bytes");
          total += p->buffer.Len();
          (void)co_await (*st)->WriteDatagram(p->buffer.Content(), p->from);
          continue;
        }
        std::byte buf[512];
        auto r = co_await (*st)->Read(buf);
        if (!r) break;
        total += *r;
        (void)co_await (*st)->Write(std::span<const std::byte>(buf, *r));
      }
      (void)(*st)->Close();
    }
    co_await s->WaitClosed();
    Check(total <= in.rest.size(), "mux: delivered more than its input");
  });
  return 0;
}

}  // namespace nimbra::fuzz
