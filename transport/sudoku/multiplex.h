// The Sudoku stream multiplexer: many TCP streams over one handshaken
// Sudoku connection, in frames of type (1: open, 2: data, 3: close,
// 4: reset), stream id (4, BE), length (4, BE, at most 256 KiB), payload.
// Only the client opens streams; an open frame carries the target address.
// There is no window: a stream buffers at most 4 MiB unread (all streams of
// a session together too), and while that is full the session stops reading, so the carrier's own flow control holds
// the peer back. The session reads and writes its connection on that
// connection's executor; streams may be used from any executor. Closing the
// session closes its connection.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "transport/mux/notify.h"

namespace nimbra::sudoku::multiplex {

inline constexpr uint8_t kOpen = 1, kData = 2, kClose = 3, kReset = 4;
inline constexpr size_t kHeader = 9;
inline constexpr size_t kMaxPayload = 262144;
inline constexpr size_t kMaxWrite = 131072;
inline constexpr size_t kStreamBuffer = 4194304;
inline constexpr size_t kAcceptBacklog = 256;
// Frames queued for the connection before writers wait.
inline constexpr size_t kSendQueue = 1 << 20;
// Unread bytes of all streams of a session together; past it the session
// stops reading, as for one full stream.
inline constexpr size_t kSessionBuffer = 4194304;
// Answers to the peer's own frames (resets) waiting unwritten: a peer that
// asks for more without reading ends the session.
inline constexpr size_t kMaxQueuedReplies = 4 << 20;

inline const ErrorKind ErrSessionClosed{"io: read/write on closed pipe"};

class Session;

class Stream final : public net::Conn {
 public:
  Stream(std::shared_ptr<Session> s, uint32_t id) : s_(std::move(s)), id_(id) {}
  Executor GetExecutor() const override;
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> Close() override;
  // Sends the close frame but keeps reading: the peer's close frame then
  // ends the stream. A peer that treats the frame as a full close loses
  // nothing it was not already losing.
  Result<> CloseWrite() override;
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  // The protocol has no deadlines on streams.
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }
  uint32_t Id() const { return id_; }

 private:
  friend class Session;
  std::shared_ptr<Session> s_;
  const uint32_t id_;
  std::shared_ptr<mux::Notifier> read_wake_ = mux::Notifier::New();
  // Guarded by the session's lock.
  std::deque<std::vector<uint8_t>> recv_;
  size_t off_ = 0;  // into recv_.front()
  size_t buffered_ = 0;
  bool closed_ = false;
  bool read_eof_ = false;    // the peer sent its close frame
  bool write_shut_ = false;  // we sent ours
  Error err_;
};
using StreamPtr = std::shared_ptr<Stream>;

struct Accepted {
  StreamPtr stream;
  std::vector<uint8_t> payload;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the read and write loops on conn's executor.
  static std::shared_ptr<Session> New(net::ConnPtr conn, bool client);
  ~Session();

  Result<StreamPtr> Open(std::span<const uint8_t> payload);
  Task<Result<Accepted>> Accept();
  void Close() { CloseWith(Error(ErrSessionClosed)); }
  bool IsClosed() const;
  Executor GetExecutor() const { return conn_->GetExecutor(); }

 private:
  friend class Stream;
  Session(net::ConnPtr conn, bool client) : conn_(std::move(conn)), client_(client) {}
  static Task<void> ReadLoop(std::shared_ptr<Session> self);
  static Task<void> WriteLoop(std::shared_ptr<Session> self);
  // Queues one frame; false once the session is closed.
  bool QueueLocked(uint8_t type, uint32_t id, std::span<const uint8_t> payload);
  void Queue(uint8_t type, uint32_t id, std::span<const uint8_t> payload);
  void Reset(uint32_t id, std::string_view reason);
  void CloseWith(Error err);
  void CloseStreamLocked(Stream& s, Error err);
  Task<bool> Deliver(std::vector<uint8_t> payload, StreamPtr s);

  net::ConnPtr conn_;
  const bool client_;
  mutable std::mutex mu_;
  std::map<uint32_t, StreamPtr> streams_;
  uint32_t next_id_ = 0;
  std::deque<std::vector<uint8_t>> out_;
  size_t out_bytes_ = 0;
  size_t buffered_ = 0;  // unread bytes of all streams
  std::vector<std::shared_ptr<mux::Notifier>> space_waiters_;
  std::deque<Accepted> accept_;
  bool closed_ = false;
  Error err_;
  std::shared_ptr<mux::Notifier> write_wake_ = mux::Notifier::New();
  std::shared_ptr<mux::Notifier> accept_wake_ = mux::Notifier::New();
  std::shared_ptr<mux::Notifier> space_wake_ = mux::Notifier::New();  // the reader, waiting on a full stream
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace nimbra::sudoku::multiplex
