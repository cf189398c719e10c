// The TCP machine of the user-space stack, segment by segment: a peer
// written by hand answers what one stack sends, on a clock the test moves.
// (ustack_test.cpp joins two whole stacks over a link.)
#include "component/tun/ustack.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <set>

#include "common/pool/pool.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"

namespace nimbra::tun::ustack {
namespace {

net::IP IP(const char* s) { return *net::ParseIP(s); }

bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBe32(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v); }

Task<void> DialAndWrite(NetStack* s, size_t n, std::shared_ptr<net::ConnPtr> keep, std::promise<bool>* wrote) {
  auto c = co_await s->Dial(task::Context::Background(), net::AddrPort(IP("10.7.0.2"), 80));
  if (!c) {
    wrote->set_value(false);
    co_return;
  }
  *keep = *c;
  // Bytes that tell their place, so a segment resent from the wrong
  // offset shows.
  std::vector<std::byte> data(n);
  for (size_t i = 0; i < n; i++) data[i] = static_cast<std::byte>(i * 7 + i / 251);
  auto r = co_await (*c)->Write(data);
  wrote->set_value(bool(r));
}

// A kernel receiver keeps segments that arrive after a hole: when the hole
// is filled by a retransmission (which went back to the first unacknowledged
// byte), its ACK covers bytes past the sender's rewound next sequence. The
// sender must take it and go on from there, not resend what arrived.
TEST(UserStack, AnAckPastTheRewoundSequenceIsTaken) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> out;
  NetStack::Options o;
  o.output = [&](std::span<const uint8_t> p) {
    std::lock_guard lk(mu);
    out.emplace_back(p.begin(), p.end());
    cv.notify_all();
  };
  o.addresses = {IP("10.7.0.1")};
  auto client = NetStack::New(o);
  auto next = [&]() -> std::vector<uint8_t> {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return !out.empty(); })) return {};
    auto p = std::move(out.front());
    out.pop_front();
    return p;
  };
  uint16_t cport = 0;
  auto reply = [&](uint32_t seq, uint32_t ack, uint8_t flags) {
    std::vector<uint8_t> pkt(40);
    size_t ih = ip::BuildIPHeader(pkt, IP("10.7.0.2"), IP("10.7.0.1"), ip::kTCP, 20);
    uint8_t* t = pkt.data() + ih;
    t[0] = 0, t[1] = 80, t[2] = uint8_t(cport >> 8), t[3] = uint8_t(cport);
    PutBe32(t + 4, seq), PutBe32(t + 8, ack);
    t[12] = 5 << 4, t[13] = flags, t[14] = 0xff, t[15] = 0xff;
    client->Input(pkt);
  };
  constexpr uint8_t kAck = 0x10, kSynAck = 0x12;
  auto keep = std::make_shared<net::ConnPtr>();
  std::promise<bool> wrote;
  task::Spawn(task::Workers().Next(), DialAndWrite(client.get(), 20000, keep, &wrote), "dial");

  auto syn = next();
  ip::Packet p;
  ASSERT_TRUE(ip::Parse(syn, p));
  cport = p.SrcPort();
  uint32_t first = Be32(p.L4() + 4) + 1;
  reply(5000, first, kSynAck);
  // The first flight: its first segment is lost, the rest is kept.
  uint32_t end = first;
  for (;;) {
    auto d = next();
    ASSERT_FALSE(d.empty()) << "no retransmission";
    ASSERT_TRUE(ip::Parse(d, p));
    size_t len = p.l4_len - (p.L4()[12] >> 4) * 4;
    uint32_t seq = Be32(p.L4() + 4);
    if (len == 0) continue;
    if (seq == first && end != first) break;  // the retransmission fills the hole
    end = std::max(end, seq + static_cast<uint32_t>(len));
  }
  ASSERT_GT(end - first, 1000u);
  reply(5001, end, kAck);
  // What is sent next starts where the ACK left off.
  for (;;) {
    auto d = next();
    ASSERT_FALSE(d.empty()) << "nothing sent after the ACK";
    ASSERT_TRUE(ip::Parse(d, p));
    size_t len = p.l4_len - (p.L4()[12] >> 4) * 4;
    if (len == 0) continue;
    EXPECT_EQ(Be32(p.L4() + 4), end);
    break;
  }
  if (*keep) (void)(*keep)->Close();
  client->Close();
  wrote.get_future().wait_for(std::chrono::seconds(5));
}

// A peer written by hand against one stack that dials it: the test reads
// each segment the stack sends and answers with its own, on a clock it
// moves itself (the stack then runs its timers only when told).
class HandPeer {
 public:
  struct Seg {
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t wnd = 0;
    size_t len = 0;
    bool ts = false, sack_ok = false;
    uint32_t tsval = 0, tsecr = 0;
    int wscale = -1;
    std::vector<std::pair<uint32_t, uint32_t>> sacks;
    size_t size = 0;  // the whole IP packet
    std::vector<uint8_t> data;
  };
  static constexpr uint8_t kAck = 0x10, kRst = 0x04;

