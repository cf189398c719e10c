// The OpenVPN client over one socket: the packet IO (one packet per UDP
// datagram, or 2-byte length framing over TCP), the packet mux that sorts
// incoming packets into a control and a data queue, the reliable control
// channel with the byte stream TLS runs on, and the client that performs
// the handshake (hard reset, TLS, key-method 2, push request) and then
// carries IP packets through the data channel, taking part in the server's
// key renegotiations (a new TLS session and key-method 2 exchange on the
// next key id, the old keys kept for the transition window).
//
// Every task of one client runs on the executor of its socket. What a
// server can make us hold: 64 control and 256 data packets in the mux's
// queues (a full queue stops reading the socket), at most kMaxRecvPending
// out-of-order control messages, at most kMaxTLSRead bytes of key-method
// record or push reply while waiting for the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/net/conn.h"
#include "common/pool/pool.h"
#include "common/task/context.h"
#include "common/task/sync.h"
#include "component/tls/client.h"
#include "transport/openvpn/codec.h"

namespace nimbra::openvpn {

inline constexpr size_t kControlQueue = 64, kDataQueue = 256, kMaxRecvPending = 64, kMaxTLSRead = 65536;

class PacketIO {
 public:
  virtual ~PacketIO() = default;
  virtual Result<> Close() = 0;
  virtual net::Addr LocalAddr() const = 0;
  virtual net::Addr RemoteAddr() const = 0;
  virtual Executor GetExecutor() const = 0;
  // One packet in a buffer of the caller's.
  virtual Task<Result<pool::Buffer>> ReadPacket(task::Context ctx) = 0;
  virtual Task<Result<>> WritePacket(task::Context ctx, View packet) = 0;
  virtual bool IsDatagram() const = 0;
};
using PacketIOPtr = std::shared_ptr<PacketIO>;

// A UDP socket with the server as its only peer (datagrams from anyone else
// are dropped).
PacketIOPtr NewDatagramPacketIO(net::PacketConnPtr pc, net::AddrPort server);
PacketIOPtr NewTCPPacketIO(net::ConnPtr conn);

class PacketMux final : public PacketIO, public std::enable_shared_from_this<PacketMux> {
 public:
  explicit PacketMux(PacketIOPtr io);
  Task<void> Run(task::Context ctx);
  Task<Result<pool::Buffer>> ReadPacket(task::Context ctx) override;  // control queue
  Task<Result<pool::Buffer>> ReadDataPacket(task::Context ctx);
  Task<Result<>> WritePacket(task::Context ctx, View p) override { return io_->WritePacket(std::move(ctx), p); }
  Result<> Close() override;
  net::Addr LocalAddr() const override { return io_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return io_->RemoteAddr(); }
  Executor GetExecutor() const override { return io_->GetExecutor(); }
  bool IsDatagram() const override { return io_->IsDatagram(); }

