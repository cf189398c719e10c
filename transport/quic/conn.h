// The connection machine behind connection.h: packet number spaces, the TLS
// handshake over CRYPTO frames, loss recovery, streams, flow control and
// datagrams of one connection, all on one executor.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/asio/asio.h"
#include "common/task/exit_work.h"
#include "component/tls/config.h"
#include "component/tlsengine/client_handshake.h"
#include "component/tlsengine/server_handshake.h"
#include "transport/quic/connection.h"
#include "transport/quic/datagram_queue.h"
#include "transport/quic/frames.h"
#include "transport/quic/io.h"
#include "transport/quic/packet.h"
#include "transport/quic/path.h"
#include "transport/quic/protection.h"
#include "transport/quic/ranges.h"
#include "transport/quic/reassembly.h"
#include "transport/quic/recovery.h"
#include "transport/quic/transport_params.h"

namespace nimbra::quic::detail {

class ConnectionImpl;
class StreamImpl;

// Out-of-order runs held for later: per CRYPTO level, per stream, and for
// the whole connection (what a peer can pin before it proved anything).
inline constexpr size_t kMaxCryptoRanges = 32;
inline constexpr size_t kMaxStreamRanges = 128;
inline constexpr size_t kMaxConnectionRanges = 1024;

// A waiting point on the connection's executor: Wait until Notify or the
// deadline.
class Waiter {
 public:
  explicit Waiter(const Executor& ex) : t_(ex) {}
  // True when woken, false when the deadline passed.
  Task<bool> Wait(net::TimePoint deadline = net::kNoDeadline);
  void Notify() { t_.cancel(); }

 private:
  asio::steady_timer t_;
  int waiting_ = 0;
};

// A packet number space as the connection sees it; what was sent in it is
// on record in the connection's Recovery.
struct Space {
  uint64_t next_pn = 0;
  // receive
  RangeSet received;
  int64_t largest_recv = -1;
  TimePoint largest_recv_time{};
  int unacked_eliciting = 0;
  bool ack_needed = false;
  TimePoint ack_deadline = TimePoint::max();
  // ECN: ECT(0), ECT(1) and CE counts of the packets we received.
  uint64_t ecn_received[3] = {};
  // CRYPTO
  Bytes crypto_out;
  uint64_t crypto_sent = 0;
  RangeSet crypto_retx;
  // What the peer acknowledged: a packet declared lost after a probe's copy
  // of its data was acknowledged has nothing left to send.
  RangeSet crypto_acked;
  Reassembly crypto_in{kMaxCryptoRanges};
  uint64_t crypto_read = 0;
  // keys
  std::optional<DirectionKeys> tx, rx;
  bool discarded = false;
  int probes = 0;
};

struct Role {
  bool server = false;
  ClientConfig client;
  ServerConfig srv;
};

class ConnectionImpl final : public Connection {
 public:
  // Server: the listener's callbacks for connection IDs we issue and retire.
  struct Hooks {
    std::function<void(const ConnectionId&)> add_cid, remove_cid;
    std::function<void()> on_ready;   // handshake complete
    std::function<void()> on_closed;  // terminated: forget every ID
    // The stateless reset token of one of our IDs; absent: random.
    std::function<std::array<uint8_t, 16>(const ConnectionId&)> reset_token;
    // The listener's session tickets and its 0-RTT anti-replay record.
    std::shared_ptr<const tlsengine::TicketKeys> tickets;
    std::shared_ptr<tlsengine::EarlyDataGuard> early_data_guard;
  };

  using Ecn = detail::Ecn;

  ConnectionImpl(net::PacketConnPtr pc, net::AddrPort peer, Role role, bool owns_pc);
  ~ConnectionImpl() override;