  // `path_mtu`: what the device tells the stack of the path.
  explicit HandPeer(std::function<uint32_t(const net::IP&)> path_mtu = nullptr) {
    NetStack::Options o;
    o.path_mtu = std::move(path_mtu);
    o.output = [this](std::span<const uint8_t> p) {
      std::lock_guard lk(mu_);
      out_.emplace_back(p.begin(), p.end());
      cv_.notify_all();
    };
    o.addresses = {IP("10.7.0.1")};
    o.now = [this] {
      std::lock_guard lk(mu_);
      return now_;
    };
    stack = NetStack::New(o);
  }
  ~HandPeer() {
    if (*conn) (void)(*conn)->Close();
    stack->Close();
  }

  // Dials from the stack (writing `n` bytes once connected) and completes
  // the handshake with the given unscaled window.
  // With `options`, the peer takes SACK, timestamps and a window scale of
  // kShift, and sends timestamps from then on.
  void Connect(size_t n, uint16_t wnd, bool options = false) {
    task::Spawn(task::Workers().Next(), DialAndWrite(stack.get(), n, conn, &wrote_), "dial");
    auto syn = Next();
    ASSERT_TRUE(syn && (syn->flags & 0x02));
    rcv_nxt = syn->seq + 1;
    if (options) {
      ASSERT_TRUE(syn->ts && syn->sack_ok && syn->wscale >= 0);
      ts_ = true;
      ts_recent_ = syn->tsval;
      std::vector<uint8_t> o = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 3, kShift};
      PutBe32(&o[8], tsval);
      PutBe32(&o[12], ts_recent_);
      Send(kIss, rcv_nxt, 0x12, wnd, 0, o);
    } else {
      Send(kIss, rcv_nxt, 0x12, wnd);
    }
    snd_nxt = kIss + 1;
    // The write fits the send buffer: it returns once the dial has.
    auto f = wrote_.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(f.get());
  }
  // The next segment the stack sent, waiting for one from another thread.
  std::optional<Seg> Next() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !out_.empty(); })) return std::nullopt;
    return PopLocked();
  }
  // What the stack has sent so far, without waiting: its answers to Input
  // leave within the call.
  std::vector<Seg> Sent() {
    std::lock_guard lk(mu_);
    std::vector<Seg> all;
    while (!out_.empty()) all.push_back(PopLocked());
    return all;
  }
  // A segment with the given options (padded to whole words) and `data`
  // bytes of payload: `payload` when given, else 'd's.
  void Send(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t wnd, size_t data = 0, std::vector<uint8_t> opts = {},
            std::span<const uint8_t> payload = {}) {
    auto pkt = Build(seq, ack, flags, wnd, data, std::move(opts), payload);
    stack->Input(pkt);
  }
  // An ACK-bearing data segment handed over in a pooled buffer, as the TUN
  // device's reader does, behind a header as long as the virtio-net one;
  // whether the stack kept the buffer.
  bool SendStored(uint32_t seq, std::span<const uint8_t> payload, size_t cap = pool::kMaxSize) {
    auto pkt = Build(seq, rcv_nxt, kAck, 65535, payload.size(), {}, payload);
    pool::Buffer storage(cap);
    auto* base = reinterpret_cast<uint8_t*>(storage.Data());
    std::copy(pkt.begin(), pkt.end(), base + 12);
    stack->InputStored(std::span<uint8_t>(base + 12, pkt.size()), storage);
    return storage.Cap() == 0;
  }
  std::vector<uint8_t> Build(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t wnd, size_t data,
                             std::vector<uint8_t> opts, std::span<const uint8_t> payload) {
    while (opts.size() % 4) opts.push_back(1);
    const size_t th = 20 + opts.size();
    std::vector<uint8_t> pkt(20 + th + data);
    size_t ih = ip::BuildIPHeader(pkt, IP("10.7.0.2"), IP("10.7.0.1"), ip::kTCP, th + data);
    uint8_t* t = pkt.data() + ih;
    t[0] = 0, t[1] = 80, t[2] = uint8_t(cport_ >> 8), t[3] = uint8_t(cport_);
    PutBe32(t + 4, seq), PutBe32(t + 8, ack);
    t[12] = uint8_t((th / 4) << 4), t[13] = flags, t[14] = uint8_t(wnd >> 8), t[15] = uint8_t(wnd);
    std::copy(opts.begin(), opts.end(), t + 20);
    if (payload.empty()) std::memset(t + th, 'd', data);
    else std::copy(payload.begin(), payload.end(), t + th);
    return pkt;
  }
  // The options of a segment from this peer: its timestamp, when they were
  // agreed, and SACK blocks.
  std::vector<uint8_t> Opts(std::vector<std::pair<uint32_t, uint32_t>> sacks = {}) const {
    std::vector<uint8_t> o;
    if (ts_) {
      o = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
      PutBe32(&o[4], tsval);
      PutBe32(&o[8], ts_recent_);
    }
    if (!sacks.empty()) {
      o.insert(o.end(), {1, 1, 5, uint8_t(2 + 8 * sacks.size())});
      for (auto [a, b] : sacks) {
        o.resize(o.size() + 8);
        PutBe32(&o[o.size() - 8], a), PutBe32(&o[o.size() - 4], b);
      }
    }
    return o;
  }
  // Takes `want` bytes of in-order data, acknowledging each segment with an
  // open window when asked; returns what arrived before a gap or silence.
  size_t Receive(size_t want, bool ack) {
    size_t got = 0;
    while (got < want) {
      auto d = Next();
      if (!d) break;
      if (d->len == 0) continue;
      EXPECT_EQ(d->seq, rcv_nxt);
      if (d->seq != rcv_nxt) break;
      rcv_nxt += static_cast<uint32_t>(d->len);
      got += d->len;
      if (ack) Send(snd_nxt, rcv_nxt, kAck, 65535);
    }
    return got;
  }
  // A packet-too-big from a router on the way, about the stack's segment
  // at `seq` (quoted as RFC 792 asks: its IP header and 8 bytes).
  void TooBig(uint32_t seq, uint32_t mtu) {
    std::vector<uint8_t> quoted(1500);
    const size_t qh = ip::BuildIPHeader(quoted, IP("10.7.0.1"), IP("10.7.0.2"), ip::kTCP, 1480);
    ASSERT_EQ(qh, 20u);
    quoted.resize(qh + 8);
    uint8_t* t = quoted.data() + 20;
    t[0] = uint8_t(cport_ >> 8), t[1] = uint8_t(cport_), t[2] = 0, t[3] = 80;
    PutBe32(t + 4, seq);
    std::vector<uint8_t> pkt(20 + 8 + quoted.size());
    size_t ih = ip::BuildIPHeader(pkt, IP("10.7.9.9"), IP("10.7.0.1"), ip::kICMP, 8 + quoted.size());
    uint8_t* m = pkt.data() + ih;
    m[0] = 3, m[1] = 4, m[6] = uint8_t(mtu >> 8), m[7] = uint8_t(mtu);
    std::copy(quoted.begin(), quoted.end(), m + 8);
    stack->Input(pkt);
  }
  void Advance(std::chrono::steady_clock::duration d) {
    {
      std::lock_guard lk(mu_);
      now_ += d;
    }
    stack->RunTimers();
  }

  static constexpr uint32_t kIss = 5000;
  static constexpr uint8_t kShift = 7;
  uint32_t tsval = 100;  // this peer's timestamp clock
  std::shared_ptr<NetStack> stack;
  std::shared_ptr<net::ConnPtr> conn = std::make_shared<net::ConnPtr>();
  uint32_t rcv_nxt = 0;  // the next byte expected from the stack
  uint32_t snd_nxt = 0;  // the next byte this peer sends

 private:
  Seg PopLocked() {
    auto b = std::move(out_.front());
    out_.pop_front();
    ip::Packet p;
    EXPECT_TRUE(ip::Parse(b, p));
    cport_ = p.SrcPort();
    const uint8_t* t = p.L4();
    const size_t th = (t[12] >> 4) * 4;
    Seg s;
    s.seq = Be32(t + 4), s.ack = Be32(t + 8), s.flags = t[13];
    s.wnd = static_cast<uint16_t>(t[14] << 8 | t[15]), s.len = p.l4_len - th, s.size = p.bytes.size();
    s.data.assign(t + th, t + th + s.len);
    for (size_t i = 20; i < th;) {
      const uint8_t kind = t[i];
      if (kind == 0) break;
      if (kind == 1) {
        i++;
        continue;
      }
      const uint8_t len = t[i + 1];
      EXPECT_GE(len, 2);
      if (len < 2 || i + len > th) break;
      if (kind == 8 && len == 10) s.ts = true, s.tsval = Be32(t + i + 2), s.tsecr = Be32(t + i + 6);
      if (kind == 4) s.sack_ok = true;
      if (kind == 3) s.wscale = t[i + 2];
      if (kind == 5)
        for (size_t b = i + 2; b + 8 <= i + len; b += 8) s.sacks.emplace_back(Be32(t + b), Be32(t + b + 4));
      i += len;
    }
    if (s.ts) ts_recent_ = s.tsval;
    return s;
  }
  bool ts_ = false;
  uint32_t ts_recent_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> out_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  uint16_t cport_ = 0;
  std::promise<bool> wrote_;
};

