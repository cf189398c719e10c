// What the connection machine's source files share (conn*.cpp): its limits
// and a few small helpers. Nothing outside the connection includes it.
#pragma once

#include <algorithm>
#include <functional>

#include "common/task/spawn.h"
#include "component/tlsengine/client_handshake.h"
#include "component/tlsengine/server_handshake.h"
#include "transport/quic/conn.h"

namespace nimbra::quic::detail {

namespace te = tlsengine;

inline constexpr size_t kMaxCryptoBuffer = 64 * 1024;   // out-of-order CRYPTO bytes held per level
inline constexpr size_t kMaxStreamSendBuffer = 1 << 20;  // unacknowledged bytes a writer may queue per stream
inline constexpr size_t kMaxAckRanges = 32;
inline constexpr uint64_t kActiveCidLimit = 4;
inline constexpr size_t kMaxPendingControl = 256;
// Packets sent under one key before we move to the next (half of AES-GCM's
// confidentiality limit).
inline constexpr uint64_t kKeyUpdatePackets = uint64_t{1} << 22;
// The largest UDP payload we try: a 1,500-byte path (IPv4; IPv6 has 20
// bytes less); the smallest every QUIC path carries.
inline constexpr size_t kMaxProbeSize = 1472, kMaxProbeSizeV6 = 1452, kBasePacket = MtuSearch::kBase;
inline constexpr int kBlackHolePtos = 3;
// Early retransmissions of the handshake per connection (SpeedUpHandshake):
// a server answers each of the client's repeated hellos, up to three; a
// client the server's packets it cannot read yet, twice. Past that the
// probe timer rules, and the server's allowance bounds it in any case.
inline constexpr int kServerSpeedUps = 3, kClientSpeedUps = 2;
inline constexpr Duration kMaxAckDelay = std::chrono::milliseconds(25);
inline constexpr uint64_t kAckDelayExponent = 3;

inline int SpaceOf(te::Level l) {
  switch (l) {
    case te::Level::kInitial: return 0;
    case te::Level::kHandshake: return 1;
    default: return 2;
  }
}
inline te::Level LevelOf(int space) {
  return space == 0 ? te::Level::kInitial : space == 1 ? te::Level::kHandshake : te::Level::kApplication;
}

inline bool LocalStream(uint64_t id, bool server) { return (id & 1) == (server ? 1u : 0u); }

inline std::array<uint8_t, 16> RandomToken() {
  std::array<uint8_t, 16> t;
  te::RandomBytes(t.data(), t.size());
  return t;
}

// A control frame of at most 64 bytes, as queued for sending.
inline Bytes Encoded(const std::function<void(Writer&)>& write) {
  uint8_t buf[64];
  Writer w(MutableView(buf, sizeof buf));
  write(w);
  return Bytes(buf, buf + w.Len());
}

// Runs t on the connection's executor, resuming on the caller's.
template <typename T>
Task<T> OnExecutor(ConnectionImpl& c, Task<T> t) {
  if (c.OnOurExecutor()) co_return co_await std::move(t);
  co_return co_await asio::co_spawn(c.GetExecutor(), std::move(t), asio::use_awaitable);
}

}  // namespace nimbra::quic::detail