  // Client: builds the hello and sends the first flight.
  Result<> StartClient();
  // Server: the first Initial's IDs.
  // dcid: the DCID of the Initial in hand (the Initial keys come from it);
  // odcid: the client's first DCID (differs after a Retry).
  Result<> StartServer(ByteView dcid, ByteView odcid, ByteView client_scid, Hooks hooks,
                       std::optional<ConnectionId> retry_scid);
  // One datagram from the socket (on our executor) with its ECN codepoint.
  void OnDatagram(uint8_t* data, size_t len, const net::AddrPort& from, uint8_t ecn = 0);
  // Datagrams of one socket read are handed over between these two: the
  // flush they ask for waits until EndReadBatch, so a run of packets is
  // answered by one acknowledgement and one send. BeginReadBatch is false
  // when the batch has begun already (the caller ends it once).
  bool BeginReadBatch() { return !std::exchange(reading_batch_, true); }
  void EndReadBatch();
  // Until the handshake completes, or (early: a client sending 0-RTT) until
  // the connection can carry data.
  Task<Result<>> WaitHandshake(net::TimePoint deadline, bool early = false);
  // Ends the connection from another thread (a cancelled dial).
  void Abort(Error e);
  const ConnectionId& OriginalDcid() const { return odcid_; }
  bool Terminated() const { return terminated_; }

  // --- Connection ---
  Executor GetExecutor() const override { return ex_; }
  Task<Result<StreamPtr>> OpenStream() override;
  Task<Result<StreamPtr>> OpenUniStream() override;
  Task<Result<StreamPtr>> AcceptStream() override;
  Task<Result<StreamPtr>> AcceptUniStream() override;
  Task<Result<>> SendDatagram(net::ConstBytes data) override;
  Task<Result<>> SendDatagrams(std::span<const net::ConstBytes> group) override;
  Task<Result<pool::Buffer>> ReceiveDatagram() override;
  size_t MaxDatagramSize() const override;
  Result<> CloseWithError(uint64_t code, std::string_view reason) override;
  Task<Error> Done() override;
  bool HandshakeConfirmed() const override { return confirmed_.load(); }
  bool UsedEarlyData() const override { return early_used_.load(); }
  Task<Result<>> HandshakeComplete() override;
  std::string Alpn() const override;
  tls::ConnectionState TlsState() const override;
  net::AddrPort LocalAddr() const override;
  net::AddrPort RemoteAddr() const override { return peer_; }
  size_t InitialPacketSize() const override { return initial_packet_; }
  size_t CurrentPacketSize() const override { return current_packet_.load(); }
  void SetCongestionController(std::unique_ptr<SendAlgorithm> sender) override;

  // --- for streams (on our executor) ---
  Task<Result<size_t>> StreamRead(std::shared_ptr<StreamImpl> s, net::MutableBytes buf);
  Task<Result<size_t>> StreamWrite(std::shared_ptr<StreamImpl> s, net::ConstBytes buf);
  void StreamCloseWrite(StreamImpl& s);
  void StreamCancelWrite(StreamImpl& s, uint64_t code);
  void StreamCancelRead(StreamImpl& s, uint64_t code);
  void StreamClose(StreamImpl& s);
  bool OnOurExecutor() const;
  std::shared_ptr<ConnectionImpl> Self() { return std::static_pointer_cast<ConnectionImpl>(shared_from_this()); }

 private:
  friend class StreamImpl;
  using Clock = std::chrono::steady_clock;
  TimePoint Now() const {
    return tc_.clock ? tc_.clock() : std::chrono::time_point_cast<Duration>(Clock::now());
  }

