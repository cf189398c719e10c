// The split-HTTP server: serves HTTP/1.1 or HTTP/2 (told apart by the
// connection preface) on accepted streams (after the protocol server's TLS),
// and HTTP/3 on accepted QUIC connections; ties the requests of one tunnel together by their
// session id, puts packet-up uploads back in order and hands each tunnel to
// the connection handler as one stream.
//
// Bounds beyond the wire contract: the server holds at most
// kMaxPendingSessions sessions that no download has claimed yet, a client
// address at most kMaxPendingPerClient of them (established tunnels are not
// counted, so many users behind one CDN address are served). Nothing of an
// unclaimed session is authenticated, so at a bound the newest is never
// refused: the oldest unclaimed one goes instead (that address's own at the
// per-address bound, else the oldest of all), and an unclaimed session lives
// only PendingLife(). A flood of ids thus costs bounded memory and crowds
// out no real client, whose download follows its first upload at once. A
// session id is at most kMaxSessionID bytes. A session whose download has
// not come yet buffers at most kEarlyPackets uploads (later ones wait for
// it, as a full reorder window does). Buffered uploads are bounded in bytes
// too: kMaxSessionBytes a session (beyond that uploads wait, but the one the
// reader needs next is always taken) and kMaxBufferedBytes the server (an
// upload past that is refused). A tunnel whose first bytes have not come
// lasts the first-request time (net::HandshakeTimeout).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "common/http2/http2.h"
#include "common/net/conn.h"
#include "common/net/pending.h"
#include "common/task/sync.h"
#include "transport/http3/http3.h"
#include "transport/xhttp/xhttp.h"

namespace nimbra::xhttp {

inline const ErrorKind ErrClosedPipe{"io: read/write on closed pipe"};
inline const ErrorKind ErrReaderExists{"uploadQueue.reader already exists"};
inline const ErrorKind ErrQueueTooLarge{"packet queue is too large"};

inline const ErrorKind ErrBufferFull{"xhttp: upload buffers are full"};
inline constexpr size_t kMaxPendingSessions = 1024;
inline constexpr size_t kMaxPendingPerClient = 256;
inline constexpr size_t kMaxSessionBytes = 16 << 20;
inline constexpr size_t kMaxBufferedBytes = 128 << 20;
inline constexpr size_t kMaxSessionID = 128;
inline constexpr size_t kEarlyPackets = 8;
inline constexpr std::chrono::milliseconds kPendingLife{5000};

// How long a session no download has claimed is kept: kPendingLife, or the
// first-request time where that is shorter.
std::chrono::milliseconds PendingLife();

// Refuses placements, modes and sizes the carrier cannot honour, so that a
// request is never sent (or read) without its session, sequence or data.
Result<> ValidateConfig(const Config& c);

// The ordered byte source of one session: numbered packets, or the body of
// a stream-up upload.
class UploadQueue {
 public:
  // What every queue of one server has buffered, in bytes.
  using Budget = std::shared_ptr<std::atomic<size_t>>;
  explicit UploadQueue(size_t window, size_t early = kEarlyPackets, Budget total = nullptr,
                       size_t max_bytes = kMaxSessionBytes, size_t max_total = kMaxBufferedBytes)
      : max_(window), early_(early), max_bytes_(max_bytes), max_total_(max_total), total_(std::move(total)) {}
  ~UploadQueue();
  UploadQueue(const UploadQueue&) = delete;
  UploadQueue& operator=(const UploadQueue&) = delete;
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
  void AccountLocked(std::ptrdiff_t delta);

  mutable std::mutex mu_;
  std::map<uint64_t, std::string> packets_;
  uint64_t next_ = 0;
  std::string buf_;
  size_t off_ = 0;
  bool closed_ = false;
  bool connected_ = false;
  size_t max_, early_;
  size_t bytes_ = 0;  // payload bytes stored
  size_t max_bytes_, max_total_;
  Budget total_;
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
  // Serves the HTTP/3 requests of one QUIC connection until it ends.
  Task<void> ServeQUIC(quic::ConnectionPtr conn);
  size_t Sessions() const;
  size_t PendingSessions() const;
  size_t BufferedBytes() const { return buffered_bytes_->load(); }

 private:
  struct Session;
  using SessionPtr = std::shared_ptr<Session>;
  using PendingList = std::list<SessionPtr>;
  struct Session {
    std::string id;
    std::shared_ptr<UploadQueue> queue;
    // Set once the session leaves the unclaimed set (claimed, evicted or
    // deleted), which ends its reaper.
    task::Event settled;
    std::string client;
    // Under the server's mutex: unclaimed, with its places in the age
    // lists while it is.
    bool pending = true;
    PendingList::iterator in_all, in_client;
  };

  // The session of id, made (as the newest unclaimed one) if there is none.
  SessionPtr Upsert(const std::string& id, const std::string& client, const Executor& ex);
  void Delete(const std::string& id, const SessionPtr& s);
  void MarkConnected(const SessionPtr& s);
  void UnpendLocked(Session& s);
  // Takes an unclaimed session out of the table; the caller closes it once
  // the lock is dropped.
  SessionPtr EvictLocked(const SessionPtr& s);
  void Expire(const SessionPtr& s);
  static Task<void> Reap(std::weak_ptr<Server> self, SessionPtr s, std::chrono::milliseconds life);
  using ReadAllFunc = std::function<Task<Result<std::string>>(size_t limit)>;
  http1::Header AnswerHeader(const Request& r) const;
  Task<Payload> PacketUpload(const Verdict& v, const Request& r, std::optional<uint64_t> declared,
                             const ReadAllFunc& read_all, const std::string& client, const Executor& ex);
  Task<void> Stream(Verdict v, net::ConnPtr body, std::shared_ptr<Responder> out, http1::Header answer,
                    bool has_referer, std::string client);
  // One HTTP/2 or HTTP/3 request.
  template <typename StreamPtr>
  Task<void> ServeStream(StreamPtr st, std::shared_ptr<Responder> out);

  Config config_;
  ConnHandler handler_;
  Range padding_, max_post_, stream_up_secs_, buffered_;
  mutable std::mutex mu_;
  std::map<std::string, SessionPtr> sessions_;
  // Unclaimed sessions, oldest first: all of them, and by client address.
  PendingList pending_;
  std::map<std::string, PendingList> pending_per_client_;
  UploadQueue::Budget buffered_bytes_ = std::make_shared<std::atomic<size_t>>(0);
  // QUIC connections whose first request is not in yet.
  std::shared_ptr<net::PendingSet> strangers_ = net::PendingSet::New();
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace nimbra::xhttp
