// A user-space TCP stack of our own over any IP packet device: packets come
// in through Input and leave through the output function. It serves both
// directions: it terminates every TCP connection a client opens through the
// device (passive side, for the TUN inbound) and opens connections of its own
// from its addresses (Dial, for user-space IP devices such as WireGuard and
// OpenVPN tunnels). Other packets (UDP, ICMP) go to the `other` callback;
// SendUDP sends a datagram from one of its addresses.
//
// TCP as implemented: three-way handshakes both ways; MSS, window-scale,
// SACK-permitted and timestamp options. The receiver keeps segments past a
// hole (within its window) and reports them in SACK blocks (RFC 2018); its
// window starts at 512 KiB and grows with what the reader takes per round
// trip, up to 4 MiB. Timestamps (RFC 7323) are echoed, and PAWS drops a
// segment older than the latest. The sender keeps a scoreboard of its
// segments in flight: RACK-TLP (RFC 8985) marks the lost ones by time, only
// those are resent, and a tail loss probe brings news of a lost tail
// before the retransmission timer would. Without SACK, three duplicate
// ACKs mark the first segment lost. Cubic (RFC 9438) with HyStart++'s delay
// exit from slow start sets the congestion window; RTO per RFC 6298 (200 ms
// floor, back-off, 8 tries); zero-window probes for as long as the peer
// answers them; an ACK for every unacceptable segment; FIN in both
// directions, RST, read and write deadlines. No urgent data, no IPv6
// extension headers. Incoming IP fragments are reassembled (ipfrag.h);
// SendUDP cuts a datagram beyond the MTU (or the path MTU the device
// reports) into fragments, while TCP keeps don't-fragment and fits its
// segments to the path MTU when it opens. A packet-too-big (ICMP
// fragmentation-needed, ICMPv6 packet-too-big) quoting a segment in flight
// lowers that connection's MSS (RFC 1191, 8201): the segments in flight
// beyond the new size are cut again and resent at once, and what follows
// leaves at that size.
//
// Incoming segments may be of any size (a device with GSO hands over
// super-packets whole); checksums are not verified, since every device
// these stacks sit on delivers whole packets or none.
//
// Buffers: each direction borrows pooled 64 KiB buffers while it holds
// bytes and gives them back as it runs empty, so an idle connection holds no
// buffer; the send side admits twice the congestion window (512 KiB to
// 4 MiB). A payload handed over in its pooled buffer (InputStored) is kept
// there when it fills half of it and arrives in order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/net/conn.h"
#include "common/pool/pool.h"
#include "common/task/context.h"
#include "component/tun/ip.h"

namespace nimbra::tun {

inline const ErrorKind ErrConnReset{"connection reset by peer"};
inline const ErrorKind ErrConnRefused{"connection refused"};
inline const ErrorKind ErrStackClosed{"stack closed"};

class NetStack {
 public:
  struct Options {
    // Sends one IP packet; called from any thread.
    std::function<void(std::span<const uint8_t>)> output;
    // A device that takes TCP super-packets (GSO): data segments of up to
    // gso_max bytes of IP packet leave through it with the checksum left
    // partial and the peer's MSS as segment size. Null: MTU-sized segments
    // with full checksums through `output`.
    std::function<void(const ip::Offload&, std::span<const uint8_t>)> output_offload;
    uint32_t gso_max = 65535;
    // In-order data is acknowledged by Flush, once per batch of Input,
    // instead of segment by segment.
    bool defer_acks = false;
    uint32_t mtu = 1500;
    // The largest IP packet the way to `dst` takes now, when the device
    // knows better than `mtu` (a tunnel whose carrier is smaller, or that
    // learnt a smaller path); 0, or no function: `mtu`. UDP from SendUDP
    // is cut into fragments that fit the smaller of the two; a TCP
    // connection takes it as its MSS when it opens and when a
    // packet-too-big arrives for it. Called from any thread.
    std::function<uint32_t(const net::IP& dst)> path_mtu;
    std::vector<net::IP> addresses;  // own addresses, for Dial and SendUDP
    // Passive opens: every SYN is accepted and the connection handed over
    // (on its own executor) once established. Null: SYNs are refused.
    std::function<void(net::ConnPtr, net::AddrPort src, net::AddrPort dst)> accept;
    // Packets that are not TCP (parsed; valid during the call).
    std::function<void(ip::Packet&)> other;
    // The retransmission timers' clock; the steady clock when empty. With a
    // clock of its own the stack runs no timer: RunTimers fires those due.
    std::function<std::chrono::steady_clock::time_point()> now;
  };
  static std::shared_ptr<NetStack> New(Options o);
  virtual ~NetStack() = default;

  // One packet from the device; the stack may rewrite it in place.
  virtual void Input(std::span<uint8_t> packet) = 0;
  // The same for a packet that lies in `storage`, a pooled buffer: the stack
  // may keep the buffer (moving it out) instead of copying the payload.
  virtual void InputStored(std::span<uint8_t> packet, pool::Buffer& storage) = 0;
  // Sends the acknowledgements Input deferred (Options::defer_acks).
  virtual void Flush() = 0;
  // Opens a connection from the first own address of dst's family.
  virtual Task<Result<net::ConnPtr>> Dial(task::Context ctx, net::AddrPort dst) = 0;
  virtual Result<> SendUDP(const net::AddrPort& from, const net::AddrPort& to, std::span<const uint8_t> payload) = 0;
  // Fires the retransmission timers due by Options::now (a stack with its
  // own clock runs none by itself).
  virtual void RunTimers() = 0;
  // Resets every connection; later Input is ignored, later Dial and SendUDP
  // fail with ErrStackClosed. Once it returns no connection sends again, so
  // the owner may end what `output` reaches.
  virtual void Close() = 0;
  virtual size_t Connections() const = 0;
};

}  // namespace nimbra::tun