// RFC 9293 3.10.7.4: every segment outside the receive window is answered
// with an ACK (a zero-window probe is such a segment); one inside it is not.
TEST(UserStack, UnacceptableSegmentsAreAcknowledged) {
  HandPeer peer;
  peer.Connect(0, 65535);
  auto hs = peer.Next();  // the ACK that ends the handshake
  ASSERT_TRUE(hs);
  const uint32_t nxt = peer.snd_nxt;
  struct Case {
    const char* name;
    uint32_t seq;
    size_t len;
    bool answered;
  } cases[] = {
      {"probe one below the window", nxt - 1, 0, true},
      {"far below the window", nxt - 100000, 0, true},
      {"beyond the window", nxt + (1u << 20), 0, true},
      {"old data", nxt - 10, 10, true},
      {"in the window, at its start", nxt, 0, false},
      {"in the window, ahead", nxt + 100, 0, false},
  };
  for (const auto& c : cases) {
    peer.Send(c.seq, peer.rcv_nxt, HandPeer::kAck, 65535, c.len);
    auto sent = peer.Sent();
    EXPECT_EQ(sent.size(), c.answered ? 1u : 0u) << c.name;
    for (const auto& a : sent) {
      EXPECT_EQ(a.flags, HandPeer::kAck) << c.name;
      EXPECT_EQ(a.ack, nxt) << c.name;
      EXPECT_EQ(a.seq, peer.rcv_nxt) << c.name;
    }
  }
}

