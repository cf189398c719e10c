// The Sudoku protocol: settings, the target-address form, the "kip"
// handshake messages, key normalisation and derivation, the process-wide
// replay guard, and the client and server handshakes that join the hint
// coding (obfs/), the record layer (crypto/) and an X25519 exchange into one
// record connection. A server handshake that meets something other than a
// Sudoku client reports every byte it read, so the caller can hand the
// connection to a fallback as if nothing had read it. Dials nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "transport/sudoku/crypto/record.h"
#include "transport/sudoku/obfs/table.h"
#include "transport/sudoku/tunnel/tunnel.h"

namespace nimbra::sudoku {

using Bytes = std::vector<uint8_t>;
using obfs::TablePtr;

inline const ErrorKind ErrKIPProtocol{"kip protocol error"};

inline constexpr uint8_t kKIPTypeClientHello = 1;
inline constexpr uint8_t kKIPTypeServerHello = 2;
inline constexpr uint8_t kKIPTypeOpenTCP = 16;
inline constexpr uint8_t kKIPTypeStartMux = 17;
inline constexpr uint8_t kKIPTypeStartUoT = 18;
inline constexpr uint8_t kKIPTypeKeepAlive = 20;
inline constexpr uint32_t kFeatures = 23;

struct ProtocolConfig {
  std::string ServerAddress;
  std::string Key;
  std::string AEADMethod = "chacha20-poly1305";
  TablePtr Table;
  std::vector<TablePtr> Tables;
  int PaddingMin = 10, PaddingMax = 30;
  bool EnablePureDownlink = true;
  std::string TargetAddress;
  int HandshakeTimeoutSeconds = 5;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode = "legacy";
  bool HTTPMaskTLSEnabled = false;
  std::string HTTPMaskHost, HTTPMaskPathRoot;
  std::string HTTPMaskMultiplex = "off";

  Result<> Validate() const;
  Result<> ValidateClient() const;
  std::vector<TablePtr> TableCandidates() const;
};

std::string TrimSpace(std::string_view s);
std::string LowerTrim(std::string_view s);
bool IsLegacyHTTPMaskMode(std::string_view mode);
Result<std::string> NormalizeTableType(std::string_view t);
// Padding bounds from the optional options and the defaults 10 and 30.
std::pair<int, int> ResolvePadding(std::optional<int> min, std::optional<int> max, int dmin = 10, int dmax = 30);

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view key, std::string_view table_type,
                                                          std::string_view pattern,
                                                          const std::vector<std::string>& patterns);
Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(std::string_view key, std::string_view table_type,
                                                                std::string_view pattern,
                                                                const std::vector<std::string>& patterns);

// The SOCKS5-shaped target form of a "host:port" text, and back.
Result<Bytes> EncodeAddress(std::string_view hostport);
// Reads one address from the front of b; `used` gets its length.
Result<std::string> DecodeAddress(std::span<const uint8_t> b, size_t* used = nullptr);

struct KIPMessage {
  uint8_t Type = 0;
  Bytes Payload;
};
Task<Result<>> WriteKIPMessage(net::Conn& w, uint8_t type, std::span<const uint8_t> payload);
Task<Result<KIPMessage>> ReadKIPMessage(net::Conn& r);

struct ClientHello {
  int64_t Timestamp = 0;
  std::array<uint8_t, 8> UserHash{};
  std::array<uint8_t, 16> Nonce{};
  std::array<uint8_t, 32> ClientPub{};
  uint32_t Features = 0;
  uint32_t TableHint = 0;
  bool HasTableHint = false;
  Bytes Encode() const;
  static Result<ClientHello> Decode(std::span<const uint8_t> p);
};
struct ServerHello {
  std::array<uint8_t, 16> Nonce{};
  std::array<uint8_t, 32> ServerPub{};
  uint32_t SelectedFeats = 0;
  Bytes Encode() const;
  static Result<ServerHello> Decode(std::span<const uint8_t> p);
};