  // receive path
  void OnPacket(uint8_t* p, size_t len, const Header& h, size_t datagram_len);
  bool ProcessFrames(int space, int level, ByteView payload, bool& ack_eliciting);
  bool OnFrame(int space, const Frame& f);
  void OnAck(int space, const Frame& f);
  // The frames of a packet that opened, then its acknowledgement.
  void OnPayload(int space, int level, uint64_t pn, ByteView payload, TimePoint now);
  void OnCrypto(int space, const Frame& f);
  // Bytes a server may still send before the client's address is proven:
  // three times what came from it, less what went (RFC 9000 section 8.1).
  size_t AmplificationRoom() const;
  // False when the frame is refused for now (too many runs held).
  bool OnStream(const Frame& f);
  // RESET_STREAM, STOP_SENDING, MAX_STREAM_DATA and STREAM frames.
  bool OnStreamFrame(const Frame& f);
  void OnRetry(const Header& h, ByteView packet);
  bool OnTransportParameters(ByteView raw);
  void DriveTls(int level, ByteView data);
  void ApplyActions();
  void OnHandshakeComplete();
  // 0-RTT: the key under which tickets are kept, a ticket's arrival, the
  // end of early data once the server answered.
  std::string SessionKey() const;
  void OnSession(tlsengine::ClientSession s);
  void EndEarlyData(bool accepted);
  bool CanSendEarly() const { return !server_ && !complete_ && early_tx_ && remembered_params_; }
  void DiscardSpace(int space);

  // streams
  std::shared_ptr<StreamImpl> GetOrOpenPeerStream(uint64_t id, bool& error);
  std::shared_ptr<StreamImpl> NewStream(uint64_t id);
  void MaybeRemove(StreamImpl& s);
  void QueueControl(Bytes b);
  void ConsumeConnection(uint64_t n);
  Task<Result<StreamPtr>> Open(bool bidi);
  Task<Result<StreamPtr>> Accept(bool bidi);

  // send path
  void ScheduleFlush();
  Task<void> Flush(std::shared_ptr<ConnectionImpl> self);
  // Builds one datagram into out_; answers its length (0: nothing to send).
  size_t BuildDatagram(TimePoint now);
  size_t BuildPacket(int space, uint8_t* at, size_t room, bool pad_datagram, TimePoint now, bool& sealed_eliciting);
  bool HasSomethingToSend(int space) const;
  bool WriteAppFrames(Writer& w, std::vector<Retx>& retx, bool& eliciting, bool zero_rtt);
  // Streams in turn, as far as their data, their credit and w go.
  void WriteStreamFrames(Writer& w, std::vector<Retx>& retx, bool& eliciting);
  void SendClose();

  // recovery
  void OnPacketSentRecord(int space, uint64_t pn, SentPacket pkt);
  void DetectLost(int space, TimePoint now, std::vector<LostPacket>& lost);
  void OnLost(SentPacket& p);
  // Queues [lo, hi) of a level's CRYPTO stream to go again, less what was
  // acknowledged.
  void RequeueCrypto(int space, uint64_t lo, uint64_t hi);
  void OnAcked(SentPacket& p);
  // A stream frame's fate: its range is sent again, or freed.
  void OnStreamDataLost(const Retx& r);
  void OnStreamDataAcked(const Retx& r);
  Duration Pto(int space) const { return recovery_.Pto(space); }
  TimePoint LossDeadline(int& space) const;
  void OnTimeout();
  // Queues the CRYPTO data of a level's oldest `packets` unacknowledged
  // packets to go again; false when it has none out.
  bool Probe(int space, size_t packets);
  // What the peer sent says it lacks our part of the handshake (a server
  // seeing the client's Initial again, a client getting packets it has no
  // keys for yet): everything unacknowledged of Initial and Handshake goes
  // again without waiting for the probe timer.
  void SpeedUpHandshake();
  TimePoint NextDeadline() const;
  void Rearm();
  Task<void> TimerLoop(std::shared_ptr<ConnectionImpl> self);
  Task<void> ReadLoop(std::shared_ptr<ConnectionImpl> self);
  void InstallSender(std::unique_ptr<SendAlgorithm> s);

