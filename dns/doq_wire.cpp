/*
 * Reads one DNS answer from a stream: a two-byte big-endian length, then exactly that many bytes,
 * unpacked into a message; every error names the server and the step that failed.
 */
#include <array>
#include <vector>

#include "dns/doq.h"

namespace nimbra::dns {

Task<Result<msg::Msg>> ReadDoQAnswer(net::Conn& st, std::string_view server) {
  std::array<std::byte, 2> len{};
  auto rl = co_await net::ReadFull(st, len);
  if (!rl) co_return Fail(rl.error().Wrapf("reading response length from {}", server));
  // The length prefix bounds the answer to 64 KiB.
  std::vector<uint8_t> body(static_cast<size_t>(len[0]) << 8 | static_cast<size_t>(len[1]));
  // A length of 0 is refused here, so Unpack never sees an empty buffer.
  if (body.empty()) co_return Failf("received empty response from {}", server);
  auto rb = co_await net::ReadFull(st, net::MutableBytes(reinterpret_cast<std::byte*>(body.data()), body.size()));
  if (!rb) co_return Fail(rb.error().Wrapf("reading response from {}", server));
  auto r = msg::Msg::Unpack(body);
  if (!r) co_return Fail(r.error().Wrapf("unpacking response from {}", server));
  co_return r;
}

}  // namespace nimbra::dns