std::array<uint8_t, 8> UserHashFromKey(std::string_view key);
std::string ClientAEADSeed(std::string_view key);
std::string ServerAEADSeed(std::string_view key);
struct DirectionalKeys {
  Bytes c2s, s2c;
};
DirectionalKeys DerivePSKDirectionalBases(std::string_view seed);
DirectionalKeys DeriveSessionDirectionalBases(std::string_view seed, std::span<const uint8_t> shared,
                                              std::span<const uint8_t> nonce);
Result<TablePtr> ResolveClientHelloTable(const TablePtr& probed, const std::vector<TablePtr>& candidates,
                                         const ClientHello& hello);

// The process-wide replay guard shared by every Sudoku server: a nonce is
// accepted once per user within the window.
class ReplayGuard {
 public:
  using Clock = std::chrono::system_clock;
  static ReplayGuard& Process();
  bool Allow(std::string_view user_hash, Clock::time_point now, const std::array<uint8_t, 16>& nonce);
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr size_t kMaxEntries = 4096;

 private:
  struct Set;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Set>, std::less<>> users_;
};

// The record connection after the key exchange, ready for the first session
// message.
Task<Result<net::ConnPtr>> ClientHandshake(net::ConnPtr raw, const ProtocolConfig& cfg);

struct ServerHandshakeError {
  Error err;
  bool suspicious = false;
  Bytes recorded;  // every byte read from the raw connection, in order
};
struct ServerConn {
  net::ConnPtr conn;
  std::string user_hash;  // 16 lower-case hexadecimal digits
};
Task<std::expected<ServerConn, ServerHandshakeError>> ServerHandshake(net::ConnPtr raw, const ProtocolConfig& cfg);

// The early handshake of the HTTP tunnels: the client hello, already coded
// and sealed, rides in the tunnel's opening request and the server hello in
// its answer, so the tunnel stream starts under the session keys. A hello
// is accepted once within the replay window (the process-wide guard).
Task<Result<tunnel::ClientEarlyPtr>> NewClientEarlyHandshake(const ProtocolConfig& cfg);
tunnel::ServerEarlyPrepare NewServerEarlyHandshake(const ProtocolConfig& cfg);

// The legacy HTTP disguise.
inline constexpr size_t kHeaderLine = 4096;
// A disguise header longer than this is no disguise: bounded, so a peer
// cannot make the server hold more.
inline constexpr size_t kMaxHeader = 65536;
std::string NormalizePathRoot(std::string_view root);
std::string JoinPathRoot(std::string_view root, std::string_view path);
std::string TrimPortForHost(std::string_view host);
std::string RandomRequestHeader(std::string_view host, std::string_view root);
bool LooksLikeHTTPRequestStart(std::span<const uint8_t> first4);
// Scans b for one request header: the bytes of the lines read so far and
// whether the empty line ended it; the method check and line bound fail.
Result<size_t> ConsumeHeader(std::span<const uint8_t> b, bool* complete);

enum class SessionType { kTCP = 0, kUoT = 1, kMultiplex = 2 };
struct ServerSession {
  SessionType Type = SessionType::kTCP;
  std::string Target;
};
Task<Result<ServerSession>> ReadServerSession(net::Conn& c);

}  // namespace nimbra::sudoku

namespace nimbra::sudoku {

// UDP over a handshaken Sudoku stream: each frame is address length (2),
// payload length (2), the address in the target form, the payload. One
// reader; writers are serialised by the caller (one frame per write).
class UoTPacketConn final : public net::PacketConn {
 public:
  explicit UoTPacketConn(net::ConnPtr conn) : conn_(std::move(conn)) {}
  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override;
  Result<> Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  net::ConnPtr conn_;
  std::vector<uint8_t> out_;
};

Task<Result<>> WriteDatagram(net::Conn& w, std::string_view addr, net::ConstBytes payload, std::vector<uint8_t>& scratch);

}  // namespace nimbra::sudoku