  void CloseWith(uint64_t code, bool app, uint64_t frame_type, std::string reason, Error err);
  // Closing and draining (RFC 9000 section 10.2): the connection is over
  // for its users but keeps its IDs for three probe timeouts, answering
  // packets with its close (closing) or dropping them (draining).
  void WakeAll();
  void Drain(Error err);
  void OnDatagramWhileClosed(size_t len, const net::AddrPort& from);
  // The close this connection sends when the process exits while it is open.
  void CloseAtExit();
  static Task<void> CloseForExit(std::weak_ptr<ConnectionImpl> weak);
  Duration ClosePeriod() const;
  static Task<void> SendCloseAndEnd(std::shared_ptr<ConnectionImpl> c);
  // Once the close is built (or the peer's came), all a closing connection
  // needs is that datagram, its IDs and its timer (RFC 9000 section
  // 10.2.1): streams, keys, recovery, the TLS engine and the send state go
  // at once, so a flood of closed connections costs little each.
  void ReleaseForClose();
  static Task<Result<>> QueueDatagrams(std::shared_ptr<ConnectionImpl> c, std::vector<Bytes> group);
  static Task<Result<pool::Buffer>> NextDatagram(std::shared_ptr<ConnectionImpl> c);
  static Task<Error> WaitDone(std::shared_ptr<ConnectionImpl> c);
  void Terminate(Error err);
  void TouchIdle(TimePoint now);
  std::array<uint8_t, 16> TokenFor(const ConnectionId& c) const;
  // A new ID of ours, announced to the peer in NEW_CONNECTION_ID.
  void IssueConnectionId();
  void OnPeerAddress(const net::AddrPort& from, bool probing);
  void RespondOnPath(const net::AddrPort& to, const std::array<uint8_t, 8>& data);
  static Task<void> SendTo(net::PacketConnPtr pc, Bytes b, net::AddrPort to);
  Duration IdleTimeout() const;

  Executor ex_;
  net::PacketConnPtr pc_;
  net::AddrPort peer_;
  Role role_;
  bool owns_pc_;
  bool server_;
  Hooks hooks_;
  TransportConfig tc_;
  uint32_t version_ = kVersion1;

  // connection IDs
  ConnectionId odcid_;        // the client's first DCID
  ConnectionId dcid_;         // what we send to
  ConnectionId initial_scid_; // our first SCID
  std::optional<ConnectionId> retry_scid_;
  ConnectionId peer_initial_scid_;
  struct OurCid {
    ConnectionId cid;
    std::array<uint8_t, 16> token;
  };
  std::map<uint64_t, OurCid> our_cids_;
  uint64_t next_cid_seq_ = 0;
  struct PeerCid {
    ConnectionId cid;
    // Only a token the peer gave ends the connection: a client gives none
    // for its first ID, and a server may leave it out.
    std::optional<std::array<uint8_t, 16>> token;
  };
  std::map<uint64_t, PeerCid> peer_cids_;
  uint64_t peer_cid_seq_ = 0;  // the one in use
  uint64_t peer_retire_prior_ = 0;
  Bytes token_;  // Retry token (client)
  bool got_retry_ = false;
  bool got_server_packet_ = false;

  // handshake
  std::unique_ptr<tlsengine::Machine> tls_;
  tlsengine::ServerHandshake* server_tls_ = nullptr;
  TransportParameters local_params_;
  std::optional<TransportParameters> peer_params_;
  bool complete_ = false;
  std::atomic<bool> confirmed_{false};
  bool handshake_done_pending_ = false;
  mutable std::mutex state_mu_;  // alpn_ and tls_state_, read from any thread
  std::string alpn_;
  tls::ConnectionState tls_state_;
  // 0-RTT: our early keys (client: sending; server: receiving), whether
  // peer_params_ are the remembered ones of the ticket, and the outcome.
  std::optional<DirectionKeys> early_tx_, early_rx_;
  bool remembered_params_ = false;
  bool early_offered_ = false;
  bool ticket_violation_ = false;
  std::atomic<bool> early_used_{false};

  Space spaces_[3];
  // Every reassembly of this connection counts its runs here.
  std::shared_ptr<RangeBudget> ranges_ = std::make_shared<RangeBudget>(RangeBudget{0, kMaxConnectionRanges});
  // 1-RTT key phases
  bool key_phase_ = false;
  std::optional<PacketProtector> next_rx_;
  bool rx_phase_ = false;       // phase of the current receive keys
  uint64_t sent_in_phase_ = 0;  // 1-RTT packets sent under the current keys
  uint64_t phase_first_pn_ = 0;
  bool update_unacked_ = false;  // our update awaits an ACK of its phase
  void MaybeUpdateKeys();

