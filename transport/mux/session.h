// Multiplexed sessions: many streams over one connection, in the smux
// (versions 1 and 2) and yamux framings.
//
//   smux:  version(1) cmd(1) length(2, LE) stream id(4, LE) | payload
//          cmd SYN 0, FIN 1, PSH 2 (data), NOP 3, UPD 4 (v2: consumed(4, LE) window(4, LE))
//   yamux: version 0(1) type(1) flags(2, BE) stream id(4, BE) length(4, BE) | payload
//          type Data 0, WindowUpdate 1, Ping 2, GoAway 3; flags SYN 1, ACK 2, FIN 4, RST 8
//   Mux.Cool (server side only): meta length(2, BE) meta [data length(2, BE) data]
//          meta: id(2) status(1: New 1, Keep 2, End 3, KeepAlive 4) option(1: data 1, error 2)
//          New: network(1: TCP 1, UDP 2) port(2) address type(1: IPv4 1, name 2, IPv6 3)
//          address [XUDP global id(8)]; a UDP Keep may carry network, port and address
//
// A session reads and writes its connection on the connection's executor;
// its streams are net::Conn and may be used from any executor (hand-offs go
// through the session's lock and posted wake-ups). FIN is a half-close: the
// peer reads end of stream, the other direction goes on; a yamux RST fails
// both directions. Memory is bounded: a frame's length is checked against
// its bound before anything is allocated, a yamux or smux v2 stream that
// receives past the window it was given ends the session, and an smux v1
// session stops reading while its streams hold 4 MiB unread.
// This package never dials; closing the session closes its connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "common/net/conn.h"
#include "common/net/packet/packet.h"
#include "common/task/sync.h"
#include "transport/mux/notify.h"

namespace nimbra::mux {

inline const ErrorKind ErrSessionClosed{"mux: session closed"};
inline const ErrorKind ErrStreamReset{"mux: stream reset by peer"};
inline const ErrorKind ErrFrameTooLarge{"mux: frame longer than its bound"};
inline const ErrorKind ErrInvalidVersion{"mux: invalid protocol version"};
inline const ErrorKind ErrInvalidFrame{"mux: invalid frame"};
inline const ErrorKind ErrWindowExceeded{"mux: receive window exceeded"};
inline const ErrorKind ErrGoAway{"mux: session going away"};
inline const ErrorKind ErrFlooded{"mux: peer asks for answers it does not read"};

enum class Framing { kSmuxV1, kSmuxV2, kYamux, kMuxCool };

// --- frame headers (pure; what the fuzz targets drive) ----------------------

namespace smux {
inline constexpr size_t kHeaderSize = 8;
inline constexpr uint8_t kSyn = 0, kFin = 1, kPsh = 2, kNop = 3, kUpd = 4;
struct Header {
  uint8_t version = 1;
  uint8_t cmd = 0;
  uint16_t length = 0;
  uint32_t sid = 0;
};
// `version` is the session's (1 or 2); a frame of another version, an
// unknown command or an UPD in version 1 or of a length other than 8 fails.
Result<Header> ParseHeader(std::span<const std::byte, kHeaderSize> b, int version);
void PutHeader(std::span<std::byte, kHeaderSize> dst, const Header& h);
}  // namespace smux

namespace yamux {
inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3;
inline constexpr uint16_t kSyn = 1, kAck = 2, kFin = 4, kRst = 8;
inline constexpr uint32_t kInitialWindow = 256 * 1024;
struct Header {
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t sid = 0;
  uint32_t length = 0;
};
// A version other than 0 or an unknown type fails; a data length beyond
// `max_data` fails with ErrFrameTooLarge.
Result<Header> ParseHeader(std::span<const std::byte, kHeaderSize> b, uint32_t max_data);
void PutHeader(std::span<std::byte, kHeaderSize> dst, const Header& h);
}  // namespace yamux

namespace muxcool {
inline constexpr uint8_t kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4;
inline constexpr uint8_t kOptionData = 1, kOptionError = 2;
inline constexpr uint8_t kNetworkTCP = 1, kNetworkUDP = 2;
inline constexpr size_t kMaxMeta = 512;
struct Meta {
  uint16_t id = 0;
  uint8_t status = 0;
  uint8_t option = 0;
  bool udp = false;
  bool has_target = false;  // New, or a Keep that names its datagram's address
  packet::Socksaddr target;
  bool xudp = false;  // a New that carries a global id
};
// The meta after its length field (4 to 512 bytes).
Result<Meta> ParseMeta(std::span<const std::byte> meta);
// Port, address type and address into dst (at least 260 bytes); the bytes written.
size_t PutAddrPort(std::byte* dst, const packet::Socksaddr& a);
// The port-first address at the front of b and its length; 0 when none fits.
std::pair<packet::Socksaddr, size_t> ParseAddrPort(std::span<const std::byte> b);
}  // namespace muxcool

// Answers to the peer's own frames (pongs, refusals of streams past the
// backlog) that may wait unwritten; a peer that asks for more without
// reading ends the session.
inline constexpr size_t kMaxQueuedReplies = 1000;

struct SessionConfig {
  Framing framing = Framing::kSmuxV1;
  bool client = true;
  size_t max_frame = 32 * 1024;            // payload per data frame we send
  uint32_t stream_window = 256 * 1024;     // receive window per stream (yamux, smux v2)
  size_t session_buffer = 4 * 1024 * 1024; // smux v1: unread bytes before reading pauses
  size_t accept_backlog = 1024;            // streams opened by the peer, not yet accepted
  size_t max_streams = 1024;               // open streams; a peer's beyond are refused
  size_t send_queue = 1024 * 1024;         // queued bytes before writers wait
  // smux keep-alive (0: off): a NOP every interval, and a session that
  // received no frame for a whole timeout ends.
  std::chrono::milliseconds keepalive_interval{0};
  std::chrono::milliseconds keepalive_timeout{0};
};

class Session;

class Stream final : public net::Conn {
 public:
  Stream(std::shared_ptr<Session> s, uint32_t id);
  ~Stream() override;

