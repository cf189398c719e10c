// Gecko: Salamander plus a change of shape for the handshake. Every QUIC
// long-header packet is cut into 2 to 8 fragments, each padded towards a
// random datagram size, and sent as datagrams of their own; short-header
// packets pass as they are. The receiver reassembles per source address
// and message ID within fixed bounds (8 incomplete packets per source,
// 4096 in all, 8 seconds each).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/net/wrapper.h"

namespace nimbra::hysteria2 {

inline const ErrorKind ErrGeckoPacketSize{"gecko: invalid packet size range"};

inline constexpr size_t kGeckoHeader = 5;
inline constexpr size_t kGeckoMaxIncompletePerSource = 8;
inline constexpr size_t kGeckoMaxIncomplete = 4096;
inline constexpr std::chrono::seconds kGeckoLifetime{8};

// The fragments of one long-header packet (plaintext, before Salamander):
// `count` in 2..8; each padded so that salt, header, padding and chunk come
// to a size drawn from [max(min_size, natural), max_size].
std::vector<std::vector<uint8_t>> GeckoFragments(std::span<const uint8_t> packet, uint8_t msg_id, size_t count,
                                                 size_t min_size, size_t max_size);

// Reassembles fragments (plaintext, after Salamander).
class GeckoReassembler {
 public:
  using Clock = std::chrono::steady_clock;
  // The whole packet when this fragment completed one; a malformed frame,
  // a duplicate or one beyond the bounds is dropped.
  std::optional<std::vector<uint8_t>> Feed(std::span<const uint8_t> frame, const std::string& source,
                                           Clock::time_point now);
  size_t Incomplete() const { return parts_.size(); }

 private:
  struct Partial {
    uint8_t total = 0;
    uint8_t have = 0;
    std::vector<std::vector<uint8_t>> chunks;
    Clock::time_point born;
  };
  using Key = std::pair<std::string, uint8_t>;
  void Drop(const Key& k);
  std::map<Key, Partial> parts_;
  std::map<std::string, size_t> per_source_;
  std::deque<Key> order_;  // oldest first; may hold keys already gone
};

class GeckoConn final : public net::WrapperPacketConn {
 public:
  // pc is the Salamander layer.
  GeckoConn(net::PacketConnPtr pc, size_t min_size, size_t max_size)
      : WrapperPacketConn(std::move(pc)), min_(min_size), max_(max_size) {}
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override;

 private:
  size_t min_, max_;
  uint8_t next_id_ = 1;
  GeckoReassembler reasm_;  // the reader's own
};

// Gecko over Salamander with the password; sizes of 0 take 512 and 1200.
// Errors: ErrSalamanderKey, ErrGeckoPacketSize (min below 1, max below min
// or above 2048).
Result<net::PacketConnPtr> NewGecko(net::PacketConnPtr pc, std::string psk, size_t min_size, size_t max_size);
// The two sizes after the defaults, or ErrGeckoPacketSize.
Result<std::pair<size_t, size_t>> GeckoSizes(int64_t min_size, int64_t max_size);

}  // namespace nimbra::hysteria2
