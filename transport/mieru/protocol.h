// The mieru wire codec: keys from user name, password and a two-minute
// time slot; the user hint in fresh nonces; the 32-byte segment metadata;
// TCP and UDP segment sealing and opening; the low-entropy payload form;
// the SOCKS5-form request and reply a session opens with, and the framing
// of datagrams carried inside a session.
//
// Pure functions over caller memory: nothing here does I/O or keeps state
// beyond the nonce counters it is handed. Every length taken from a peer is
// checked against its bound before anything is allocated for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/aead/aead.h"
#include "common/errors/error.h"
#include "common/pool/pool.h"
#include "common/socks5/addr.h"

namespace nimbra::mieru {

using Bytes = std::span<const std::byte>;
using MutBytes = std::span<std::byte>;
using Key = std::array<std::byte, 32>;
using Nonce = std::array<std::byte, 24>;

inline constexpr int64_t kKeyPeriod = 120;     // seconds per key slot
inline constexpr int kPbkdf2Iterations = 64;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMetaSize = 32;
inline constexpr size_t kSealedMetaSize = kMetaSize + kTagSize;
inline constexpr size_t kMaxSessionPayload = 1024;   // open/close segments
inline constexpr size_t kMaxSegmentPayload = 32768;  // data segments
inline constexpr size_t kMaxUserName = 64;
inline constexpr size_t kUdpOverhead = kNonceSize + kSealedMetaSize + kTagSize;  // 88
inline constexpr size_t kDefaultMtu = 1400;
inline constexpr size_t kMaxDatagram = 1500;
inline constexpr size_t kMaxFramedPacket = 65535;

inline const ErrorKind ErrMetaType{"mieru: protocol type not allowed"};
inline const ErrorKind ErrMetaLength{"mieru: payload length out of bounds"};
inline const ErrorKind ErrMetaTime{"mieru: timestamp out of range"};
inline const ErrorKind ErrLowEntropy{"mieru: invalid low-entropy payload"};
inline const ErrorKind ErrDatagram{"mieru: malformed datagram"};
inline const ErrorKind ErrRequest{"mieru: malformed request"};
inline const ErrorKind ErrPacketPrefix{"mieru: bad packet frame prefix"};
inline const ErrorKind ErrPacketSuffix{"mieru: bad packet frame suffix"};
inline const ErrorKind ErrPacketTooLarge{"mieru: packet too large"};

enum class Proto : uint8_t {
  kOpenSessionRequest = 2,
  kOpenSessionResponse = 3,
  kCloseSessionRequest = 4,
  kCloseSessionResponse = 5,
  kDataClientToServer = 6,
  kDataServerToClient = 7,
  kAckClientToServer = 8,
  kAckServerToClient = 9,
  kDataClientToServerLowEntropy = 10,
  kDataServerToClientLowEntropy = 11,
};

inline bool IsSessionType(uint8_t t) { return t >= 2 && t <= 5; }
inline bool IsDataType(uint8_t t) { return t == 6 || t == 7 || t == 10 || t == 11; }
inline bool IsAckType(uint8_t t) { return t == 8 || t == 9; }

// --- keys ---------------------------------------------------------------------

// SHA-256(password || 0x00 || username).
Key HashPassword(std::string_view user, std::string_view password);
// Unix seconds rounded to the nearest multiple of 120 (a half rounds up).
int64_t KeySlot(int64_t unix_seconds);
// PBKDF2-HMAC-SHA256(hashed, SHA-256(uint64_be(slot)), 64 rounds, 32 bytes).
Key KeyAt(const Key& hashed, int64_t slot);
// The keys of the slots before, at and after the current one.
std::array<Key, 3> KeysAround(const Key& hashed, int64_t unix_seconds);

// SHA-256(user || nonce[0..16))[0..4): what a fresh nonce carries in its
// last four bytes.
std::array<std::byte, 4> UserHint(std::string_view user, Bytes nonce16);
bool HintMatches(std::string_view user, const Nonce& nonce);
// What a sender's traffic pattern shapes; receivers never check any of it.
struct Shape {
  enum class NonceKind : uint8_t { kRandom = 0, kPrintable = 1, kPrintableSubset = 2, kFixed = 3 };
  NonceKind nonce = NonceKind::kRandom;
  // UDP: every datagram's nonce, else only those opening or answering a
  // session.
  bool nonce_every_datagram = false;
  // Printable kinds: how many leading bytes, drawn per nonce (0 and 0: the
  // sixteen the hint is taken over).
  uint8_t nonce_min = 0, nonce_max = 0;
  std::vector<std::vector<std::byte>> nonce_prefixes;  // fixed: one drawn per nonce
  // TCP: each write goes out in a few pieces with pauses of up to
  // fragment_sleep_ms between them.
  bool tcp_fragment = false;
  uint32_t fragment_sleep_ms = 0;
};
inline constexpr size_t kMaxShapedNonce = 16;  // the bytes the hint is taken over
inline constexpr uint32_t kMaxFragmentSleepMs = 100;

// A random nonce with the user's hint, its leading bytes first shaped as
// `shape` asks.
Nonce FreshNonce(std::string_view user, const Shape* shape = nullptr);
// The nonce as one 192-bit big-endian number, plus one.
void IncrementNonce(Nonce& n);

// --- metadata ------------------------------------------------------------------

struct Metadata {
  uint8_t type = 0;
  uint32_t timestamp = 0;  // unix minutes
  uint32_t session_id = 0;
  uint32_t seq = 0;
  // session types
  uint8_t status = 0;
  // data and ack types
  uint8_t low_entropy_mode = 0;
  uint32_t unack = 0;
  uint16_t window = 0;
  uint8_t fragment = 0;
  uint8_t prefix_len = 0;
  uint32_t half_mask = 0;
  uint16_t extracted_len = 0;
  uint8_t rotation = 0;
  // both
  uint16_t payload_len = 0;  // on the wire, tag excluded
  uint8_t suffix_len = 0;
};

std::array<std::byte, kMetaSize> EncodeMeta(const Metadata& m);
// `server` tells which side receives: each accepts only the types its peer
// sends. A session segment's payload above 1024 bytes, a data segment's
// above 32768, or low-entropy fields out of place fail.
Result<Metadata> DecodeMeta(std::span<const std::byte, kMetaSize> b, bool server);
// Within one minute of `now_minutes`.
bool TimestampValid(uint32_t timestamp, int64_t now_minutes);

// --- low-entropy payloads --------------------------------------------------------

// Source bytes per 8-byte chunk for modes 1 to 4; 0 for anything else.
size_t LowEntropyChunk(uint8_t mode);
// Encodes `body` (a sealed payload without its tag) into ceil(n / C) * 8 bytes.
std::vector<std::byte> LowEntropyEncode(uint8_t mode, uint32_t half_mask, uint8_t rotation, int pad_bit, Bytes body);
// The inverse; fails on an inconsistent mask, mode, rotation, length or
// padding. `body_len` is the metadata's extracted length.
Result<std::vector<std::byte>> LowEntropyDecode(uint8_t mode, uint32_t half_mask, uint8_t rotation, Bytes encoded,
                                                size_t body_len);

// --- segments -------------------------------------------------------------------

// One plain segment: metadata and payload.
struct Segment {
  Metadata meta;
  pool::Buffer payload;  // empty when none
};

// The sealing state of one direction of a TCP underlay.
struct StreamCipher {
  aead::AeadPtr aead;
  Nonce nonce{};
  bool started = false;  // the starting nonce went out (sending) or came in (receiving)
  // The nonce for the next seal or open, then one further.
  Nonce Next();
};

// Bytes a TCP segment of this metadata occupies after its 48-byte sealed
// metadata (prefix padding, sealed payload, suffix padding).
size_t TcpBodyLen(const Metadata& m);

// Appends one TCP segment to `out`: the nonce when the direction starts,
// sealed metadata, random padding of the lengths `m` names, sealed payload.
// Fills in payload_len.
Result<> SealTcpSegment(StreamCipher& c, std::string_view user, Metadata m, Bytes payload, std::vector<std::byte>& out,
                        const Shape* shape = nullptr);
// Opens the 48-byte sealed metadata at the front of `sealed`.
Result<Metadata> OpenTcpMeta(StreamCipher& c, std::span<const std::byte, kSealedMetaSize> sealed, bool server);
// Opens a segment's body (TcpBodyLen(m) bytes) into its plain payload.
Result<pool::Buffer> OpenTcpBody(StreamCipher& c, const Metadata& m, Bytes body);

// One datagram: fresh nonce with the hint, metadata and payload sealed
// under the same nonce, random padding within the MTU.
Result<std::vector<std::byte>> SealUdpSegment(aead::Aead& a, std::string_view user, Metadata m, Bytes payload,
                                              size_t mtu = kDefaultMtu, const Shape* shape = nullptr);
// Opens the metadata of a datagram (at least 72 bytes); the nonce is the
// first 24 bytes of the datagram.
Result<Metadata> OpenUdpMeta(aead::Aead& a, Bytes datagram, bool server);
// The payload, after checking that the datagram's length matches the
// metadata exactly.
Result<pool::Buffer> OpenUdpBody(aead::Aead& a, const Metadata& m, Bytes datagram);

// --- session contents -------------------------------------------------------------

inline constexpr uint8_t kCmdConnect = 1, kCmdUDPAssociate = 3;

struct Request {
  uint8_t command = 0;
  socks5::Addr target;
};
// "05 CMD 00" and the address; the bytes it took, 0 while incomplete.
Result<std::pair<Request, size_t>> ParseRequest(Bytes b);
std::vector<std::byte> EncodeRequest(uint8_t command, socks5::AddrView target);
// "05 REP 00" and a bound address; the reply code and the bytes it took,
// 0 while incomplete.
Result<std::pair<uint8_t, size_t>> ParseReply(Bytes b);
// The server's success reply with bound address 0.0.0.0:0.
inline constexpr std::array<std::byte, 10> kSuccessReply = {std::byte{5}, std::byte{0}, std::byte{0}, std::byte{1}};

// 0x00, length (2), data, 0xFF.
Result<std::vector<std::byte>> FramePacket(Bytes datagram);

}  // namespace nimbra::mieru
