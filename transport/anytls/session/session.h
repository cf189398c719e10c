// AnyTLS sessions: many streams over one (TLS) connection in 7-byte framed
// commands, the client's padding of the first writes, the server's
// settings answers and per-stream handshake reports, and the pool of idle
// client sessions.
//
//   frame: command(1) stream id(4, BE) length(2, BE) | payload
//   commands: 0 waste, 1 SYN, 2 PSH, 3 FIN, 4 settings, 5 alert,
//             6 update padding scheme, 7 SYNACK, 8 heartbeat request,
//             9 heartbeat response, 10 server settings
//
// A session reads and writes its connection on the connection's executor;
// its streams are net::Conn usable from any executor (hand-offs through the
// session's lock and posted wake-ups, as in the stream multiplexer). Writes
// go through one queue, so each queued frame is one write on the wire and
// the padding decisions are taken one write at a time. A FIN ends a stream
// in both directions (there is no half-close): reads then drain what had
// arrived and report end of stream.
//
// Memory is bounded: a payload is at most 65,535 bytes by its length field;
// a stream holds at most kStreamBuffer unread bytes before the session stops
// reading (the protocol's head-of-line wait, relaxed from one frame), and
// all its streams together kSessionBuffer; a server session takes at most
// kMaxStreams open streams; answers the peer asks for without reading
// (heartbeats, settings answers, refusals) end the session past
// kMaxQueuedReplies.
// This package never dials; closing a session closes its connection.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/net/conn.h"
#include "common/task/context.h"
#include "common/task/sync.h"
#include "transport/anytls/padding/padding.h"
#include "transport/mux/notify.h"

namespace nimbra::anytls::session {

inline constexpr uint8_t kCmdWaste = 0, kCmdSYN = 1, kCmdPSH = 2, kCmdFIN = 3, kCmdSettings = 4, kCmdAlert = 5,
                         kCmdUpdatePaddingScheme = 6, kCmdSYNACK = 7, kCmdHeartRequest = 8, kCmdHeartResponse = 9,
                         kCmdServerSettings = 10;
inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxPayload = 65535;
inline constexpr size_t kMaxStreams = 1024;
inline constexpr size_t kStreamBuffer = 512 * 1024;
inline constexpr size_t kSessionBuffer = 4 * 1024 * 1024;
inline constexpr size_t kSendQueue = 1024 * 1024;
inline constexpr size_t kMaxQueuedReplies = 1000;
inline constexpr auto kSynAckTimeout = std::chrono::seconds(3);
inline constexpr auto kControlWriteTimeout = std::chrono::seconds(5);

inline const ErrorKind ErrClosedPipe{"io: read/write on closed pipe"};
inline const ErrorKind ErrNoSettings{"client did not send its settings"};
inline const ErrorKind ErrTooManyStreams{"anytls: too many streams in one session"};
inline const ErrorKind ErrFlooded{"anytls: peer asks for answers it does not read"};
inline const ErrorKind ErrSynAckTimeout{"anytls: no SYNACK from the server"};
inline const ErrorKind ErrAlert{"anytls: alert from server"};

struct Header {
  uint8_t cmd = 0;
  uint32_t sid = 0;
  uint16_t length = 0;
};
Header ParseHeader(std::span<const std::byte, kHeaderSize> b);
void PutHeader(std::byte* dst, const Header& h);

class Session;

class Stream final : public net::Conn {
 public:
  Stream(std::shared_ptr<Session> s, uint32_t id);
  ~Stream() override;

  Executor GetExecutor() const override;
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  // Ready once bytes are queued for the stream or it has ended, so a relay
  // borrows no buffer for an idle stream.
  Task<Result<>> WaitReadable() override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Result<> SetReadDeadline(net::TimePoint t) override;
  Result<> SetWriteDeadline(net::TimePoint t) override;