  // recovery
  Recovery recovery_;
  std::unique_ptr<SendAlgorithm> cc_;
  std::mutex pending_cc_mu_;
  std::unique_ptr<SendAlgorithm> pending_cc_;
  size_t max_packet_ = 1280;
  size_t initial_packet_ = 1280;
  std::atomic<size_t> current_packet_{1280};
  // Three probe timeouts in a row, or the device refusing our size, are a
  // black hole (a route change): back to 1,200 bytes and search again
  // below it.
  MtuSearch mtu_{false};
  size_t BuildMtuProbe(TimePoint now);
  void OnMtuProbe(size_t size, bool acked);
  // failed: the size that stopped getting through.
  void MtuBlackHole(size_t failed);
  void SetPacketSize(size_t n);
  uint64_t bytes_received_ = 0, bytes_sent_ = 0;
  bool address_validated_ = false;
  int speed_ups_ = 0;  // early retransmissions of the handshake so far
  EcnValidator ecn_{false};
  uint8_t ecn_in_ = 0;     // codepoint of the datagram being read
  uint8_t built_ecn_ = 0;  // codepoint of the datagram just built
  bool built_probe_ = false;
  TimePoint pacing_at_{};
  // path validation after the peer's address changed
  net::AddrPort from_;  // source of the datagram being read
  PathValidation path_;
  bool probing_only_ = true;
  // What answers to the datagram in hand may still send to its sender.
  size_t datagram_room_ = 0;

  // flow control and streams
  uint64_t conn_send_max_ = 0, conn_sent_ = 0;
  uint64_t conn_recv_max_ = 0, conn_recv_highest_ = 0, conn_consumed_ = 0;
  uint64_t conn_window_ = 0;
  TimePoint conn_window_at_{};
  std::map<uint64_t, std::shared_ptr<StreamImpl>> streams_;
  std::deque<uint64_t> sendable_;
  uint64_t local_bidi_opened_ = 0, local_uni_opened_ = 0;
  uint64_t peer_max_bidi_ = 0, peer_max_uni_ = 0;
  uint64_t remote_bidi_opened_ = 0, remote_uni_opened_ = 0;
  uint64_t remote_bidi_closed_ = 0, remote_uni_closed_ = 0;
  uint64_t our_max_bidi_ = 0, our_max_uni_ = 0;
  std::deque<std::shared_ptr<StreamImpl>> accept_bidi_, accept_uni_;
  Waiter accept_bidi_wait_, accept_uni_wait_, open_wait_, dgram_wait_, state_wait_;
  std::deque<Bytes> control_;
  bool ping_pending_ = false;
  std::optional<std::array<uint8_t, 8>> path_response_;

  // datagrams
  DatagramQueue<Bytes> dgram_out_;
  DatagramQueue<pool::Buffer> dgram_in_;
  uint64_t dgram_groups_dropped_ = 0;
  task::ExitRegistration exit_;

  // timers and state
  asio::steady_timer timer_;
  TimePoint armed_ = TimePoint::max();
  TimePoint idle_deadline_ = TimePoint::max();
  TimePoint keepalive_at_ = TimePoint::max();
  TimePoint handshake_deadline_ = TimePoint::max();
  TimePoint last_recv_{};
  bool eliciting_since_recv_ = false;
  bool flushing_ = false, flush_again_ = false;
  bool reading_batch_ = false, flush_after_batch_ = false;
  bool closing_ = false;
  bool terminated_ = false;
  bool draining_ = false;
  bool close_done_ = false;  // the close is sent (or the peer's came): Done() answers
  TimePoint close_deadline_ = TimePoint::max();
  Bytes close_datagram_;  // sent again, the same packet, in answer to the peer
  uint64_t closed_received_ = 0, closed_from_peer_ = 0, next_close_answer_ = 1, close_answers_ = 0;
  Error err_{ErrLocallyClosed};
  std::optional<std::tuple<uint64_t, bool, uint64_t, std::string>> close_frame_;
  // The datagram being built: own_out_, or the next slot of batch_.
  static constexpr size_t kOutSize = UdpBatch::kSlot;
  std::array<uint8_t, kOutSize> own_out_{};
  uint8_t* out_ = own_out_.data();
  std::unique_ptr<UdpBatch> batch_;
  std::unique_ptr<UdpReader> reader_;  // client: the socket we own

