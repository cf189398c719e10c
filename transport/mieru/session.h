// mieru underlays and sessions: one underlay (a TCP connection, or a UDP
// 5-tuple) carries many sessions; each session is a net::Conn usable from
// any executor while the underlay reads and writes on its own (hand-offs go
// through the underlay's lock and posted wake-ups).
//
// TCP carries segments in order and needs no acknowledgement. UDP runs a
// small ARQ per session: cumulative acknowledgements, a bounded send window,
// retransmission with back-off, in-order delivery from a bounded receive
// buffer, heartbeat acks, and an idle limit on the server.
//
// Memory is bounded: an underlay holds at most 1024 sessions (a peer's
// further ones are refused), a TCP underlay stops reading while its sessions
// hold 4 MiB unread, writers wait while 1 MiB is queued, and a UDP session
// keeps at most its window of segments either way, unread ones included. The protocol has no half-close:
// closing a session closes both directions.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/net/conn.h"
#include "transport/mieru/protocol.h"
#include "transport/mux/notify.h"

namespace nimbra::mieru {

inline const ErrorKind ErrUnderlayClosed{"mieru: underlay closed"};
inline const ErrorKind ErrSessionClosed{"mieru: session closed by peer"};
inline const ErrorKind ErrQuota{"mieru: traffic quota exhausted"};
inline const ErrorKind ErrRetransmit{"mieru: peer stopped acknowledging"};

// Unix seconds; tests pass their own.
using UnixClock = std::function<int64_t()>;
int64_t SystemUnixTime();
// Asks for 4 MiB socket buffers on the kernel socket under pc, if any.
void WidenSocketBuffers(net::PacketConn& pc);

// A key a UDP session seals and opens with (the underlay's executor only).
struct SessionKey {
  std::string user;
  Key key{};
  aead::AeadPtr aead;
};
using SessionKeyPtr = std::shared_ptr<SessionKey>;
Result<SessionKeyPtr> NewSessionKey(std::string user, const Key& key);

class Underlay;
class Session;
using SessionPtr = std::shared_ptr<Session>;
using UnderlayPtr = std::shared_ptr<Underlay>;

class Session final : public net::Conn {
 public:
  Session(UnderlayPtr u, uint32_t id, SessionKeyPtr key);
  ~Session() override;

  Executor GetExecutor() const override;
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Result<> SetReadDeadline(net::TimePoint t) override;
  Result<> SetWriteDeadline(net::TimePoint t) override;

  uint32_t Id() const { return id_; }
  // The authenticated user (server side).
  const std::string& User() const { return key_ ? key_->user : user_; }
  const UnderlayPtr& GetUnderlay() const { return u_; }

 private:
  friend class Underlay;
  struct Pending {
    uint8_t type = 0;
    uint8_t status = 0;
    uint8_t fragment = 0;
    std::vector<std::byte> payload;
    net::TimePoint sent{};
    int tx = 0;
  };
  UnderlayPtr u_;
  const uint32_t id_;
  SessionKeyPtr key_;  // UDP
  std::string user_;
  std::shared_ptr<mux::Notifier> read_wake_ = mux::Notifier::New();
  std::shared_ptr<mux::Notifier> write_wake_ = mux::Notifier::New();
  std::atomic<net::TimePoint::rep> read_deadline_{net::kNoDeadline.time_since_epoch().count()};
  std::atomic<net::TimePoint::rep> write_deadline_{net::kNoDeadline.time_since_epoch().count()};

  // Guarded by the underlay's lock.
  enum class State { kNew, kOpening, kOpen, kClosing, kClosed } state_ = State::kNew;
  uint32_t send_seq_ = 0;
  uint32_t recv_next_ = 0;
  std::deque<pool::Buffer> recv_;
  size_t buffered_ = 0;
  bool eof_ = false;           // the peer closed; reads end once recv_ is empty
  std::optional<Error> err_;   // reads and writes fail
  bool local_closed_ = false;
  // UDP
  std::map<uint32_t, Pending> unacked_;
  std::map<uint32_t, Segment> reorder_;
  uint16_t peer_window_ = 256;
  bool ack_due_ = false;
  bool ack_queued_ = false;  // one ack waits for the writer, which fills it in as it seals
  int dup_acks_ = 0;
  // Segments in flight: grows by one per acknowledged segment up to
  // ssthresh_, then by one per window; a loss halves it (at least 16).
  double cwnd_ = 32, ssthresh_ = 1024;
  net::TimePoint last_recv_{}, last_send_{}, next_heartbeat_{};
  net::Clock::duration srtt_{}, rto_ = std::chrono::seconds(1);
};

class Underlay : public std::enable_shared_from_this<Underlay> {
 public:
  struct Options {
    bool server = false;
    std::string user;    // client: our user; server TCP: the authenticated one
    Key key{};           // TCP: the connection's key; UDP client: the underlay's
    UnixClock now;       // for metadata timestamps
    size_t mtu = kDefaultMtu;
    std::shared_ptr<const Shape> shape;  // none: nothing shaped
    // Server: each session the peer opens, after its open response is queued.
    std::function<void(SessionPtr)> on_accept;
  };
  using DatagramSender = std::function<Task<Result<>>(std::vector<std::byte>)>;