  uint32_t Id() const { return id_; }
  // Closes the stream (FIN once) with err as what later reads and writes report.
  Result<> CloseWithError(const Error& err);
  // Server: the once-only report that the target was taken (SYNACK when the
  // client speaks version 2 or later).
  Result<> HandshakeSuccess();
  // Runs once, at the first close (the pool's return step).
  void SetDieHook(std::function<void()> hook);

 private:
  friend class Session;
  std::shared_ptr<Session> s_;
  const uint32_t id_;
  std::shared_ptr<mux::Notifier> read_wake_ = mux::Notifier::New();
  std::shared_ptr<mux::Notifier> write_wake_ = mux::Notifier::New();
  std::atomic<net::TimePoint::rep> read_deadline_{net::kNoDeadline.time_since_epoch().count()};
  std::atomic<net::TimePoint::rep> write_deadline_{net::kNoDeadline.time_since_epoch().count()};
  std::atomic<bool> reported_{false};

  // Guarded by the session's lock.
  std::deque<pool::Buffer> recv_;
  size_t buffered_ = 0;
  bool fin_received_ = false;
  bool closed_ = false;
  std::optional<Error> err_;
  std::function<void()> die_hook_;
};
using StreamPtr = std::shared_ptr<Stream>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using NewStreamFn = std::function<Task<void>(StreamPtr)>;

  // Client form; Run holds the settings back and starts the loops.
  static std::shared_ptr<Session> NewClient(net::ConnPtr conn, padding::HolderPtr padding);
  // Server form; `first` holds bytes read past the preface (the first frames).
  static std::shared_ptr<Session> NewServer(net::ConnPtr conn, padding::HolderPtr padding, NewStreamFn on_new_stream,
                                            pool::Buffer first);
  ~Session();

  // Client: queues the settings (held back until the first data) and starts
  // the loops, returning at once.
  void Run();
  // Server: runs until the session ends.
  Task<void> Serve();
  // Client: a new stream; its SYN is queued.
  Result<StreamPtr> OpenStream();
  bool IsClosed() const { return closed_.load(); }
  // ErrClosedPipe when already closed.
  Result<> Close();
  // Runs once when the session closes.
  void SetDieHook(std::function<void()> hook);
  Executor GetExecutor() const { return conn_->GetExecutor(); }
  const net::ConnPtr& Conn() const { return conn_; }
  uint8_t PeerVersion() const { return peer_version_.load(); }

  // The pool's bookkeeping (guarded by the pool's idle lock).
  uint64_t seq = 0;
  std::chrono::steady_clock::time_point idle_since;

 private:
  friend class Stream;
  Session(net::ConnPtr conn, padding::HolderPtr padding, bool client);

  struct Out {
    pool::Buffer frame;
    bool hold = false;        // kept back and sent in front of the next frame
    bool close_after = false; // the session ends once this is written
    bool reply = false;       // an answer to a frame of the peer's
  };

  Task<void> ReadLoop();
  Task<void> WriteLoop();
  Task<Result<>> HandleFrame(const Header& h);
  // Bytes still unread (the server's first read, then the small buffer)
  // into dst; the count.
  size_t TakeRead(std::span<std::byte> dst);
  // Fills dst; ErrEOF only when the stream ended before its first byte.
  Task<Result<>> ReadExact(std::span<std::byte> dst);
  Task<Result<pool::Buffer>> ReadPayload(size_t n);
  Task<Result<>> Skip(size_t n);
  Task<Result<>> WriteOut(std::span<const std::byte> data);
  Task<Result<>> WritePadded(std::span<const std::byte> data);
  void Shutdown(const Error& why);
  void ArmSynAckWatch();

  // Locked helpers.
  void Queue(uint8_t cmd, uint32_t sid, std::span<const std::byte> payload, bool hold = false, bool reply = false,
             bool close_after = false);
  void QueueFrame(Out out);
  std::function<void()> ForgetLocked(Stream& st);

