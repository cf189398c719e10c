// Snell, versions 1 to 4: the stream protection (versions 1 to 3 on the
// shared AEAD chunk stream with Argon2id subkeys; version 4 with its own
// frames, padding and growing frame sizes), the request header and the
// server's one-byte reply, UDP carried on the stream, the server-side
// wrapper, and the pool of reusable client streams (connect-and-reuse).
//
// Nothing here dials or listens; a wrapper closes what it wraps only when
// its own Close is called. Every length read from a peer is checked against
// the 16,383-byte frame bound before anything is allocated for it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/aead/chunk.h"
#include "common/net/conn.h"
#include "common/net/wrapper.h"
#include "common/socks5/addr.h"
#include "common/task/sync.h"
#include "component/pool/pool.h"
#include "transport/shadowsocks/shadowaead/shadowaead.h"

namespace nimbra::snell {

using aead::ErrZeroChunk;

inline constexpr size_t kMaxFrame = 16383;
inline constexpr size_t kSaltSize = 16;

inline const ErrorKind ErrUDPVersion{"unsupport UDP version"};
inline const ErrorKind ErrCommandNotSupport{"command not support"};
inline const ErrorKind ErrServerReported{"server reported an error"};
inline const ErrorKind ErrV4Header{"snell v4 invalid frame header"};
inline const ErrorKind ErrV4ZeroPadding{"snell v4 zero chunk with padding"};
inline const ErrorKind ErrV4TooLarge{"snell v4 frame too large"};
inline const ErrorKind ErrV4PaddingBits{"snell v4 invalid padding bit count"};
inline const ErrorKind ErrShortWrite{"short write"};
inline const ErrorKind ErrUDPAddrTooLarge{"snell UDP address too large"};
inline const ErrorKind ErrUDPPayloadTooLarge{"snell UDP payload too large"};
inline const ErrorKind ErrUDPAddrInvalid{"snell UDP address invalid"};
inline const ErrorKind ErrUDPShort{"insufficient UDP length"};
inline const ErrorKind ErrUDPIPVersion{"ip version invalid"};
inline const ErrorKind ErrUDPResponseAddr{"snell UDP response address invalid"};
inline const ErrorKind ErrUDPRequest{"snell invalid UDP request"};
inline const ErrorKind ErrUDPDomainRequest{"snell invalid UDP domain request"};
inline const ErrorKind ErrUDPIPRequest{"snell invalid UDP IP request"};
inline const ErrorKind ErrUDPIPv4Request{"snell invalid UDP IPv4 request"};
inline const ErrorKind ErrUDPIPv6Request{"snell invalid UDP IPv6 request"};
inline const ErrorKind ErrUDPAddrType{"snell invalid UDP address type"};

inline constexpr uint8_t kCmdPing = 0, kCmdConnect = 1, kCmdConnectReuse = 5, kCmdUDP = 6;
inline constexpr uint8_t kReplyTunnel = 0, kReplyPong = 1, kReplyError = 2;

// --- ciphers -------------------------------------------------------------------

// The first out.size() bytes of Argon2id(psk, salt; t=3, m=8 KiB, p=1, 32 bytes).
void Subkey(aead::Bytes psk, aead::Bytes salt, aead::MutBytes out);
// The AEAD chunk-stream cipher of versions 1 to 3: ChaCha20-Poly1305 with a
// 32-byte subkey for version 1, AES-128-GCM with a 16-byte one otherwise.
shadowaead::CipherPtr NewCipher(aead::Bytes psk, int version);

// --- version 4 framing ----------------------------------------------------------

class V4Conn final : public net::WrapperConn {
 public:
  using Clock = std::chrono::steady_clock;
  // `padding` fixes the first frame's padding (tests); 0 draws 256..511.
  V4Conn(net::ConnPtr c, std::vector<std::byte> psk, uint16_t padding = 0);
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  // Ready at once while bytes or an error are held, else when the carrier is.
  Task<Result<>> WaitReadable() override;
  // An empty write sends the end-of-request frame.
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> CloseWrite() override { return conn_->CloseWrite(); }
  // Exactly one frame (a datagram).
  Task<Result<size_t>> WritePacketFrame(net::ConstBytes buf);
  // For tests: the writer's clock.
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  Result<> OpenWriter();
  size_t NextPayloadLimit();
  Task<Result<>> WriteFrame(net::ConstBytes payload, size_t padding);
  Task<Result<>> Fill(size_t n);
  Task<Result<size_t>> ReadFrame();