 public:
  // For tests: system calls of the batched path (0 when not batched).
  uint64_t BatchSendCalls() const { return batch_ ? batch_->SendCalls() : 0; }
  bool BatchOffloading() const { return batch_ && batch_->Offloading(); }
  bool ReaderOffloading() const { return reader_ && reader_->Offloading(); }
  enum class CloseState { kOpen, kClosing, kDraining, kClosed };
  CloseState State() const {
    return terminated_ ? CloseState::kClosed
           : draining_ ? CloseState::kDraining
           : closing_  ? CloseState::kClosing
                       : CloseState::kOpen;
  }
  TimePoint CloseDeadline() const { return close_deadline_; }
  // Datagrams that came while closing or draining, and the closes we sent
  // again in answer.
  uint64_t ReceivedWhileClosed() const { return closed_received_; }
  uint64_t ReceivedFromPeerWhileClosing() const { return closed_from_peer_; }
  uint64_t CloseAnswers() const { return close_answers_; }
  // What the connection holds besides its close: streams, packets on
  // record, CRYPTO bytes, packet keys, and whether its TLS engine and
  // congestion controller live.
  struct Held {
    size_t streams = 0, sent = 0, crypto = 0, keys = 0;
    bool tls = false, cc = false;
  };
  Held HeldState() const;
  uint64_t BytesSent() const { return bytes_sent_; }
  uint64_t BytesReceived() const { return bytes_received_; }
  // Takes frames as a 1-RTT packet that opened (the next packet number past
  // `skip` missing ones, which it answers), as a hostile peer would send
  // them; on our executor.
  uint64_t ReceiveOneRttForTest(ByteView frames, uint64_t skip = 0);
  // The same, as if from `from` in a datagram of datagram_len bytes.
  uint64_t ReceiveOneRttForTest(ByteView frames, const net::AddrPort& from, size_t datagram_len);
  // Whether packet pn of the application space is to be acknowledged.
  bool Acknowledges(uint64_t pn) const { return spaces_[2].received.Contains(pn); }
  // When the application space's pending acknowledgement is due (max: none).
  TimePoint AckDue() const { return spaces_[2].ack_needed ? spaces_[2].ack_deadline : TimePoint::max(); }
  // When the timer wants the connection next (an injected clock moves there).
  TimePoint NextWake() const { return NextDeadline(); }
  // Heap bytes of every out-of-order run held, CRYPTO and streams.
  size_t ReassemblyFootprint() const;
  Ecn EcnState() const { return ecn_.State(); }
  bool MtuSearching() const { return !mtu_.Done(); }
  // Black holes seen: each fell back to the base size.
  uint64_t MtuFallbacks() const { return mtu_.Fallbacks(); }
  // CE increases the peer reported, each given to the controller.
  uint64_t CeEvents() const { return ecn_.CeEvents(); }
  // ECT(0), ECT(1), CE of the 1-RTT packets we received.
  std::array<uint64_t, 3> EcnReceived() const {
    return {spaces_[2].ecn_received[0], spaces_[2].ecn_received[1], spaces_[2].ecn_received[2]};
  }
  const ConnectionId& CurrentDcid() const { return dcid_; }
  // An injected clock moved: the timer looks again.
  void ClockMoved() { timer_.cancel(); }
  bool ClosedForUsers() const { return closing_ || terminated_; }
};

// A stream's state. The connection owns it and it points back without
// owning: users hold a StreamHandle, which keeps both alive. A connection
// that nobody holds any more (its tasks ended, or their executor went away
// while it was still closing) thus frees its streams and keys with itself.
class StreamImpl final : public Stream {
 public:
  StreamImpl(ConnectionImpl& c, uint64_t id);
  StreamId Id() const override { return id_; }
  void CancelWrite(uint64_t code) override;
  void CancelRead(uint64_t code) override;
  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> Close() override;
  Result<> CloseWrite() override;
  net::Addr LocalAddr() const override { return net::Addr::Udp(conn_->LocalAddr()); }
  net::Addr RemoteAddr() const override { return net::Addr::Udp(conn_->RemoteAddr()); }
  Result<> SetReadDeadline(net::TimePoint t) override;
  Result<> SetWriteDeadline(net::TimePoint t) override;