  // Stream side.
  Task<Result<size_t>> StreamRead(Stream& st, net::MutableBytes buf);
  Task<Result<>> StreamWaitReadable(Stream& st);
  Task<Result<size_t>> StreamWrite(Stream& st, net::ConstBytes buf);
  Result<> StreamClose(Stream& st, std::optional<Error> err);

  net::ConnPtr conn_;
  padding::HolderPtr padding_;
  const bool client_;
  NewStreamFn on_new_stream_;
  std::atomic<bool> closed_{false};
  std::atomic<uint8_t> peer_version_{0};
  std::atomic<uint64_t> syn_watch_{0};  // the pending SYNACK watch, 0 when none
  std::shared_ptr<mux::Notifier> send_wake_ = mux::Notifier::New();
  std::shared_ptr<mux::Notifier> budget_wake_ = mux::Notifier::New();
  task::Event closed_event_;

  mutable std::mutex mu_;
  std::unordered_map<uint32_t, std::weak_ptr<Stream>> streams_;
  std::deque<Out> sendq_;
  size_t queued_ = 0;
  size_t replies_queued_ = 0;
  std::vector<std::weak_ptr<Stream>> write_waiters_;
  uint32_t next_id_ = 1;
  uint64_t syn_watches_ = 0;
  bool buffering_ = false;
  std::optional<Error> error_;
  std::function<void()> die_hook_;
  std::weak_ptr<Stream> blocked_;  // the stream whose unread bytes paused reading
  size_t session_buffered_ = 0;    // unread bytes of all streams

  // Write loop only.
  bool send_padding_;
  uint32_t pkt_counter_ = 0;
  std::vector<std::byte> held_;
  std::vector<std::byte> scratch_;
  // Read loop only. Reads go to a small buffer of the session's own (an
  // idle session holds no pooled buffer); payloads of its size and more
  // are read straight into theirs.
  pool::Buffer rbuf_;  // the server's first read, replayed
  std::array<std::byte, 512> small_;
  size_t small_start_ = 0, small_end_ = 0;
  bool settings_received_ = false;
};
using SessionPtr = std::shared_ptr<Session>;

// Yields a new connection that has sent the authentication preface.
using DialOutFunc = std::function<Task<Result<net::ConnPtr>>(task::Context)>;

// The pool of client sessions: a stream goes on the newest idle session or
// on a new one; each session carries one stream at a time and comes back
// when it closes; a sweep closes sessions idle past the timeout, keeping
// the newest min_idle.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // Intervals and timeouts of 5 seconds or less become 30 seconds.
  static std::shared_ptr<Client> New(DialOutFunc dial, padding::HolderPtr padding,
                                     std::chrono::steady_clock::duration check_interval,
                                     std::chrono::steady_clock::duration idle_timeout, int min_idle);
  ~Client();

  Task<Result<StreamPtr>> CreateStream(task::Context ctx);
  Result<> Close();

  // The sweep with `limit` as the oldest idle time that stays.
  void IdleCleanupExpTime(std::chrono::steady_clock::time_point limit);
  size_t IdleCount() const;
  std::chrono::steady_clock::duration CheckInterval() const { return check_; }
  std::chrono::steady_clock::duration IdleTimeout() const { return timeout_; }

 private:
  Client() = default;
  static Task<void> Sweep(std::weak_ptr<Client> weak, std::chrono::steady_clock::duration every);
  SessionPtr GetIdleSession();
  Task<Result<SessionPtr>> CreateSession(task::Context ctx);
  void ReturnToPool(const SessionPtr& s);

  DialOutFunc dial_;
  padding::HolderPtr padding_;
  std::chrono::steady_clock::duration check_{}, timeout_{};
  int min_idle_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> counter_{0};
  mutable std::mutex idle_mu_;
  std::map<uint64_t, SessionPtr> idle_;  // key: complement of seq, so the newest comes first
  std::mutex sessions_mu_;
  std::unordered_map<uint64_t, SessionPtr> sessions_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace nimbra::anytls::session
