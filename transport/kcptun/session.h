// KCP sessions over UDP: the client session (which owns its socket), the
// listener that serves many sessions on one socket it does not own, and the
// datagram path between KCP and the socket:
//
//   out: KCP segments -> FEC data shard (+ parity shards per group) -> cipher header, encryption
//   in:  decryption, checksum -> FEC (recovering lost data shards) -> KCP
//
// A session is a net::Conn: an ordered byte stream. It runs on one executor
// (its socket's): the update timer, the datagram input and its reads and
// writes; Close and the deadline setters may come from any thread.
//
// Bounds: the listener keeps at most kMaxSessions sessions and kAcceptBacklog
// unaccepted ones, a socket's queue of unsent datagrams is capped (KCP
// resends what is dropped), and every datagram read is at most kMtuLimit bytes.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "common/net/conn.h"
#include "common/pool/pool.h"
#include "transport/kcptun/crypt.h"
#include "transport/kcptun/fec.h"
#include "transport/kcptun/kcp.h"
#include "transport/mux/notify.h"

namespace nimbra::kcptun {

inline const ErrorKind ErrListenerClosed{"kcp: listener closed"};

struct SessionOptions {
  int data_shards = 10;
  int parity_shards = 3;
  int nodelay = 0, interval = 50, resend = 0, nc = 0;
  int sndwnd = 128, rcvwnd = 512;
  int mtu = 1350;
  bool ack_nodelay = false;
  uint32_t rate_limit = 0;  // bytes per second, 0 unlimited
};

// The single writer of one UDP socket; datagrams wait in a bounded queue.
class Sender : public std::enable_shared_from_this<Sender> {
 public:
  static constexpr size_t kMaxQueued = 4096;
  explicit Sender(net::PacketConnPtr pc, uint32_t rate_limit = 0);
  void Start();
  void Push(pool::Buffer b, const net::AddrPort& to);
  void Stop();
  const net::PacketConnPtr& Conn() const { return pc_; }

 private:
  Task<void> Loop();
  net::PacketConnPtr pc_;
  uint32_t rate_;
  std::deque<std::pair<pool::Buffer, net::AddrPort>> q_;
  std::shared_ptr<mux::Notifier> wake_ = mux::Notifier::New();
  bool stopped_ = false;
};

class KcpListener;

class KcpConn final : public net::Conn {
 public:
  // A client session: owns pc and reads it.
  static std::shared_ptr<KcpConn> Dial(net::PacketConnPtr pc, net::AddrPort remote, uint32_t conv, const Block& block,
                                       const SessionOptions& o);
  KcpConn(Executor ex, std::shared_ptr<Sender> sender, net::AddrPort remote, uint32_t conv, const Block& block,
          const SessionOptions& o);
  ~KcpConn() override;

  Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override { return net::Addr::Udp(remote_); }
  Result<> SetReadDeadline(net::TimePoint t) override;
  Result<> SetWriteDeadline(net::TimePoint t) override;
  int NativeHandle() const override { return -1; }

  uint32_t Conv() const { return kcp_.Conv(); }
  // A datagram after the cipher: FEC and KCP input (on the executor).
  void Input(std::span<const std::byte> data);
  bool Closed() const { return closed_.load(); }

 private:
  friend class KcpListener;
  void Start();
  void Output(std::span<std::byte> datagram);
  void SendPacket(pool::Buffer b);
  Task<void> UpdateLoop();
  Task<void> ReadLoop();  // client sessions
  void CloseHere();

  Executor ex_;
  std::shared_ptr<Sender> sender_;
  net::AddrPort remote_;
  SessionOptions opts_;
  PacketCipher cipher_;
  size_t header_;  // cipher header + FEC header
  std::optional<FecEncoder> fec_enc_;
  std::optional<FecDecoder> fec_dec_;
  Kcp kcp_;
  bool owns_socket_ = false;
  std::weak_ptr<KcpListener> listener_;
  std::atomic<bool> closed_{false};
  std::atomic<net::TimePoint::rep> read_deadline_{net::kNoDeadline.time_since_epoch().count()};
  std::atomic<net::TimePoint::rep> write_deadline_{net::kNoDeadline.time_since_epoch().count()};
  std::shared_ptr<mux::Notifier> read_wake_ = mux::Notifier::New();
  std::shared_ptr<mux::Notifier> write_wake_ = mux::Notifier::New();
  std::shared_ptr<mux::Notifier> update_wake_ = mux::Notifier::New();
};
using KcpConnPtr = std::shared_ptr<KcpConn>;

// Milliseconds of the KCP clock (wraps after 49 days, as KCP expects).
uint32_t NowMs();

class KcpListener final : public std::enable_shared_from_this<KcpListener> {
 public:
  static constexpr size_t kMaxSessions = 1024;
  static constexpr size_t kAcceptBacklog = 128;

  // Serves pc (not owned: Close leaves it open).
  static std::shared_ptr<KcpListener> New(net::PacketConnPtr pc, const Block& block, SessionOptions o);
  // The next new session; ErrListenerClosed once closed or the socket failed.
  Task<Result<KcpConnPtr>> Accept();
  void Close();

 private:
  friend class KcpConn;
  KcpListener(net::PacketConnPtr pc, const Block& block, SessionOptions o);
  Task<void> ReadLoop();
  void Forget(const net::AddrPort& a, const KcpConn* c);

  net::PacketConnPtr pc_;
  Block block_;
  SessionOptions opts_;
  PacketCipher cipher_;
  std::shared_ptr<Sender> sender_;
  std::map<std::string, KcpConnPtr> sessions_;  // by the remote address text
  std::deque<KcpConnPtr> backlog_;
  std::shared_ptr<mux::Notifier> accept_wake_ = mux::Notifier::New();
  std::atomic<bool> closed_{false};
  std::optional<Error> error_;
};
using KcpListenerPtr = std::shared_ptr<KcpListener>;

}  // namespace nimbra::kcptun