  Executor GetExecutor() const override;
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> Close() override;
  Result<> CloseWrite() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Result<> SetReadDeadline(net::TimePoint t) override;
  Result<> SetWriteDeadline(net::TimePoint t) override;

  uint32_t Id() const { return id_; }
  const std::shared_ptr<Session>& GetSession() const { return s_; }

  // Mux.Cool: what the New frame asked for, and datagram-wise IO for UDP
  // sub-sessions (each frame one datagram; answers name their sender only
  // for XUDP sessions).
  bool IsUDP() const { return udp_; }
  const packet::Socksaddr& Target() const { return target_; }
  Task<Result<packet::SocksPacket>> ReadDatagram();
  Task<Result<>> WriteDatagram(net::ConstBytes data, const packet::Socksaddr& from);

 private:
  friend class Session;
  std::shared_ptr<Session> s_;
  const uint32_t id_;
  std::shared_ptr<Notifier> read_wake_ = Notifier::New();
  std::shared_ptr<Notifier> write_wake_ = Notifier::New();
  std::atomic<net::TimePoint::rep> read_deadline_{net::kNoDeadline.time_since_epoch().count()};
  std::atomic<net::TimePoint::rep> write_deadline_{net::kNoDeadline.time_since_epoch().count()};

  // Guarded by the session's lock.
  std::deque<pool::Buffer> recv_;
  size_t buffered_ = 0;
  bool fin_received_ = false;
  bool fin_sent_ = false;
  bool reset_ = false;
  bool closed_ = false;
  uint32_t recv_window_;     // yamux: bytes the peer may still send
  uint32_t unacked_read_ = 0; // read since the last window update
  uint32_t send_window_;     // yamux: bytes we may still send
  // Mux.Cool
  bool udp_ = false, xudp_ = false;
  packet::Socksaddr target_;
  std::deque<packet::Socksaddr> recv_from_;
  // smux v2
  uint32_t num_read_ = 0, num_written_ = 0, peer_consumed_ = 0, peer_window_ = 262144;
};
using StreamPtr = std::shared_ptr<Stream>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the session's read and write loops on conn's executor.
  static std::shared_ptr<Session> New(net::ConnPtr conn, SessionConfig cfg);
  ~Session();