  // A client TCP underlay, or a server one whose first segment's nonce and
  // metadata discovery already opened (`recv` continues from there).
  static Result<UnderlayPtr> NewTcp(net::ConnPtr c, Options o, std::optional<StreamCipher> recv = std::nullopt,
                                    std::optional<Metadata> first = std::nullopt);
  // A client UDP underlay on a socket of its own, talking to `server` only.
  static Result<UnderlayPtr> NewUdpClient(net::PacketConnPtr pc, net::AddrPort server, Options o);
  // A server's view of one UDP peer; datagrams go out through `send`.
  static UnderlayPtr NewUdpPeer(Executor ex, net::AddrPort peer, DatagramSender send, Options o);
  ~Underlay();

  void Start();
  // Client: a new session (its open request goes with the first write).
  Result<SessionPtr> OpenSession();
  void Close(const Error& why);
  bool IsClosed() const { return closed_.load(); }
  bool IsUdp() const { return udp_; }
  size_t NumSessions() const;
  net::TimePoint Created() const { return created_; }
  uint64_t Traffic() const { return traffic_.load(); }
  Executor GetExecutor() const { return ex_; }
  net::Addr LocalAddr() const;
  net::Addr RemoteAddr() const;

  // UDP server: one datagram that `key` opened as `m`. False when it is not
  // for this underlay (a session it does not know that is no open request).
  bool DeliverDatagram(const SessionKeyPtr& key, const Metadata& m, Bytes datagram);
  // UDP server: the keys its sessions opened with, tried first for the
  // peer's datagrams.
  std::vector<SessionKeyPtr> Keys() const;
  // UDP server: no session left and none received for `idle`.
  bool Idle(net::Clock::duration idle) const;

 private:
  friend class Session;
  struct Out {
    uint8_t type = 0;
    uint32_t sid = 0;
    uint32_t seq = 0;
    uint8_t status = 0;
    uint8_t fragment = 0;
    uint32_t unack = 0;  // for sessions we do not know
    std::vector<std::byte> payload;
    SessionPtr s;  // fills in acknowledgement fields; none for strangers
    SessionKeyPtr key;
  };

  Underlay(Executor ex, Options o, bool udp);
  uint8_t DataType() const;
  uint8_t AckType() const;
  void Queue(Out o);  // under mu_
  void QueueAck(const SessionPtr& s);
  Task<void> WriteLoop(std::shared_ptr<Underlay> self);
  Task<Result<size_t>> WriteFragmented(Bytes wire);
  Task<void> ReadTcp(std::shared_ptr<Underlay> self);
  Task<void> ReadUdp(std::shared_ptr<Underlay> self);
  Task<void> Tick(std::shared_ptr<Underlay> self);
  void Dispatch(const Metadata& m, pool::Buffer payload, const SessionKeyPtr& key);
  void FlushReorder(const SessionPtr& s);  // under mu_
  void Deliver(const SessionPtr& s, uint8_t type, uint8_t status, pool::Buffer payload);
  void OnAck(const SessionPtr& s, uint32_t unack, uint16_t window);
  void Resend(const SessionPtr& s, uint32_t seq, Session::Pending& p);  // under mu_
  static void OnLoss(Session& s);
  void EndSession(const SessionPtr& s, std::optional<Error> err);  // under mu_
  Metadata MetaFor(const Out& o);  // under mu_
  void WakeAll();                  // under mu_

  Executor ex_;
  Options o_;
  const bool udp_;
  net::ConnPtr conn_;            // TCP
  net::PacketConnPtr pc_;        // UDP client
  net::AddrPort peer_;           // UDP
  DatagramSender send_;          // UDP server
  SessionKeyPtr client_key_;     // UDP client
  std::optional<StreamCipher> tx_, rx_;
  std::optional<Metadata> first_;
  const net::TimePoint created_ = net::Clock::now();
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> traffic_{0};

  mutable std::mutex mu_;
  std::unordered_map<uint32_t, SessionPtr> sessions_;
  std::deque<Out> out_;
  size_t out_bytes_ = 0;
  size_t unread_ = 0;  // TCP: bytes sessions hold unread
  std::optional<Error> err_;
  net::TimePoint last_active_ = net::Clock::now();
  std::shared_ptr<mux::Notifier> writer_wake_ = mux::Notifier::New();
  std::shared_ptr<mux::Notifier> reader_wake_ = mux::Notifier::New();
  std::shared_ptr<mux::Notifier> tick_wake_ = mux::Notifier::New();
};

// What a server does with a stream that stopped decrypting: reads and drops
// a random 4 to 32 KiB for at most a random 1 to 60 s, then closes it.
Task<void> DrainConn(net::Conn& c);

inline constexpr size_t kMaxUnread = 4 * 1024 * 1024;
inline constexpr size_t kMaxQueued = 1024 * 1024;
inline constexpr size_t kUdpWindow = 1024;     // our largest send window, segments
inline constexpr size_t kUdpRecvBuffer = 4096;  // the receive buffer, segments
inline constexpr int kMaxTransmissions = 20;
inline constexpr size_t kMaxSessions = 1024;    // open sessions per underlay

}  // namespace nimbra::mieru
