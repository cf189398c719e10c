// The simple-obfs readers on hostile input: each mode's server (what any
// prober reaches before the Shadowsocks or Snell layer) and client (what a
// server answers), over an in-memory stream of the input.
#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "transport/simple-obfs/obfs.h"

namespace nimbra::fuzz {

// Flags: the low three bits the read size, bit 3 tls mode (else http),
// bit 4 the client side (else the server).
int SimpleObfsReaders(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  const bool tls = in.Flag(3), client = in.Flag(4);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto mem = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
    net::ConnPtr c;
    if (client) c = tls ? obfs::NewTLSObfs(mem, "example.com") : obfs::NewHTTPObfs(mem, "example.com", "80");
    else c = tls ? obfs::NewTLSObfsServer(mem) : obfs::NewHTTPObfsServer(mem);
    if (client) (void)co_await c->Write(net::AsBytes("hello"));
    std::vector<std::byte> buf(4096);
    for (int i = 0; i < 64; ++i) {
      auto r = co_await c->Read(buf);
      if (!r) break;
      Check(*r > 0 && *r <= buf.size(), "read size");
      if (!client && i == 0) (void)co_await c->Write(net::AsBytes("reply"));
    }
  });
  return 0;
}

}  // namespace nimbra::fuzz
