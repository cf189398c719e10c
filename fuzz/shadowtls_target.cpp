// The ShadowTLS server on hostile input: the client's bytes and the
// handshake server's bytes (the input split at its middle) over in-memory
// streams, for each protocol version.
#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "transport/shadowtls/shadowtls.h"

namespace nimbra::fuzz {

namespace {
// Dial returns this coroutine instead of being one: a coroutine lambda would reach its captured
// pointer through the closure, while a by-value parameter is kept in the coroutine's own frame.
Task<Result<net::ConnPtr>> Give(net::ConnPtr c) { co_return c; }
}  // namespace

int ShadowTlsServer(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  // An odd byte goes to the server half: five bytes split into two and three.
  const std::string_view client_bytes = in.rest.substr(0, in.rest.size() / 2);
  const std::string_view server_bytes = in.rest.substr(in.rest.size() / 2);
  // The bits above the read size choose the version, and bit 5 doubles as strict mode: flags 0x20
  // give 4 % 3 = 1, so version 2 with StrictMode on.
  const int version = 1 + (in.flags >> 3) % 3;
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    shadowtls::ServiceConfig sc;
    sc.Version = version;
    sc.Password = "pw";
    sc.Users = {{"u", "pw"}};
    sc.StrictMode = in.Flag(5);
    auto server = std::make_shared<MemConn>(ex, server_bytes, in.Chunk());
    sc.Handshake.Address = "127.0.0.1:443";
    sc.Handshake.Dial = [server](task::Context, std::string) { return Give(server); };
    auto svc = shadowtls::Service::New(std::move(sc));
    Check(svc.has_value(), "shadowtls: service refused a valid configuration");
    auto client = std::make_shared<MemConn>(ex, client_bytes, in.Chunk());
    auto acc = co_await (*svc)->Accept(task::Context::Background(), client);
    if (acc) {
      std::byte buf[512];
      // The count bounds the loop, since the check below lets a zero-length read pass.
      for (int i = 0; i < 64; ++i) {
        auto r = co_await acc->conn->Read(buf);
        if (!r) break;
        Check(*r <= sizeof buf, "shadowtls: read past the buffer");
      }
    }
    Check(client->Consumed() <= client_bytes.size(), "shadowtls: consumed past the input");
  });
  return 0;
}

}  // namespace nimbra::fuzz