// The receive buffer fills, the reader then empties some of it, and the one
// window update is lost: the sender's next zero-window probe learns the
// window is open again.
TEST(UserStack, AProbeAfterALostWindowUpdateSeesTheOpenWindow) {
  HandPeer peer;
  peer.Connect(0, 65535);
  ASSERT_TRUE(peer.Next());
  constexpr size_t kSeg = 32768;
  uint16_t last_wnd = 1;
  for (size_t sent = 0; last_wnd != 0; sent += kSeg) {
    ASSERT_LT(sent, size_t{1} << 21) << "the window never closed";
    peer.Send(peer.snd_nxt, peer.rcv_nxt, HandPeer::kAck, 65535, kSeg);
    peer.snd_nxt += kSeg;
    for (const auto& a : peer.Sent()) last_wnd = a.wnd;
  }
  peer.Send(peer.snd_nxt - 1, peer.rcv_nxt, HandPeer::kAck, 65535);
  auto shut = peer.Sent();
  ASSERT_EQ(shut.size(), 1u);
  EXPECT_EQ(shut[0].wnd, 0);
  EXPECT_EQ(shut[0].ack, peer.snd_nxt);
  // The application reads; the stack's window update goes out and is lost.
  std::promise<size_t> read;
  auto conn = *peer.conn;
  ASSERT_TRUE(conn);
  task::Spawn(conn->GetExecutor(), [](net::ConnPtr c, std::promise<size_t>* done) -> Task<void> {
    std::vector<std::byte> buf(200000);
    auto r = co_await c->Read(buf);
    done->set_value(r ? *r : 0);
  }(conn, &read), "read");
  ASSERT_GT(read.get_future().get(), 0u);
  auto update = peer.Next();
  ASSERT_TRUE(update);
  EXPECT_GT(update->wnd, 0);
  peer.Send(peer.snd_nxt - 1, peer.rcv_nxt, HandPeer::kAck, 65535);
  auto open = peer.Sent();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].ack, peer.snd_nxt);
  EXPECT_GT(open[0].wnd, 0);
}

// A receiver that keeps its window shut far longer than the retransmission
// tries would last: answered probes keep the connection, unanswered ones end
// it after the usual tries.
TEST(UserStack, ZeroWindowProbesGoOnWhileAnswered) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "answered" : "unanswered");
    HandPeer peer;
    constexpr size_t kTotal = 10000, kFirst = 2000;
    peer.Connect(kTotal, kFirst);
    size_t got = peer.Receive(kFirst, false);
    ASSERT_EQ(got, kFirst);
    peer.Send(peer.snd_nxt, peer.rcv_nxt, HandPeer::kAck, 0);
    (void)peer.Sent();
    int probes = 0;
    bool reset = false;
    for (int i = 0; i < 30 && !reset; i++) {
      peer.Advance(std::chrono::seconds(11));
      for (const auto& s : peer.Sent()) {
        if (s.flags & HandPeer::kRst) {
          reset = true;
          continue;
        }
        EXPECT_EQ(s.seq, peer.rcv_nxt);
        EXPECT_LE(s.len, 1u);
        probes++;
      }
      if (answer) peer.Send(peer.snd_nxt, peer.rcv_nxt, HandPeer::kAck, 0);
    }
    if (!answer) {
      EXPECT_TRUE(reset);
      EXPECT_LE(probes, 15);
      EXPECT_EQ(peer.stack->Connections(), 0u);
      continue;
    }
    EXPECT_FALSE(reset);
    EXPECT_EQ(probes, 30);
    EXPECT_EQ(peer.stack->Connections(), 1u);
    // The window opens: the rest follows from the first byte not taken.
    peer.Send(peer.snd_nxt, peer.rcv_nxt, HandPeer::kAck, 65535);
    got += peer.Receive(kTotal - got, true);
    EXPECT_EQ(got, kTotal);
  }
}

