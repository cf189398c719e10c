// The split-HTTP server: serves HTTP/1.1 or HTTP/2 (told apart by the
// connection preface) on accepted streams (after the protocol server's TLS), ties the requests of one tunnel together by their
// session id, puts packet-up uploads back in order and hands each tunnel to
// the connection handler as one stream.
//
// Bounds beyond the wire contract: a client address holds at most
// kMaxSessionsPerClient sessions and the server kMaxSessions; a session id
// is at most kMaxSessionID bytes; both are checked before a session is made,
// so a flood of ids costs no memory. A session whose download has not come
// yet buffers at most kEarlyPackets uploads (later ones wait for it, as a
// full reorder window does).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/http2/http2.h"
#include "common/net/conn.h"
#include "common/task/sync.h"
#include "transport/xhttp/xhttp.h"

namespace nimbra::xhttp {

inline const ErrorKind ErrClosedPipe{"io: read/write on closed pipe"};
inline const ErrorKind ErrReaderExists{"uploadQueue.reader already exists"};
inline const ErrorKind ErrQueueTooLarge{"packet queue is too large"};

inline constexpr size_t kMaxSessionsPerClient = 64;
inline constexpr size_t kMaxSessions = 4096;
inline constexpr size_t kMaxSessionID = 128;
inline constexpr size_t kEarlyPackets = 8;

// Refuses placements, modes and sizes the carrier cannot honour, so that a
// request is never sent (or read) without its session, sequence or data.
Result<> ValidateConfig(const Config& c);

// The ordered byte source of one session: numbered packets, or the body of
// a stream-up upload.
class UploadQueue {
 public:
  explicit UploadQueue(size_t window, size_t early = kEarlyPackets) : max_(window), early_(early) {}
  // A numbered packet; waits while the window (or, before the session is
  // connected, the early bound) is full.
  Task<Result<>> Push(uint64_t seq, std::string payload);
  Result<> PushReader(net::ConnPtr reader);
  Task<Result<size_t>> Read(net::MutableBytes buf);
  void MarkConnected();
  Result<> Close();
  bool Closed() const;

 private:
  size_t LimitLocked() const { return connected_ ? max_ : std::min(max_, early_); }
  void WakeLocked(std::vector<task::Event>& w);

  mutable std::mutex mu_;
  std::map<uint64_t, std::string> packets_;
  uint64_t next_ = 0;
  std::string buf_;
  size_t off_ = 0;
  bool closed_ = false;
  bool connected_ = false;
  size_t max_, early_;
  net::ConnPtr reader_;
  std::vector<task::Event> pushed_, popped_;
};

// What a request asks for, decided from its head alone.
enum class Row { kReject, kOptions, kStreamUpUpload, kPacketUpUpload, kDownload, kStreamOne };
struct Verdict {
  Row row = Row::kReject;
  int status = 0;
  std::string message;
  std::string session, seq;
};
Verdict Inspect(const Config& c, const Range& padding, const Request& r);

// The request record of an HTTP/1.1 request head.
Result<Request> ParseServerRequest(std::string_view head);

// A packet-up upload's payload carried in headers or cookies (the body part
// is read by the caller); the status and message of a refusal otherwise.
struct Payload {
  std::string bytes;
  bool empty = false;  // an accepted upload carried no bytes
  int status = 0;
  std::string message;
};
Payload HeaderCookiePayload(const Config& c, const Request& r);

class Responder;

class Server : public std::enable_shared_from_this<Server> {
 public:
  using ConnHandler = std::function<Task<void>(net::ConnPtr)>;
  static Result<std::shared_ptr<Server>> New(Config c, ConnHandler handler);

  // Serves HTTP/1.1 or HTTP/2 requests on conn until it ends, then closes it.
  Task<void> ServeConn(net::ConnPtr conn);
  Task<void> ServeH1(net::ConnPtr conn);
  // Serves the requests of an HTTP/2 session someone else runs (beside the
  // gRPC-style tunnel).
  http2::Session::Handler H2Handler();
  size_t Sessions() const;

 private:
  struct Session {
    std::shared_ptr<UploadQueue> queue;
    task::Event connected;
    std::string client;
  };
  using SessionPtr = std::shared_ptr<Session>;

  Result<SessionPtr> Upsert(const std::string& id, const std::string& client, const Executor& ex);
  void Delete(const std::string& id, const SessionPtr& s);
  static Task<void> Reap(std::weak_ptr<Server> self, std::string id, SessionPtr s);
  using ReadAllFunc = std::function<Task<Result<std::string>>(size_t limit)>;
  http1::Header AnswerHeader(const Request& r) const;
  Task<Payload> PacketUpload(const Verdict& v, const Request& r, std::optional<uint64_t> declared,
                             const ReadAllFunc& read_all, const std::string& client, const Executor& ex);
  Task<void> Stream(Verdict v, net::ConnPtr body, std::shared_ptr<Responder> out, http1::Header answer,
                    bool has_referer, std::string client);
  Task<void> ServeH2(http2::StreamPtr st);

  Config config_;
  ConnHandler handler_;
  Range padding_, max_post_, stream_up_secs_, buffered_;
  mutable std::mutex mu_;
  std::map<std::string, SessionPtr> sessions_;
  std::map<std::string, size_t> per_client_;
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace nimbra::xhttp
