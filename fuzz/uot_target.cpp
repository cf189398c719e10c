// The UDP-over-stream reader: the version 2 request, then frames until the
// stream ends, over an in-memory stream.
#include "common/task/spawn.h"
#include "common/uot/uot.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"

namespace nimbra::fuzz {

int UoTReader(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
    uot::Request req;
    if (in.Flag(3)) {
      auto r = co_await uot::ReadRequest(*conn);
      if (!r) co_return;
      req = std::move(*r);
    }
    auto pc = uot::NewConn(conn, req);
    for (int i = 0; i < 64; ++i) {
      if (in.Flag(4)) {
        std::byte small[300];
        auto r = co_await pc->ReadFrom(small);
        if (!r) break;
        Check(r->n <= sizeof small, "uot: datagram larger than the buffer");
      } else {
        auto r = co_await pc->WaitReadFrom();
        if (!r) break;
        Check(r->buffer.Len() <= uot::kMaxPayload, "uot: datagram over 65535 bytes");
        // A frame read back must frame again (the payload is echoed).
        auto w = co_await pc->WriteTo(r->buffer.Content(), net::AddrPort(asio::ip::make_address_v4("127.0.0.1"), 53));
        Check(w.has_value(), "uot: echo of a read datagram failed");
      }
    }
    Check(conn->Consumed() <= in.rest.size(), "uot: consumed past the input");
  });
  return 0;
}

}  // namespace nimbra::fuzz