  std::vector<std::byte> psk_;
  // reading side
  aead::Sealer r_;
  bool r_open_ = false;
  pool::Buffer in_;       // raw read-ahead
  pool::Buffer plain_;    // decrypted payload not yet handed out
  std::optional<Error> r_fail_;
  bool body_pending_ = false;  // a frame's header is open, its body not yet read
  size_t pending_padding_ = 0, pending_n_ = 0;
  // writing side
  aead::Sealer w_;
  std::vector<std::byte> salt_;
  bool salt_sent_ = false;
  uint16_t initial_padding_ = 0;
  uint16_t payload_limit_ = 0;
  Clock::time_point last_write_{};
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
};

// The padding of a frame's first payload (makeV4Padding), exposed for tests.
Result<std::vector<std::byte>> MakeV4Padding(aead::Bytes sealed, size_t padding);

// --- requests and replies --------------------------------------------------------

// The framed stream with the reply consumed before the first data.
class Snell final : public net::WrapperConn {
 public:
  Snell(net::ConnPtr framed, bool reply) : WrapperConn(std::move(framed)), reply_(reply) {}
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  // The reply is read from the framed stream, which answers for itself.
  Task<Result<>> WaitReadable() override { return conn_->WaitReadable(); }
  Result<> CloseWrite() override { return conn_->CloseWrite(); }
  Task<Result<>> ReadReply();
  // One unit of the framing: one v4 frame or one chunk.
  Task<Result<size_t>> WritePacketFrame(net::ConstBytes buf);
  void ResetReply() { reply_ = false; }
  const net::ConnPtr& Framed() const { return conn_; }

 private:
  bool reply_;
};
using SnellPtr = std::shared_ptr<Snell>;

// The client side over a dialled (and possibly disguised) connection.
SnellPtr ClientConn(net::ConnPtr c, std::vector<std::byte> psk, int version);
// The server side: the same stream with the reply already "consumed".
SnellPtr ServerStreamConn(net::ConnPtr c, std::vector<std::byte> psk, int version);

// Command 5 when the version is 2 or reuse is asked, else 1.
Task<Result<>> WriteHeaderWithReuse(net::Conn& c, std::string_view host, uint16_t port, int version, bool reuse);
Task<Result<>> WriteUDPHeader(net::Conn& c, int version);

// --- UDP on the stream -------------------------------------------------------------

// One request (client to server) to `target` (SOCKS5 form).
Task<Result<size_t>> WritePacket(Snell& c, const socks5::Addr& target, net::ConstBytes payload);
struct ReadPacketResult {
  net::AddrPort from;
  size_t n = 0;
};
Task<Result<ReadPacketResult>> ReadPacket(net::Conn& c, net::MutableBytes buf);
// One response (server to client) from `from`.
Task<Result<size_t>> WritePacketResponse(Snell& c, const net::AddrPort& from, net::ConstBytes payload);

struct UDPRequest {
  socks5::Addr target;
  net::ConstBytes payload;  // inside the input
};
Result<UDPRequest> ParseUDPRequest(net::ConstBytes req);

// The client's packet connection over one Snell stream.
class PacketConn final : public net::PacketConn {
 public:
  explicit PacketConn(SnellPtr c) : c_(std::move(c)) {}
  Executor GetExecutor() const override { return c_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override;
  Result<> Close() override { return c_->Close(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return c_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  SnellPtr c_;
};

// --- the pool of reusable streams ----------------------------------------------------

class Pool;
using PoolPtr = std::shared_ptr<Pool>;

// One request on a pooled stream. Close ends the request (the end marker)
// and hands the stream back only once the server's end of the response has
// been read: what the server still sends is drained first, so no byte of one
// request reaches the next.
class PoolConn final : public net::WrapperConn {
 public:
  PoolConn(SnellPtr s, PoolPtr pool) : WrapperConn(s), s_(std::move(s)), pool_(std::move(pool)) {}
  ~PoolConn() override;
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Result<> CloseWrite() override;
  Result<> Close() override;

 private:
  SnellPtr s_;
  PoolPtr pool_;
  struct EndState {
    task::Event done;
    bool ok = false;
  };
  std::atomic<bool> ended_{false};    // the server's end marker was read
  std::atomic<bool> failed_{false};   // the read side failed
  std::atomic<bool> reading_{false};  // a read is pending
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  bool end_started_ = false;
  std::shared_ptr<EndState> end_ = std::make_shared<EndState>();
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Factory = std::function<Task<Result<SnellPtr>>(task::Context)>;
  static constexpr int64_t kMaxAgeMs = 15000;
  static constexpr size_t kSize = 10;
  // How long a finished response may take to reach its end marker.
  static constexpr std::chrono::seconds kDrainLimit{10};

  static PoolPtr New(Factory f);
  Task<Result<net::ConnPtr>> GetContext(task::Context ctx);
  void Put(SnellPtr s);
  connpool::Pool<SnellPtr>& Inner() { return *pool_; }

 private:
  std::unique_ptr<connpool::Pool<SnellPtr>> pool_;
};

}  // namespace nimbra::snell