// While the peer's window is shut, the stack's ACKs stand at the first byte
// the peer has not taken, not past the probe's byte: a receiver drops a
// segment beyond its shut window, acknowledgement and all, so two ends
// each waiting on the other's window would never move again.
TEST(UserStack, AcksBehindAWindowProbeStayInThePeersWindow) {
  HandPeer peer;
  constexpr size_t kTotal = 10000, kFirst = 2000;
  peer.Connect(kTotal, kFirst);
  ASSERT_EQ(peer.Receive(kFirst, false), kFirst);
  peer.Send(peer.snd_nxt, peer.rcv_nxt, HandPeer::kAck, 0);
  (void)peer.Sent();
  bool probed = false;
  for (int i = 0; i < 5 && !probed; i++) {
    peer.Advance(std::chrono::seconds(11));
    for (const auto& s : peer.Sent()) probed |= s.len == 1 && s.seq == peer.rcv_nxt;
  }
  ASSERT_TRUE(probed);
  // Its window still shut, the peer sends data of its own.
  peer.Send(peer.snd_nxt, peer.rcv_nxt, HandPeer::kAck, 0, 100);
  peer.snd_nxt += 100;
  auto ack = peer.Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->len, 0u);
  EXPECT_EQ(ack->ack, peer.snd_nxt);
  EXPECT_EQ(ack->seq, peer.rcv_nxt);
}

// A peer gone silent is given up only after at least 100 s of backed-off
// retransmissions (RFC 1122 4.2.3.5), as a kernel would: one that answers
// within that time keeps its connection.
TEST(UserStack, ASilentPeerIsGivenUpOnlyAfterAHundredSeconds) {
  for (auto answer_after : {std::chrono::seconds(90), std::chrono::seconds(0)}) {
    SCOPED_TRACE(answer_after.count() ? "answers after 90 s" : "never answers");
    HandPeer peer;
    peer.Connect(1000, 65535);
    ASSERT_EQ(peer.Receive(1000, false), 1000u);
    (void)peer.Sent();
    std::chrono::seconds silent{0}, reset_at{0};
    int resent = 0;
    while (silent < std::chrono::seconds(300) && reset_at.count() == 0) {
      peer.Advance(std::chrono::seconds(1));
      silent += std::chrono::seconds(1);
      for (const auto& seg : peer.Sent()) {
        if (seg.flags & HandPeer::kRst) reset_at = silent;
        else if (seg.len > 0) resent++;
      }
      if (answer_after.count() && silent == answer_after) {
        peer.Send(peer.snd_nxt, peer.rcv_nxt, HandPeer::kAck, 65535);
        (void)peer.Sent();
      }
    }
    EXPECT_GT(resent, 8);
    if (answer_after.count()) {
      EXPECT_EQ(reset_at.count(), 0);
      EXPECT_EQ(peer.stack->Connections(), 1u);
    } else {
      EXPECT_GE(reset_at, std::chrono::seconds(100));
      EXPECT_EQ(peer.stack->Connections(), 0u);
    }
  }
}

// Once Close returns nothing leaves the stack, so its owner may end what the
// output reaches: a connection with unacknowledged data stays silent when its
// retransmission is due, and a later dial or datagram fails at once without
// a packet (a dial opened then would retry its SYN into a gone device).
TEST(UserStack, NothingLeavesAfterClose) {
  HandPeer peer;
  peer.Connect(1000, 65535);
  ASSERT_EQ(peer.Receive(1000, false), 1000u);  // never acknowledged
  (void)peer.Sent();
  peer.stack->Close();
  peer.Advance(std::chrono::seconds(11));
  EXPECT_TRUE(peer.Sent().empty());
  EXPECT_EQ(peer.stack->Connections(), 0u);
  auto dialled = task::RunSync<Result<net::ConnPtr>>([&]() -> Task<Result<net::ConnPtr>> {
    // The limit only bounds a dial that waits for an answer.
    auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(10));
    co_return co_await peer.stack->Dial(ctx, net::AddrPort(IP("10.7.0.2"), 80));
  });
  ASSERT_FALSE(dialled);
  EXPECT_TRUE(dialled.error().Is(ErrStackClosed)) << dialled.error().Message();
  const uint8_t payload[] = {1, 2, 3};
  auto sent = peer.stack->SendUDP(net::AddrPort(IP("10.7.0.1"), 5353), net::AddrPort(IP("10.7.0.2"), 53), payload);
  EXPECT_FALSE(sent);
  EXPECT_TRUE(peer.Sent().empty());
  EXPECT_EQ(peer.stack->Connections(), 0u);
}

