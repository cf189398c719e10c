// The OpenVPN client over one socket: the packet IO (one packet per UDP
// datagram, or 2-byte length framing over TCP), the packet mux that sorts
// incoming packets into a control and a data queue, the reliable control
// channel with the byte stream TLS runs on, and the client that performs
// the handshake (hard reset, TLS, key-method 2, push request) and then
// carries IP packets through the data channel.
//
// Every task of one client runs on the executor of its socket. What a
// server can make us hold: 64 control and 256 data packets in the mux's
// queues (a full queue stops reading the socket), at most kMaxRecvPending
// out-of-order control messages, at most kMaxTLSRead bytes of key-method
// record or push reply while waiting for the rest.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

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

class ControlChannel {
 public:
  ControlChannel(std::shared_ptr<PacketMux> io, std::shared_ptr<const TLSCrypt> crypt,
                 std::function<std::chrono::system_clock::time_point()> clock, SessionID local);
  Task<Result<uint32_t>> Send(task::Context ctx, Opcode op, View payload);
  Task<Result<>> SendReset(task::Context ctx);
  Task<Result<>> SendAck(task::Context ctx);
  Task<Result<ControlPacket>> Read(task::Context ctx);
  Task<Result<>> RetransmitPending(task::Context ctx);
  SessionID LocalSessionID() const { return local_; }
  SessionID RemoteSessionID() const;
  void SetReadDeadline(net::TimePoint t);
  void SetWriteDeadline(net::TimePoint t);
  std::shared_ptr<PacketMux> IO() const { return io_; }

 private:
  Task<Result<>> WriteControlPacket(task::Context ctx, ControlPacket p);
  Task<Result<ControlPacket>> ReadControlPacket(task::Context ctx);

  std::shared_ptr<PacketMux> io_;
  std::shared_ptr<const TLSCrypt> crypt_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  uint8_t key_id_ = 0;
  SessionID local_;
  mutable std::mutex mu_;
  SessionID remote_{};
  uint32_t send_packet_id_ = 0, send_message_ = 0, recv_message_ = 0;
  std::vector<uint32_t> ack_pending_;
  std::map<uint32_t, ControlPacket> pending_, recv_pending_;
  net::TimePoint read_deadline_ = net::kNoDeadline, write_deadline_ = net::kNoDeadline;
};

// The control channel as the byte stream the TLS client runs on.
class ControlConn final : public net::Conn {
 public:
  explicit ControlConn(std::shared_ptr<ControlChannel> ch) : ch_(std::move(ch)) {}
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
  Result<> Close();
  Executor GetExecutor() const { return mux_->GetExecutor(); }

 private:
  Client() = default;
  Task<Result<>> WaitServerReset(task::Context ctx);
  Result<tls::ConfigPtr> TLSConfig() const;
  Task<Result<KeyMethod2Record>> ReadServerKeyMethod(task::Context ctx);
  Task<Result<PushReply>> ReadPushReply(task::Context ctx);
  Task<Result<>> WriteDataPacket(task::Context ctx, View payload, bool ip);
  static Task<void> DrainControl(std::shared_ptr<ControlChannel> ch, task::Context ctx);
  void MarkSend();
  void MarkReceive();

  const ClientConfig* config_ = nullptr;
  std::shared_ptr<PacketMux> mux_;
  std::shared_ptr<ControlChannel> control_;
  tls::ConnPtr tls_conn_;
  std::unique_ptr<DataChannel> data_;
  PushReply push_;
  task::CancelFunc cancel_;
  task::Context run_ctx_;
  std::unique_ptr<task::Channel<bool>> write_sem_;
  Bytes write_buf_;  // under write_sem_
  Bytes lzo_buf_;    // the reading task's
  std::atomic<int64_t> last_send_{0}, last_receive_{0};
};

}  // namespace nimbra::openvpn
