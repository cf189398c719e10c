// DNS relays for hijacked traffic: every query goes to the process-wide DNS
// service and the reply is shaped for the client that asked.
#include <cstring>

#include "common/pool/pool.h"
#include "component/resolver/resolver.h"

namespace nimbra::resolver {

namespace {

constexpr size_t kRelayBuffer = 16 * 1024;
constexpr size_t kPacketReplyLimit = 2048;
constexpr auto kQueryTimeout = std::chrono::seconds(5);

std::span<uint8_t> AsU8(std::span<std::byte> b) { return {reinterpret_cast<uint8_t*>(b.data()), b.size()}; }

}  // namespace

// An error comes back when the query cannot be unpacked or the reply cannot be packed. A failure
// of the service is no error here: the client gets a server-failure answer, so a stream can go on
// with its next query.
Task<Result<std::span<const uint8_t>>> RelayDnsPacketWithLimit(task::Context ctx, std::span<const uint8_t> payload,
                                                               std::span<uint8_t> target, std::vector<uint8_t>& spill,
                                                               size_t max_size) {
  auto query = dns::msg::Msg::Unpack(payload);
  if (!query) co_return Fail(query.error());
  auto served = co_await ServeMsg(ctx, *query);
  dns::msg::Msg reply;
  if (!served) {
    reply.SetRcode(*query, dns::msg::RcodeServerFailure);
  } else {
    reply = std::move(*served);
    // Saved around SetReply so that the response code chosen by the service ends up in the reply,
    // whatever SetReply leaves there.
    int rcode = reply.Rcode;
    reply.SetReply(*query);
    reply.Rcode = rcode;
    if (max_size > 0) reply.Truncate(max_size);
    reply.Compress = true;
  }
  auto n = reply.PackTo(target);
  if (n) co_return std::span<const uint8_t>(target.data(), *n);
  if (!n.error().Is(dns::msg::ErrBufferTooSmall)) co_return Fail(n.error());
  auto packed = reply.Pack();
  if (!packed) co_return Fail(packed.error());
  // Replaces what an earlier call left in spill, so a span into it holds only until the next reply
  // that spills.
  spill = std::move(*packed);
  co_return std::span<const uint8_t>(spill);
}

Task<Result<std::span<const uint8_t>>> RelayDnsPacket(task::Context ctx, std::span<const uint8_t> payload,
                                                      std::span<uint8_t> target, std::vector<uint8_t>& spill) {
  co_return co_await RelayDnsPacketWithLimit(ctx, payload, target, spill, kPacketReplyLimit);
}

// Handles one query at a time. The end of the stream, a read timeout and an overlong length all
// end the loop with Ok; a failed relay or write is returned as the error.
Task<Result<>> RelayDnsConn(task::Context ctx, net::ConnPtr conn, std::chrono::nanoseconds read_timeout) {
  pool::Buffer buf(kRelayBuffer);
  auto storage = buf.Storage().first(kRelayBuffer);
  Result<> out = Ok();
  std::vector<uint8_t> spill;
  for (;;) {
    // Renewed for each query, so it limits the wait for and reading of one message, not the life
    // of the connection.
    if (read_timeout.count() > 0) (void)conn->SetReadDeadline(net::Clock::now() + read_timeout);
    std::byte prefix[2];
    auto rp = co_await net::ReadFull(*conn, prefix);
    if (!rp) break;
    // The length is big-endian: bytes 0x01 0x2C give 1 * 256 + 44 = 300.
    size_t len = static_cast<size_t>(std::to_integer<uint8_t>(prefix[0])) << 8 | std::to_integer<uint8_t>(prefix[1]);
    if (len > kRelayBuffer) break;
    auto rq = co_await net::ReadFull(*conn, storage.first(len));
    if (!rq) break;

    auto [qctx, cancel] = task::Context::WithTimeout(ctx, kQueryTimeout);
    // The reply is packed two bytes in, which leaves room to send length and message in one write.
    // It overlaps the query in the same buffer, so the query must be unpacked before the reply is
    // packed.
    auto target = AsU8(storage.subspan(2));
    auto reply = co_await RelayDnsPacketWithLimit(qctx, AsU8(storage.first(len)), target, spill, 0);
    cancel();
    if (!reply) {
      out = Fail(reply.error());
      break;
    }
    size_t n = reply->size();
    Result<size_t> w;
    // The start of the span tells where the reply lies: already behind the prefix room in storage,
    // or in spill.
    if (reply->data() == target.data()) {
      storage[0] = std::byte(n >> 8);
      storage[1] = std::byte(n & 0xff);
      w = co_await conn->Write(storage.first(n + 2));
    } else {
      // Longer than the relay buffer: framed in a buffer of its own.
      pool::Buffer big(n + 2);
      auto frame = big.Storage().first(n + 2);
      frame[0] = std::byte(n >> 8);
      frame[1] = std::byte(n & 0xff);
      std::memcpy(frame.data() + 2, reply->data(), n);
      w = co_await conn->Write(frame);
    }
    if (!w) {
      out = Fail(w.error());
      break;
    }
  }
  (void)conn->Close();
  co_return out;
}

}  // namespace nimbra::resolver