// A flight of which two segments are lost: the peer's SACK blocks report
// the rest, and only the two lost ones are sent again.
TEST(UserStack, OnlyLostSegmentsAreResent) {
  HandPeer peer;
  peer.Connect(400000, 65535, true);
  std::vector<HandPeer::Seg> flight;
  while (flight.size() < 10) {
    auto d = peer.Next();
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->ts);
    if (d->len > 0) flight.push_back(*d);
  }
  const uint32_t flight_end = flight.back().seq + static_cast<uint32_t>(flight.back().len);
  peer.Advance(std::chrono::milliseconds(10));
  const std::set<size_t> lost = {2, 5};
  std::vector<HandPeer::Seg> later;
  uint32_t cum = flight[0].seq;
  std::vector<std::pair<uint32_t, uint32_t>> blocks;  // what arrived past the first hole
  for (size_t i = 0; i < flight.size(); i++) {
    if (lost.contains(i)) continue;
    const uint32_t s = flight[i].seq, e = s + static_cast<uint32_t>(flight[i].len);
    if (s == cum && blocks.empty()) {
      cum = e;
    } else if (!blocks.empty() && blocks.back().second == s) {
      blocks.back().second = e;
    } else {
      blocks.emplace_back(s, e);
    }
    // The newest block first, as a receiver reports them.
    std::vector<std::pair<uint32_t, uint32_t>> report(blocks.rbegin(), blocks.rend());
    if (report.size() > 3) report.resize(3);
    peer.Send(peer.snd_nxt, cum, HandPeer::kAck, 65535, 0, peer.Opts(report));
    for (auto& d : peer.Sent()) later.push_back(d);
  }
  // Whatever waits on the reordering window is due after a quarter RTT.
  peer.Advance(std::chrono::milliseconds(3));
  for (auto& d : peer.Sent()) later.push_back(d);
  std::multiset<uint32_t> resent;
  for (const auto& d : later)
    if (d.len > 0 && SeqBefore(d.seq, flight_end)) resent.insert(d.seq);
  EXPECT_EQ(resent, (std::multiset<uint32_t>{flight[2].seq, flight[5].seq}));
}

// A packet-too-big quoting a segment in flight lowers the connection's MSS
// at once: the flight goes again, cut to the new size, before any timer
// could run (the stack's clock stands still), and the rest of the stream
// follows at that size, whole and in order. Reports that must change
// nothing change nothing.
TEST(UserStack, APacketTooBigCutsTheFlightAgainAtOnce) {
  enum class Quote { InFlight, Acked, Unsent };
  struct Case {
    const char* name;
    uint32_t reported;
    uint32_t device;  // the path MTU the device knows when the report comes; 0: none
    Quote quote;
    uint32_t want;  // the largest packet from then on; 0: unchanged (1500)
  };
  const Case cases[] = {
      {"a narrower path", 1000, 0, Quote::InFlight, 1000},
      {"a report below the IPv4 floor", 300, 0, Quote::InFlight, 576},
      {"the device knows a narrower path still", 1200, 900, Quote::InFlight, 900},
      {"a report no smaller than the path", 1500, 0, Quote::InFlight, 0},
      {"a report about acknowledged data", 1000, 0, Quote::Acked, 0},
      {"a report about bytes never sent", 1000, 0, Quote::Unsent, 0},
  };
  constexpr size_t kTotal = 60000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = std::make_shared<std::atomic<uint32_t>>(0);
    HandPeer peer([device](const net::IP&) { return device->load(); });
    peer.Connect(kTotal, 65535, true);
    std::vector<HandPeer::Seg> flight;
    while (flight.size() < 10) {
      auto d = peer.Next();
      ASSERT_TRUE(d);
      if (d->len > 0) flight.push_back(*d);
    }
    for (const auto& d : flight) ASSERT_EQ(d.size, 1500u);
    const uint32_t start = flight[0].seq;
    const uint32_t flight_end = flight.back().seq + static_cast<uint32_t>(flight.back().len);
    std::vector<uint8_t> got;
    std::deque<HandPeer::Seg> stream;
    // Takes in-order data and acknowledges it; what the stack answers
    // joins the stream.
    auto take = [&](const HandPeer::Seg& d) {
      if (d.len == 0) return;
      ASSERT_EQ(d.seq, peer.rcv_nxt);
      got.insert(got.end(), d.data.begin(), d.data.end());
      peer.rcv_nxt += static_cast<uint32_t>(d.len);
      peer.Send(peer.snd_nxt, peer.rcv_nxt, HandPeer::kAck, 65535, 0, peer.Opts());
      for (auto& n : peer.Sent()) stream.push_back(std::move(n));
    };
    uint32_t quoted = flight[4].seq;
    size_t lost_from = 0;  // the flight past this never arrived
    if (c.quote == Quote::Acked) {
      for (; lost_from < 5; lost_from++) take(flight[lost_from]);
      quoted = flight[2].seq;
    } else if (c.quote == Quote::Unsent) {
      quoted = flight_end + 100000;
    }
    device->store(c.device);
    peer.TooBig(quoted, c.reported);
    auto answer = peer.Sent();
    const uint32_t limit = c.want ? c.want : 1500;
    if (c.want) {
      // The whole flight again, in pieces that fit, the first one full.
      ASSERT_FALSE(answer.empty());
      EXPECT_EQ(answer.front().size, c.want);
      uint32_t at = start;
      for (const auto& d : answer) {
        EXPECT_LE(d.size, c.want);
        if (d.len == 0) continue;
        EXPECT_EQ(d.seq, at);
        at += static_cast<uint32_t>(d.len);
      }
      EXPECT_EQ(at, flight_end);
      stream.assign(answer.begin(), answer.end());
    } else {
      for (const auto& d : answer) EXPECT_EQ(d.len, 0u) << "resent " << d.seq;
      // The flight arrived after all, ahead of what the ACKs above drew.
      stream.insert(stream.begin(), flight.begin() + static_cast<long>(lost_from), flight.end());
    }
    size_t largest = 0;
    while (got.size() < kTotal && !::testing::Test::HasFatalFailure()) {
      if (stream.empty()) {
        auto d = peer.Next();  // a hang guard: the answers leave within Input
        ASSERT_TRUE(d) << "stalled at " << got.size();
        stream.push_back(std::move(*d));
      }
      auto d = std::move(stream.front());
      stream.pop_front();
      EXPECT_LE(d.size, limit);
      largest = std::max(largest, d.size);
      take(d);
    }
    EXPECT_EQ(largest, limit);
    ASSERT_EQ(got.size(), kTotal);
    for (size_t i = 0; i < kTotal; i++)
      ASSERT_EQ(got[i], static_cast<uint8_t>(i * 7 + i / 251)) << "byte " << i;
  }
}

