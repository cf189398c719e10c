// The KCP protocol: a reliable, ordered byte stream over datagrams, as the
// published KCP segment format has it (all fields little-endian):
//
//   conv(4) cmd(1) frg(1) wnd(2) ts(4) sn(4) una(4) len(4) | data(len)
//   cmd PUSH 81, ACK 82, WASK 83 (window probe), WINS 84 (window answer)
//
// This is the state machine only: it never touches a socket or a clock.
// The caller feeds it datagrams (Input), the current time in milliseconds
// (Update, Flush) and takes what it emits through the output function, which
// is called with each datagram's bytes, `reserved` bytes in front left free
// for the layers below (error correction, cipher header).
//
// What a peer can make it hold is bounded by our own windows: segments
// beyond the receive window are dropped, the reassembly buffer and the
// receive queue each hold at most rcv_wnd segments of at most one datagram,
// and pending acknowledgements are flushed once they fill a few datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "common/pool/pool.h"

namespace nimbra::kcptun {

inline constexpr uint32_t kOverhead = 24;
inline constexpr uint8_t kCmdPush = 81, kCmdAck = 82, kCmdWask = 83, kCmdWins = 84;

class Kcp {
 public:
  // Each datagram as it leaves: `reserved` free bytes, then the segments.
  using Output = std::function<void(std::span<std::byte> datagram)>;

  Kcp(uint32_t conv, size_t reserved, Output out);

  uint32_t Conv() const { return conv_; }

  // Queues bytes for sending (stream mode: they join the last unsent
  // segment while it has room).
  void Send(std::span<const std::byte> data);
  // Copies received bytes into buf; 0 when none are ready.
  size_t Recv(std::span<std::byte> buf);
  // Bytes ready for Recv.
  size_t Readable() const { return rcv_queue_bytes_; }

  // One datagram's segments; `regular` is false for data recovered by error
  // correction (it does not count for the round-trip estimate). Returns
  // false when the datagram is malformed or of another conversation.
  bool Input(std::span<const std::byte> data, bool regular, bool ack_nodelay);

  // Runs the timers and sends what is due; returns the milliseconds until
  // the next call is needed.
  uint32_t Flush(uint32_t now_ms, bool ack_only = false);

  // Segments queued or in flight.
  size_t WaitSnd() const { return snd_buf_.size() + snd_queue_.size(); }
  bool Dead() const { return dead_; }

  // Settings.
  void NoDelay(int nodelay, int interval, int resend, int nc);
  void WndSize(int sndwnd, int rcvwnd);
  bool SetMtu(int mtu);
  uint32_t SndWnd() const { return snd_wnd_; }
  uint32_t Interval() const { return interval_; }
  size_t Mss() const { return mss_; }

 private:
  struct Segment {
    uint32_t cmd = 0, frg = 0, wnd = 0, ts = 0, sn = 0, una = 0;
    uint32_t resendts = 0, rto = 0, fastack = 0, xmit = 0;
    pool::Buffer data;  // Content() is the payload
  };
  struct Ack {
    uint32_t sn, ts;
  };

  void UpdateAck(int32_t rtt);
  void ShrinkBuf();
  void ParseAck(uint32_t sn);
  void ParseUna(uint32_t una);
  void ParseFastack(uint32_t sn, uint32_t ts);
  void ParseData(Segment&& seg);
  void MoveToQueue();
  uint32_t WndUnused() const;
  std::byte* Encode(std::byte* p, const Segment& s, uint32_t len) const;
  void Emit(size_t& used);

  uint32_t conv_, mtu_ = 1400, mss_;
  size_t reserved_;
  uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  uint32_t ssthresh_ = 2;
  int32_t rx_rttval_ = 0, rx_srtt_ = 0, rx_rto_ = 200, rx_minrto_ = 100;
  uint32_t snd_wnd_ = 32, rcv_wnd_ = 128, rmt_wnd_ = 128, cwnd_ = 0, probe_ = 0;
  uint32_t current_ = 0, interval_ = 100, ts_flush_ = 100;
  uint32_t nodelay_ = 0, updated_ = 0;
  uint32_t ts_probe_ = 0, probe_wait_ = 0;
  uint32_t dead_link_ = 20, incr_ = 0;
  int fastresend_ = 0, fastlimit_ = 5;
  bool nocwnd_ = false, dead_ = false;

  std::deque<Segment> snd_queue_, snd_buf_, rcv_buf_, rcv_queue_;
  size_t rcv_queue_bytes_ = 0;
  size_t rcv_offset_ = 0;  // consumed bytes of rcv_queue_.front()
  std::vector<Ack> acklist_;
  std::vector<std::byte> buffer_;
  Output output_;
};

}  // namespace nimbra::kcptun
