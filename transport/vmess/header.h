// The VMess request and response headers: the user's command key, the AEAD
// header (authenticated id with a time stamp, sealed length and header), the
// older header authenticated by user-id hashes for alterId > 0 (client side
// only), and the response header of both forms. Works on bytes and streams
// it is given; keeps no engine state except the server's replay filter.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/net/conn.h"
#include "common/socks5/addr.h"
#include "common/utils/uuid.h"

namespace nimbra::vmess {

using Key16 = std::array<uint8_t, 16>;

inline constexpr uint8_t kCmdTCP = 1;
inline constexpr uint8_t kCmdUDP = 2;
inline constexpr uint8_t kCmdMux = 3;

// Body security of the request header.
enum class Security : uint8_t { Legacy = 1, Auto = 2, AES128GCM = 3, ChaCha20Poly1305 = 4, None = 5, Zero = 6 };
// Request options.
inline constexpr uint8_t kOptChunkStream = 0x01;
inline constexpr uint8_t kOptChunkMasking = 0x04;
inline constexpr uint8_t kOptGlobalPadding = 0x08;
inline constexpr uint8_t kOptAuthenticatedLength = 0x10;

inline const ErrorKind ErrAuth{"vmess: invalid user"};
inline const ErrorKind ErrReplay{"vmess: replayed request"};
inline const ErrorKind ErrHeader{"vmess: invalid request header"};
inline const ErrorKind ErrResponse{"vmess: invalid response header"};

// MD5(uuid || fixed salt).
Key16 CmdKey(const utils::UUID& id);
// The nested-HMAC key derivation of the AEAD header.
std::array<uint8_t, 32> KDF(net::ConstBytes key, std::initializer_list<std::string_view> path);
// The alter ids of a user for the older header.
std::vector<utils::UUID> AlterIDs(const utils::UUID& id, int count);

struct RequestHeader {
  Key16 body_iv{};
  Key16 body_key{};
  uint8_t response_auth = 0;
  uint8_t option = 0;
  Security security = Security::AES128GCM;
  uint8_t command = kCmdTCP;
  socks5::Addr target;  // unused for kCmdMux
};

// Response body key and IV: SHA-256 of the request's (AEAD header) or MD5
// (older header), first 16 bytes.
Key16 ResponseKey(const Key16& request_key, bool aead);

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The whole AEAD request header for `id`, ready to write.
std::vector<std::byte> SealAEADRequest(const Key16& cmd_key, const RequestHeader& h, std::chrono::system_clock::time_point now);
// The older form: 16-byte hash of one of the ids, then the CFB-encrypted header.
std::vector<std::byte> SealLegacyRequest(const utils::UUID& main, const utils::UUID& chosen, const RequestHeader& h,
                                         std::chrono::system_clock::time_point now);

// A server's users and replay filter for AEAD headers.
class Authenticator {
 public:
  explicit Authenticator(Clock clock) : clock_(std::move(clock)) {}
  void UpdateUsers(const std::vector<std::pair<std::string, utils::UUID>>& users);

  struct Found {
    std::string user;
    RequestHeader header;
  };
  // Reads one AEAD request from r: exactly its bytes. A wrong id, a stale or
  // replayed time-stamped id and a header that does not open all fail.
  Task<Result<Found>> ReadRequest(net::Conn& r);

 private:
  struct User {
    std::string name;
    Key16 cmd_key;
    std::array<uint8_t, 16> auth_key;  // KDF16(cmd key, "AES Auth ID Encryption")
  };
  // Remembers each accepted auth id for the 120-second window it is valid in;
  // entries older than that are dropped, so memory is bounded by the rate.
  bool Seen(const std::array<uint8_t, 16>& id, int64_t now);

  Clock clock_;
  std::mutex mu_;
  std::vector<User> users_;
  std::unordered_map<std::string, int64_t> seen_;  // auth id -> expiry
  int64_t next_sweep_ = 0;
};

// The server's response header (AEAD form) for request h.
std::vector<std::byte> SealAEADResponse(const RequestHeader& h);

// The client's read of the response header. For the older form the
// returned stream cipher state continues over the body (aes-128-cfb).
Task<Result<>> ReadAEADResponse(net::Conn& r, const RequestHeader& h);

// Plain header bytes (FNV-1a checked) to a header; fails on any mismatch.
Result<RequestHeader> ParseRequestHeader(net::ConstBytes plain);
std::vector<std::byte> EncodeRequestHeader(const RequestHeader& h);

}  // namespace nimbra::vmess