// Segments past a hole are kept: each ACK reports them in SACK blocks, the
// latest first, and when the hole is filled the ACK covers them all and
// the reader gets every byte in order.
TEST(UserStack, DataPastAHoleIsKeptAndReported) {
  HandPeer peer;
  peer.Connect(0, 65535, true);
  ASSERT_TRUE(peer.Next());
  const uint32_t base = peer.snd_nxt;
  std::vector<uint8_t> stream(5000);
  for (size_t i = 0; i < stream.size(); i++) stream[i] = static_cast<uint8_t>(i * 13 + i / 256);
  using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Step {
    uint32_t from, to;  // offsets of the segment sent
    uint32_t ack;       // offset acknowledged
    Blocks sacks;       // offsets reported
  } steps[] = {
      {0, 1000, 1000, {}},
      {2000, 3000, 1000, {{2000, 3000}}},
      {4000, 5000, 1000, {{4000, 5000}, {2000, 3000}}},
      {3000, 4000, 1000, {{2000, 5000}}},
      {2000, 3000, 1000, {{2000, 5000}}},  // a duplicate
      {1000, 2000, 5000, {}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(testing::Message() << "segment " << st.from << "-" << st.to);
    peer.tsval++;
    peer.Send(base + st.from, peer.rcv_nxt, HandPeer::kAck, 65535, st.to - st.from, peer.Opts(),
              std::span(stream).subspan(st.from, st.to - st.from));
    auto sent = peer.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ack, base + st.ack);
    EXPECT_TRUE(sent[0].ts);
    Blocks got;
    for (auto [a, b] : sent[0].sacks) got.emplace_back(a - base, b - base);
    EXPECT_EQ(got, st.sacks);
  }
  std::promise<std::vector<uint8_t>> read;
  task::Spawn((*peer.conn)->GetExecutor(), [](net::ConnPtr c, std::promise<std::vector<uint8_t>>* done) -> Task<void> {
    std::vector<uint8_t> all;
    std::vector<std::byte> buf(2000);
    while (all.size() < 5000) {
      auto r = co_await c->Read(buf);
      if (!r) break;
      auto* p = reinterpret_cast<const uint8_t*>(buf.data());
      all.insert(all.end(), p, p + *r);
    }
    done->set_value(std::move(all));
  }(*peer.conn, &read), "read");
  EXPECT_EQ(read.get_future().get(), stream);
}

