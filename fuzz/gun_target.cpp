// The gRPC-style tunnel's message reader: the input is cut into pieces whose
// sizes the first byte chooses; the payload must come out the same however
// the input is cut, never longer than what went in, and a failure must be
// the same failure.
#include <vector>

#include "fuzz/targets.h"
#include "transport/gun/gun.h"

namespace nimbra::fuzz {

namespace {

struct Decoded {
  std::vector<std::byte> payload;
  bool failed = false;
};

Decoded DecodeInPieces(const uint8_t* data, size_t size, size_t piece) {
  gun::MessageDecoder d;
  Decoded out;
  for (size_t off = 0; off < size; off += piece) {
    size_t n = std::min(piece, size - off);
    std::vector<std::byte> b(reinterpret_cast<const std::byte*>(data + off),
                             reinterpret_cast<const std::byte*>(data + off + n));
    auto r = d.Decode(b);
    if (!r) {
      out.failed = true;
      return out;
    }
    Check(*r <= n, "gun: more payload than input");
    out.payload.insert(out.payload.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(*r));
  }
  return out;
}

}  // namespace

int GunMessages(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 23;
  ++data;
  --size;
  auto whole = DecodeInPieces(data, size, size ? size : 1);
  auto cut = DecodeInPieces(data, size, piece);
  Check(whole.failed == cut.failed, "gun: a cut changed whether the input fails");
  if (!whole.failed) Check(whole.payload == cut.payload, "gun: a cut changed the payload");
  Check(whole.payload.size() <= size, "gun: payload longer than the input");
  return 0;
}

}  // namespace nimbra::fuzz

// The tunnel's HTTP/2 server over an in-memory client: the input is what a
// client sends (preface, frames); calls are echoed. Whatever comes, the
// session ends when the input does, and never writes without bound.
#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"

namespace nimbra::fuzz {

namespace {

Task<void> EchoCall(net::ConnPtr c) {
  std::array<std::byte, 512> buf;
  for (int i = 0; i < 64; ++i) {
    auto n = co_await c->Read(buf);
    if (!n) co_return;
    auto w = co_await c->Write(net::ConstBytes(buf.data(), *n));
    if (!w) co_return;
  }
}

}  // namespace

int GunServer(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
    http2::Options o;
    o.max_header_bytes = 4096;
    auto s = http2::Session::Server(conn, gun::NewServerHandler("", EchoCall), o);
    if (!s) co_return;
    co_await (*s)->Done();
    Check(conn->Consumed() <= in.rest.size(), "gun server: consumed past the input");
  });
  return 0;
}

}  // namespace nimbra::fuzz