  // A new stream; its opening frame is queued at once.
  Result<StreamPtr> Open();
  // The next stream the peer opened; ErrSessionClosed once the session ends.
  Task<Result<StreamPtr>> Accept();
  void Close();

  bool IsClosed() const { return closed_.load(); }
  // Streams open in this session.
  size_t NumStreams() const;
  // Open and not told to go away.
  bool CanTakeNewRequest() const;
  Executor GetExecutor() const { return conn_->GetExecutor(); }
  const net::ConnPtr& Conn() const { return conn_; }
  const SessionConfig& Config() const { return cfg_; }
  // Completes when the session has ended.
  Task<void> WaitClosed();

 private:
  friend class Stream;
  Session(net::ConnPtr conn, SessionConfig cfg);

  struct Out {
    pool::Buffer frame;
  };

  Task<void> ReadLoop();
  static Task<void> KeepAlive(std::weak_ptr<Session> w, Executor ex);
  Task<void> WriteLoop();
  Task<Result<>> HandleSmux(const smux::Header& h);
  Task<Result<>> HandleYamux(const yamux::Header& h);
  Task<Result<>> ReadMuxCool();
  // A Mux.Cool data frame of st carrying `data` (with `from` in XUDP).
  pool::Buffer MuxCoolFrame(const Stream& st, net::ConstBytes data, const packet::Socksaddr* from) const;
  // Reads `len` payload bytes into pooled buffers.
  Task<Result<std::deque<pool::Buffer>>> ReadPayload(size_t len);
  Task<Result<>> Fill(size_t n);
  void Deliver(const StreamPtr& st, std::deque<pool::Buffer> data, const packet::Socksaddr* from = nullptr);
  StreamPtr NewPeerStream(uint32_t id);  // locked
  void Shutdown(const Error& why);

  // Locked helpers.
  // A reply answers a frame of the peer's and counts against kMaxQueuedReplies.
  void QueueControl(std::span<const std::byte> frame, bool reply = false);
  void QueueFrame(pool::Buffer frame);
  void QueueSignal(uint32_t id, uint8_t smux_cmd, uint16_t yamux_flags, bool reply = false);
  void QueueWindow(Stream& st);
  void Forget(uint32_t id);
  void MaybeForget(Stream& st);

  // Stream side.
  Task<Result<size_t>> StreamRead(Stream& st, net::MutableBytes buf);
  Task<Result<size_t>> StreamWrite(Stream& st, net::ConstBytes buf);
  Result<> StreamClose(Stream& st);
  Result<> StreamCloseWrite(Stream& st);

  net::ConnPtr conn_;
  SessionConfig cfg_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<Notifier> send_wake_ = Notifier::New();
  std::shared_ptr<Notifier> accept_wake_ = Notifier::New();
  std::shared_ptr<Notifier> budget_wake_ = Notifier::New();
  task::Event closed_event_;

  mutable std::mutex mu_;
  std::unordered_map<uint32_t, std::weak_ptr<Stream>> streams_;
  std::deque<StreamPtr> backlog_;
  std::deque<pool::Buffer> sendq_;
  size_t queued_ = 0;
  size_t replies_queued_ = 0;  // replies in sendq_ or in the write under way
  std::vector<std::weak_ptr<Stream>> write_waiters_;
  uint32_t next_id_;
  bool go_away_ = false;
  std::optional<Error> error_;
  size_t session_buffered_ = 0;  // smux v1

  std::atomic<bool> data_ready_{false};  // a frame arrived since the last keep-alive check

  // Read loop only.
  pool::Buffer rbuf_;
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace nimbra::mux