// A reader that keeps up: the window offered grows past the first one as
// the bytes taken per round trip grow, and every byte arrives.
TEST(UserStack, TheReceiveWindowGrowsWithTheReader) {
  HandPeer peer;
  peer.Connect(0, 65535, true);
  auto hs = peer.Next();
  ASSERT_TRUE(hs);
  const size_t first = size_t{hs->wnd} << 7;
  std::atomic<size_t> taken{0};
  task::Spawn((*peer.conn)->GetExecutor(), [](net::ConnPtr c, std::atomic<size_t>* n) -> Task<void> {
    std::vector<std::byte> buf(1 << 16);
    for (;;) {
      auto r = co_await c->Read(buf);
      if (!r) break;
      *n += *r;
    }
  }(*peer.conn, &taken), "read");
  size_t window = first, sent = 0, widest = first;
  for (int round = 0; round < 6; round++) {
    // A window's worth in one round trip of the peer's clock.
    for (size_t off = 0; off + 32768 <= window; off += 32768) {
      peer.Send(peer.snd_nxt, peer.rcv_nxt, HandPeer::kAck, 65535, 32768, peer.Opts());
      peer.snd_nxt += 32768;
      sent += 32768;
    }
    while (taken.load() < sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    peer.Advance(std::chrono::milliseconds(2));
    peer.tsval += 2;
    // The next ACK tells the window the reader's pace earned.
    peer.Send(peer.snd_nxt, peer.rcv_nxt, HandPeer::kAck, 65535, 0, peer.Opts());
    peer.Send(peer.snd_nxt - 1, peer.rcv_nxt, HandPeer::kAck, 65535, 0, peer.Opts());
    auto acks = peer.Sent();
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().ack, peer.snd_nxt);
    window = size_t{acks.back().wnd} << 7;
    widest = std::max(widest, window);
  }
  EXPECT_GT(widest, first);
  EXPECT_EQ(taken.load(), sent);
}

// Payloads handed over in pooled buffers they fill at least half of are
// kept there; smaller ones follow them, and bytes past a hole send what was
// kept into the ring. Whatever the mix, the reader gets every byte once and in order, also
// when it reads while segments arrive (the last steps).
TEST(UserStack, PayloadsKeptInTheirBuffersAreReadInOrder) {
  HandPeer peer;
  peer.Connect(0, 65535);
  ASSERT_TRUE(peer.Next());
  std::vector<uint8_t> data(400000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::promise<std::vector<uint8_t>> got;
  auto start_reader = [&] {
    task::Spawn((*peer.conn)->GetExecutor(), [](net::ConnPtr c, size_t want,
                                                 std::promise<std::vector<uint8_t>>* out) -> Task<void> {
      std::vector<uint8_t> all;
      std::vector<std::byte> buf(50000);
      while (all.size() < want) {
        auto r = co_await c->Read(buf);
        if (!r) break;
        auto* p = reinterpret_cast<const uint8_t*>(buf.data());
        all.insert(all.end(), p, p + *r);
      }
      out->set_value(std::move(all));
    }(*peer.conn, data.size(), &got), "read");
  };
  const uint32_t base = peer.snd_nxt;
  struct Step {
    size_t from, len;
    bool kept;  // whether the stack keeps the buffer of a lone segment
    size_t cap = pool::kMaxSize;
  };
  const Step steps[] = {
      {0, 40000, true},
      {40000, 40000, true},    // behind the first
      {80000, 1000, false},    // copied into the room after it
      {81000, 20000, false},   // too small for its buffer
      {101000, 9000, true, 16384},
      {110000, 41000, true},
      {153000, 30000, false},  // past a hole: what was kept goes to the ring
      {151000, 2000, false},   // fills the hole
      {183000, 60000, true},   // nothing past a hole any more
      {243000, 157000, false},
  };
  for (const auto& st : steps) {
    // The reader starts once the hole is filled, so what was kept before it
    // is still held when the bytes past the hole arrive.
    if (st.from == 183000) start_reader();
    for (size_t off = 0; off < st.len; off += 60000) {
      const size_t n = std::min<size_t>(60000, st.len - off);
      const auto seq = base + static_cast<uint32_t>(st.from + off);
      const bool kept = peer.SendStored(seq, std::span(data).subspan(st.from + off, n), st.cap);
      if (st.len <= 60000) {
        EXPECT_EQ(kept, st.kept) << "at " << st.from;
      }
    }
    (void)peer.Sent();
  }
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto all = f.get();
  ASSERT_EQ(all.size(), data.size());
  EXPECT_TRUE(all == data);
}

// Timestamps: every segment echoes the peer's latest, and one carrying an
// older timestamp than that is dropped as an old duplicate (PAWS) and
// answered with where the receiver is.
TEST(UserStack, TimestampsAreEchoedAndOldOnesRefused) {
  HandPeer peer;
  peer.Connect(0, 65535, true);
  ASSERT_TRUE(peer.Next());
  struct Case {
    const char* name;
    uint32_t tsval;
    bool taken;
  } cases[] = {
      {"newer", 200, true},
      {"older", 150, false},
      {"same", 200, true},
      {"newer again", 300, true},
  };
  uint32_t echoed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.tsval = c.tsval;
    const uint32_t before = peer.snd_nxt;
    peer.Send(peer.snd_nxt, peer.rcv_nxt, HandPeer::kAck, 65535, 100, peer.Opts());
    if (c.taken) peer.snd_nxt += 100, echoed = c.tsval;
    auto sent = peer.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ack, c.taken ? before + 100 : before);
    EXPECT_TRUE(sent[0].ts);
    EXPECT_EQ(sent[0].tsecr, echoed);
  }
}

}  // namespace
}  // namespace nimbra::tun::ustack
