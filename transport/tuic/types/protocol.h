// The TUIC wire format of versions 4 and 5: the command records, the
// address record, and the figures that size UDP packets into QUIC
// datagrams. Readers take whole commands from a byte span (a datagram, a
// unidirectional stream read to its end) or from a stream (Connect); they
// never read past what a field announces. Nothing here owns a connection.
//
// A TUIC address has the SOCKS5 layout with other type numbers (0 name,
// 1 IPv4, 2 IPv6; version 5 adds 255, no address and no port), so it is
// kept as a SOCKS5 address and only the type byte is mapped on the wire.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/socks5/addr.h"
#include "common/utils/uuid.h"

namespace nimbra::tuic {

inline constexpr uint8_t kVersion4 = 4;
inline constexpr uint8_t kVersion5 = 5;

enum CommandType : uint8_t {
  kAuthenticate = 0,
  kConnect = 1,
  kPacket = 2,
  kDissociate = 3,
  kHeartbeat = 4,
  kResponse = 255,  // version 4 only
};

inline constexpr uint8_t kAddrDomain = 0;
inline constexpr uint8_t kAddrIPv4 = 1;
inline constexpr uint8_t kAddrIPv6 = 2;
inline constexpr uint8_t kAddrNone = 255;  // version 5: no address, no port

// How UDP packets travel: a unidirectional stream each ("quic") or QUIC
// datagrams ("native").
enum class UdpRelayMode : uint8_t { kOverStreams = 0, kOverDatagrams = 1 };
UdpRelayMode ParseUdpRelayMode(std::string_view text);

inline const ErrorKind ErrClientClosed{"tuic: client closed"};
inline const ErrorKind ErrTooManyOpenStreams{"tuic: too many open streams"};
inline const ErrorKind ErrCommandType{"error command type"};
inline const ErrorKind ErrBadVersion{"tuic: unknown version"};
inline const ErrorKind ErrBadAddress{"tuic: bad address"};
inline const ErrorKind ErrConnectFailed{"connect failed"};
inline const ErrorKind ErrTooManyFragments{"tuic: packet needs more than 255 fragments"};
inline const ErrorKind ErrFragmentSize{"tuic: fragment size must be positive"};
inline const ErrorKind ErrPacketTooLarge{"tuic: packet too large"};

// Application close codes of the QUIC connection.
inline constexpr uint64_t kCloseClientGone = 0xFFFFFFF0;
inline constexpr uint64_t kCloseAuthFailed = 0xFFFFFFF1;
inline constexpr uint64_t kCloseAuthTimeout = 0xFFFFFFF2;
inline constexpr std::string_view kReasonAuthFailed = "AuthenticationFailed";
inline constexpr std::string_view kReasonAuthTimeout = "AuthenticationTimeout";

// The text of a command type ("Connect", "UnknowCommand: 0x7").
std::string CommandTypeText(uint8_t version, uint8_t type);

// The header estimate both versions use to fit data into a datagram (an
// IPv6 address, no data): 27 bytes; version 5 caps a fragment's data at
// 1,197 minus it.
inline constexpr size_t kPacketHeaderSize = 27;
inline constexpr size_t kMaxFragmentPayload = 1197 - kPacketHeaderSize;
// The largest UDP payload one association carries.
inline constexpr size_t kMaxUdpPayload = 65535;

using Token = std::array<std::byte, 32>;
using Uuid = utils::UUID;

// A destination or source: a SOCKS5 address; empty for version 5's "none".
using Address = socks5::Addr;

struct Packet {
  uint8_t version = kVersion5;
  uint32_t assoc_id = 0;  // 16 bits in version 5
  uint16_t pkt_id = 0;    // version 5
  uint8_t frag_total = 1;
  uint8_t frag_id = 0;
  Address addr;
  std::vector<std::byte> data;
};

struct Authenticate {
  uint8_t version = kVersion5;
  Uuid uuid{};  // version 5
  Token token{};
};

// --- readers over whole commands ----------------------------------------
// The version and type of a command (its first two bytes).
struct Head {
  uint8_t version = 0;
  uint8_t type = 0;
};
Result<Head> ParseHead(std::span<const std::byte> b);
// Each takes the whole command, head included; trailing bytes are refused.
Result<Packet> ParsePacket(std::span<const std::byte> b);
Result<Authenticate> ParseAuthenticate(std::span<const std::byte> b);
Result<uint32_t> ParseDissociate(std::span<const std::byte> b);

// Connect from a stream: the head, then the address (nothing more is read).
Task<Result<Address>> ReadConnect(net::Conn& c, uint8_t version);
// Version 4's answer to a Connect: true for success.
Task<Result<bool>> ReadResponse(net::Conn& c);

// --- writers --------------------------------------------------------------
void AppendPacket(std::vector<std::byte>& out, const Packet& p);
void AppendAuthenticate(std::vector<std::byte>& out, const Authenticate& a);
void AppendConnect(std::vector<std::byte>& out, uint8_t version, const Address& a);
void AppendDissociate(std::vector<std::byte>& out, uint8_t version, uint32_t assoc_id);
void AppendResponse(std::vector<std::byte>& out, bool ok);

// Version 4's token: BLAKE3 of the configured text.
Token GenTKN(std::string_view token);

}  // namespace nimbra::tuic