 private:
  friend class ConnectionImpl;
  ConnectionImpl* conn_;
  uint64_t id_;
  bool local_;
  bool can_send_, can_recv_;
  std::atomic<int64_t> read_deadline_{net::kNoDeadline.time_since_epoch().count()};
  std::atomic<int64_t> write_deadline_{net::kNoDeadline.time_since_epoch().count()};
  Waiter read_wait_, write_wait_;

  // send side
  ByteQueue out_;
  uint64_t out_base_ = 0;   // offset of out_'s first byte
  uint64_t sent_end_ = 0;   // highest offset sent
  RangeSet retx_;
  RangeSet acked_;
  uint64_t peer_max_ = 0;
  bool fin_queued_ = false, fin_sent_ = false, fin_acked_ = false;
  bool reset_sent_ = false;
  std::optional<uint64_t> stop_received_;
  bool queued_ = false;  // in the sendable list

  // receive side
  Reassembly in_;
  ByteQueue ready_;
  uint64_t read_off_ = 0;   // consumed by the reader
  uint64_t recv_off_ = 0;   // contiguous end
  uint64_t highest_ = 0;
  std::optional<uint64_t> final_size_;
  uint64_t max_adv_ = 0;    // MAX_STREAM_DATA we announced
  uint64_t window_ = 0;
  TimePoint window_at_{};
  std::optional<uint64_t> reset_received_;
  bool stop_sent_ = false;
  bool fin_read_ = false;
  bool app_closed_ = false;

  // Everything up to the FIN acknowledged (an acknowledged FIN alone may
  // still have lost data before it), or reset.
  bool SendDone() const { return !can_send_ || reset_sent_ || (fin_acked_ && out_.Empty()); }
  bool RecvDone() const { return !can_recv_ || fin_read_ || reset_received_ || stop_sent_; }
  bool HasData() const {
    return !reset_sent_ && (!retx_.Empty() || sent_end_ < out_base_ + out_.Size() || (fin_queued_ && !fin_sent_));
  }
};

// What Open and Accept hand out.
class StreamHandle final : public Stream {
 public:
  StreamHandle(std::shared_ptr<ConnectionImpl> c, std::shared_ptr<StreamImpl> s)
      : conn_(std::move(c)), s_(std::move(s)) {}
  StreamId Id() const override { return s_->Id(); }
  void CancelWrite(uint64_t code) override { s_->CancelWrite(code); }
  void CancelRead(uint64_t code) override { s_->CancelRead(code); }
  Executor GetExecutor() const override { return s_->GetExecutor(); }
  Task<Result<size_t>> Read(net::MutableBytes buf) override { return s_->Read(buf); }
  Task<Result<size_t>> Write(net::ConstBytes buf) override { return s_->Write(buf); }
  Result<> Close() override { return s_->Close(); }
  Result<> CloseWrite() override { return s_->CloseWrite(); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return s_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return s_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<ConnectionImpl> conn_;
  std::shared_ptr<StreamImpl> s_;
};

}  // namespace nimbra::quic::detail
