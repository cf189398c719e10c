// AnyTLS: a server session over an in-memory stream (the bytes after the
// preface), every stream it accepts read to its end and echoed; with flag 3
// the bytes are a padding scheme, whose record sizes must stay well formed.
#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "transport/anytls/session/session.h"

namespace nimbra::fuzz {

namespace {
Task<void> Echo(anytls::session::StreamPtr st, std::shared_ptr<size_t> total) {
  (void)st->HandshakeSuccess();
  for (;;) {
    std::byte buf[512];
    auto r = co_await st->Read(buf);
    if (!r) break;
    *total += *r;
    (void)co_await st->Write(std::span<const std::byte>(buf, *r));
  }
  (void)st->Close();
}
}  // namespace

int AnyTLSSession(const uint8_t* data, size_t size) {
  namespace padding = anytls::padding;
  auto in = Input::From(data, size);
  if (in.Flag(3)) {
    auto f = padding::PaddingFactory::New(in.rest);
    if (!f) return 0;
    for (uint32_t pkt = 0; pkt < 16; ++pkt)
      for (int64_t s : f->GenerateRecordPayloadSizes(pkt)) Check(s > 0 || s == padding::kCheckMark, "anytls: bad size");
    return 0;
  }
  auto holder = std::make_shared<padding::Holder>();
  padding::UpdatePaddingScheme(padding::kDefaultScheme, *holder);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
    auto total = std::make_shared<size_t>(0);
    anytls::session::Session::NewStreamFn on_new = [total](anytls::session::StreamPtr st) {
      return Echo(std::move(st), total);
    };
    auto s = anytls::session::Session::NewServer(conn, holder, std::move(on_new), pool::Buffer());
    co_await s->Serve();
    (void)s->Close();
    Check(*total <= in.rest.size(), "anytls: delivered more than its input");
  });
  return 0;
}

}  // namespace nimbra::fuzz