 private:
  Task<Result<pool::Buffer>> Take(task::Channel<pool::Buffer>& q, task::Context ctx);
  PacketIOPtr io_;
  task::Channel<pool::Buffer> control_, data_;
  task::Event done_;
  std::atomic<bool> closed_{false};
};

// Control packets leave at most kControlMTU bytes long (the server's default
// tls-mtu; it drops longer ones), so one TLS write may become several
// messages. A message carries at most kMaxPiggyAcks acknowledgements; the
// rest go with the next packet.
inline constexpr size_t kControlMTU = 1250, kMaxPiggyAcks = 8;
// Header, tls-crypt (packet id, time, tag), ack array with the
// acknowledged session, message id.
inline constexpr size_t kMaxControlPayload = kControlMTU - (9 + 40 + 1 + 4 * kMaxPiggyAcks + 8 + 4);

// The reliable layer of the control channel. Each key id has its own
// message numbering (a renegotiation starts a new key at message 0); the
// current key and the one before it are kept, so late acknowledgements and
// repeats of the old one are still handled. On a datagram link unacknowledged
// messages are re-sent on a timer with exponential back-off
// (StartRetransmit).
class ControlChannel : public std::enable_shared_from_this<ControlChannel> {
 public:
  using SteadyClock = std::chrono::steady_clock;
  ControlChannel(std::shared_ptr<PacketMux> io, std::shared_ptr<const TLSCrypt> crypt,
                 std::function<std::chrono::system_clock::time_point()> clock, SessionID local);
  // One reliable message of the current key; at most kMaxControlPayload bytes.
  Task<Result<uint32_t>> Send(task::Context ctx, Opcode op, View payload);
  Task<Result<>> SendReset(task::Context ctx);
  // The acknowledgements due, one packet per key.
  Task<Result<>> SendAck(task::Context ctx);
  // The next in-order reliable message of the current key, or the server's
  // soft reset that opens a key not yet known (the caller answers it with
  // StartKey).
  Task<Result<ControlPacket>> Read(task::Context ctx);
  // Re-sends every unacknowledged message now.
  Task<Result<>> RetransmitPending(task::Context ctx);
  // Re-sends each unacknowledged message `first` after it was sent, then
  // after twice as long each time (up to kMaxRetransmitWait), until ctx ends.
  void StartRetransmit(task::Context ctx, SteadyClock::duration first = std::chrono::seconds(1));
  // Makes the key of the server's soft reset the current one, with that
  // reset taken as its message 0; the current key becomes the old one.
  void StartKey(const ControlPacket& reset);
  uint8_t KeyID() const;
  size_t Retransmits() const;
  SessionID LocalSessionID() const { return local_; }
  SessionID RemoteSessionID() const;
  void SetReadDeadline(net::TimePoint t);
  void SetWriteDeadline(net::TimePoint t);
  std::shared_ptr<PacketMux> IO() const { return io_; }

  static constexpr auto kMaxRetransmitWait = std::chrono::seconds(8);

 private:
  struct Outgoing {
    ControlPacket packet;
    SteadyClock::time_point due;
    SteadyClock::duration wait;
  };
  struct KeyState {
    uint8_t id = 0;
    uint32_t send_message = 0, recv_message = 0;
    std::vector<uint32_t> ack_pending;
    // The last ids acknowledged, sent again with later packets: a lost
    // acknowledgement costs the server a re-send timeout otherwise.
    std::vector<uint32_t> acked;
    std::map<uint32_t, Outgoing> pending;
    std::map<uint32_t, ControlPacket> recv_pending;
  };
  KeyState* StateFor(uint8_t id);
  // Up to kMaxPiggyAcks of the key's due acknowledgements, taken out, and
  // recent ones again in the room left.
  static std::vector<uint32_t> TakeAcks(KeyState& k);
  std::vector<ControlPacket> TakeDue(SteadyClock::time_point now, SteadyClock::time_point* next);
  static Task<void> RetransmitLoop(std::shared_ptr<ControlChannel> self, task::Context ctx);
  void WakeRetransmit(SteadyClock::time_point due);
  Task<Result<>> WriteControlPacket(task::Context ctx, ControlPacket p);
  Task<Result<ControlPacket>> ReadControlPacket(task::Context ctx);

