// The DNS-over-QUIC answer reader on server bytes, delivered in slices of a
// chosen size: an answer it accepts took exactly the announced length and
// is the message those bytes unpack to.
#include "common/task/spawn.h"
#include "dns/doq.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"

namespace nimbra::fuzz {

int DoQAnswer(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 8;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    MemConn conn(ex, in, chunk);
    auto r = co_await dns::ReadDoQAnswer(conn, "fuzz");
    if (!r) co_return;
    Check(in.size() >= 2, "doq: answer without its length");
    const size_t want = size_t(uint8_t(in[0])) << 8 | uint8_t(in[1]);
    Check(conn.Consumed() == 2 + want, "doq: read other than the announced length");
    auto direct = dns::msg::Msg::Unpack(
        std::span(reinterpret_cast<const uint8_t*>(in.data()) + 2, want));
    Check(direct && *direct == *r, "doq: answer differs from its bytes");
  });
  return 0;
}

}  // namespace nimbra::fuzz