  std::shared_ptr<PacketMux> io_;
  std::shared_ptr<const TLSCrypt> crypt_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  SessionID local_;
  mutable std::mutex mu_;
  SessionID remote_{};
  uint32_t send_packet_id_ = 0;
  KeyState cur_;
  std::optional<KeyState> old_;
  SteadyClock::duration first_wait_{0};  // zero: no timer (stream links)
  SteadyClock::time_point retx_at_ = SteadyClock::time_point::max();
  std::shared_ptr<asio::steady_timer> retx_timer_;
  size_t retransmits_ = 0;
  net::TimePoint read_deadline_ = net::kNoDeadline, write_deadline_ = net::kNoDeadline;
};

// The control channel as the byte stream the TLS client runs on. Only the
// stream of the first key closes the link with itself; a renegotiation's
// stream leaves it open.
class ControlConn final : public net::Conn {
 public:
  explicit ControlConn(std::shared_ptr<ControlChannel> ch, bool owns_io = true)
      : ch_(std::move(ch)), owns_io_(owns_io) {}
  Executor GetExecutor() const override { return ch_->IO()->GetExecutor(); }
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> Close() override;
  net::Addr LocalAddr() const override { return ch_->IO()->LocalAddr(); }
  net::Addr RemoteAddr() const override { return ch_->IO()->RemoteAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override {
    ch_->SetReadDeadline(t);
    return Ok();
  }
  Result<> SetWriteDeadline(net::TimePoint t) override {
    ch_->SetWriteDeadline(t);
    return Ok();
  }

 private:
  std::shared_ptr<ControlChannel> ch_;
  bool owns_io_;
  std::mutex mu_;
  Bytes read_buf_;
  size_t read_off_ = 0;
  bool closed_ = false;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(const ClientConfig* cfg, PacketIOPtr io);
  ~Client();
  Task<Result<PushReply>> Handshake(task::Context ctx);
  Task<Result<>> WriteIPPacket(task::Context ctx, View packet);
  Task<Result<>> WritePing(task::Context ctx);
  // The next IP packet, the buffer's content cut to it.
  Task<Result<pool::Buffer>> ReadIPPacket(task::Context ctx);
  std::chrono::nanoseconds SinceSend() const;
  std::chrono::nanoseconds SinceReceive() const;
  // Key renegotiations completed since the handshake.
  size_t Renegotiations() const { return renegotiations_.load(); }
  Result<> Close();
  Executor GetExecutor() const { return mux_->GetExecutor(); }

  // How long the keys a renegotiation replaced still open packets, and how
  // long a renegotiation may take (the server's defaults).
  static constexpr auto kTransitionWindow = std::chrono::seconds(60), kHandWindow = std::chrono::seconds(60);

 private:
  struct Keys {
    tls::ConnPtr tls;
    KeyMaterial km;
  };
  Client() = default;
  Task<Result<>> WaitServerReset(task::Context ctx);
  Result<tls::ConfigPtr> TLSConfig() const;
  // TLS on the current key of the control channel, then the key-method 2
  // exchange: the data channel keys of that key.
  Task<Result<Keys>> NegotiateKeys(task::Context ctx, bool owns_io);
  static Task<Result<KeyMethod2Record>> ReadServerKeyMethod(tls::ConnPtr conn, task::Context ctx);
  Task<Result<PushReply>> ReadPushReply(task::Context ctx);
  Task<Result<>> WriteDataPacket(task::Context ctx, View payload, bool ip);
  // Answers control traffic after the handshake: acknowledgements, and the
  // server's renegotiations.
  static Task<void> ControlLoop(std::weak_ptr<Client> weak, std::shared_ptr<ControlChannel> ch, task::Context ctx);
  Task<Result<>> Renegotiate(task::Context ctx, ControlPacket reset);
  // The data channel of a packet's key id: the current one, or the one it
  // replaced within the transition window.
  DataChannel* DataFor(uint8_t key_id);
  void MarkSend();
  void MarkReceive();

  const ClientConfig* config_ = nullptr;
  std::shared_ptr<PacketMux> mux_;
  std::shared_ptr<ControlChannel> control_;
  tls::ConnPtr tls_conn_;   // the first key's: closing it closes the link
  tls::ConnPtr reneg_tls_;  // the latest renegotiation's
  // Touched only on the client's executor; replaced between packets.
  std::shared_ptr<DataChannel> data_, old_data_;
  std::chrono::steady_clock::time_point old_until_{};
  PushReply push_;
  task::CancelFunc cancel_;
  task::Context run_ctx_;
  std::unique_ptr<task::Channel<bool>> write_sem_;
  Bytes write_buf_;  // under write_sem_
  Bytes lzo_buf_;    // the reading task's
  std::atomic<int64_t> last_send_{0}, last_receive_{0};
  std::atomic<size_t> renegotiations_{0};
};

}  // namespace nimbra::openvpn
