// Each controller of the name table installed on a live QUIC connection of
// our transport, mid-transfer: the transfer completes, and the transport
// drives the installed sender (it sees every packet sent and the ACKs).
#include <gtest/gtest.h>

#include <atomic>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/quic/testing_peer.h"
#include "transport/tuic/common/congestion.h"

namespace nimbra::tuic::congestion_live_test {
namespace {

using namespace quic::testing;

struct Counts {
  std::atomic<int> sent{0}, acked{0}, events{0};
};

// Forwards to the named sender and counts what the transport calls.
class Recording final : public quic::SendAlgorithm {
 public:
  Recording(std::unique_ptr<quic::SendAlgorithm> inner, std::shared_ptr<Counts> c)
      : inner_(std::move(inner)), c_(std::move(c)) {}
  void SetRttStatsProvider(const quic::RttStats* r) override { inner_->SetRttStatsProvider(r); }
  quic::TimePoint TimeUntilSend(quic::ByteCount f) override { return inner_->TimeUntilSend(f); }
  bool HasPacingBudget(quic::TimePoint now) override { return inner_->HasPacingBudget(now); }
  bool CanSend(quic::ByteCount f) override { return inner_->CanSend(f); }
  quic::ByteCount GetCongestionWindow() const override { return inner_->GetCongestionWindow(); }
  void OnPacketSent(quic::TimePoint t, quic::ByteCount f, quic::PacketNumber pn, quic::ByteCount b,
                    bool e) override {
    ++c_->sent;
    inner_->OnPacketSent(t, f, pn, b, e);
  }
  void MaybeExitSlowStart() override { inner_->MaybeExitSlowStart(); }
  void OnPacketAcked(quic::PacketNumber pn, quic::ByteCount a, quic::ByteCount p, quic::TimePoint t) override {
    ++c_->acked;
    inner_->OnPacketAcked(pn, a, p, t);
  }
  void OnCongestionEvent(quic::PacketNumber pn, quic::ByteCount l, quic::ByteCount p) override {
    inner_->OnCongestionEvent(pn, l, p);
  }
  void OnCongestionEventEx(quic::ByteCount p, quic::TimePoint t, std::span<const quic::AckedPacket> a,
                           std::span<const quic::LostPacket> l) override {
    ++c_->events;
    inner_->OnCongestionEventEx(p, t, a, l);
  }
  void SetMaxDatagramSize(quic::ByteCount s) override { inner_->SetMaxDatagramSize(s); }
  quic::Bandwidth BandwidthEstimate() const override { return inner_->BandwidthEstimate(); }

 private:
  std::unique_ptr<quic::SendAlgorithm> inner_;
  std::shared_ptr<Counts> c_;
};

Task<std::string> ReadAll(quic::StreamPtr s) {
  std::string out;
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

Task<void> Sink(quic::ConnectionPtr c) {
  for (;;) {
    auto s = co_await c->AcceptStream();
    if (!s) break;
    std::string got = co_await ReadAll(*s);
    std::string n = std::to_string(got.size());
    (void)co_await (*s)->Write(net::AsBytes(n));
    (void)(*s)->CloseWrite();
  }
}

// Sends `size` bytes on a new stream; the peer answers with the count.
Task<std::string> Transfer(quic::ConnectionPtr c, size_t size) {
  auto s = co_await c->OpenStream();
  if (!s) co_return "open failed";
  std::string data(size, 'x');
  (void)co_await (*s)->Write(net::AsBytes(data));
  (void)(*s)->CloseWrite();
  co_return co_await ReadAll(*s);
}

Task<void> RunNamed(std::string name) {
  auto spc = co_await net::testing::UdpLoopback();
  quic::ServerConfig sc;
  sc.tls = ServerTls({"test"});
  auto l = quic::Listen(spc, sc);
  NIMBRA_CO_ASSERT(l);
  auto cpc = co_await net::testing::UdpLoopback();
  quic::ClientConfig cc;
  cc.tls = ClientTls({"test"});
  auto c = co_await quic::Dial(task::Context::Background(), cpc, spc->LocalAddr().ip, cc);
  NIMBRA_CO_ASSERT(c);
  auto s = co_await (*l)->Accept();
  NIMBRA_CO_ASSERT(s);
  task::Spawn(co_await asio::this_coro::executor, Sink(*s), "sink");

  // By name on the live connection, between two transfers.
  EXPECT_EQ(co_await Transfer(*c, 1 << 20), std::to_string(1 << 20));
  SetCongestionController(**c, name, 0, "standard");
  EXPECT_EQ(co_await Transfer(*c, 1 << 20), std::to_string(1 << 20)) << name;

  // The same sender behind a recorder: the transport calls it.
  auto counts = std::make_shared<Counts>();
  auto sender = NewCongestionController(name, 0, "standard", static_cast<quic::ByteCount>((*c)->InitialPacketSize()));
  NIMBRA_CO_ASSERT(sender != nullptr);
  (*c)->SetCongestionController(std::make_unique<Recording>(std::move(sender), counts));
  EXPECT_EQ(co_await Transfer(*c, 2 << 20), std::to_string(2 << 20)) << name;
  EXPECT_GT(counts->sent.load(), 1000) << name;
  EXPECT_GT(counts->acked.load(), 0) << name;
  EXPECT_GT(counts->events.load(), 0) << name;
  (void)(*l)->Close();
  (void)co_await (*c)->Done();
}

TEST(CongestionControllerLive, EveryNameOnALiveConnection) {
  ASSERT_TRUE(TestPki().ok);
  for (std::string name : {"cubic", "new_reno", "bbr_vantor_v1", "bbr", "bbr_vantor_v2"}) {
    SCOPED_TRACE(name);
    task::RunSyncVoid([name]() { return RunNamed(name); });
  }
}

// A UDP relay that drops 5 % of the datagrams both ways (a seeded
// sequence) and holds every 50th back until two more have passed.
// NIMBRA_LOSSY_DROP (per mille) and NIMBRA_LOSSY_HOLD change the two.
struct LossyRelay {
  net::PacketConnPtr front, back;
  net::AddrPort server, client;
  uint32_t seed = 7;
  std::atomic<uint64_t> dropped{0};
  bool Drop() {
    seed = seed * 1103515245 + 12345;
    static const unsigned per_mille = getenv("NIMBRA_LOSSY_DROP") ? atoi(getenv("NIMBRA_LOSSY_DROP")) : 50;
    return (seed >> 16) % 1000 < per_mille;
  }
};

Task<void> Pump(std::shared_ptr<LossyRelay> r, bool to_server) {
  auto& in = to_server ? r->front : r->back;
  std::vector<std::byte> held;
  uint64_t n = 0;
  int since_held = 0;
  for (;;) {
    auto p = co_await in->WaitReadFrom();
    if (!p) break;
    if (to_server) r->client = p->from;
    auto& out = to_server ? r->back : r->front;
    net::AddrPort to = to_server ? r->server : r->client;
    if (r->Drop()) {
      ++r->dropped;
      continue;
    }
    auto c = p->buffer.Content();
    static const int hold_every = getenv("NIMBRA_LOSSY_HOLD") ? atoi(getenv("NIMBRA_LOSSY_HOLD")) : 50;
    if (hold_every > 0 && held.empty() && ++n % hold_every == 0) {
      held.assign(c.begin(), c.end());
      since_held = 0;
      continue;
    }
    (void)co_await out->WriteTo(c, to);
    if (!held.empty() && ++since_held == 2) {
      (void)co_await out->WriteTo(held, to);
      held.clear();
    }
  }
}

// FNV-1a of what a stream carries, for comparing it without keeping it.
uint64_t Fnv(uint64_t h, std::string_view s) {
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

Task<void> HashSink(quic::ConnectionPtr c) {
  for (;;) {
    auto s = co_await c->AcceptStream();
    if (!s) break;
    uint64_t h = 0xcbf29ce484222325ull;
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = co_await (*s)->Read(buf);
      if (!n) break;
      h = Fnv(h, net::AsText(std::span(buf.data(), *n)));
    }
    std::string reply = std::to_string(h);
    (void)co_await (*s)->Write(net::AsBytes(reply));
    (void)(*s)->CloseWrite();
  }
}

// What goes through the lossy relay (NIMBRA_LOSSY_MIB overrides it).
const size_t kTransferBytes = [] {
  const char* mib = getenv("NIMBRA_LOSSY_MIB");
  return (mib ? static_cast<size_t>(atoi(mib)) : size_t{8}) << 20;
}();

// A transfer through the lossy relay with the sender `make` builds
// installed on the client before it starts.
Task<void> LossyTransfer(std::string name, std::function<std::unique_ptr<quic::SendAlgorithm>(quic::ByteCount)> make) {
  auto ex = co_await asio::this_coro::executor;
  auto spc = co_await net::testing::UdpLoopback();
  quic::ServerConfig sc;
  sc.tls = ServerTls({"test"});
  auto l = quic::Listen(spc, sc);
  NIMBRA_CO_ASSERT(l);
  auto relay = std::make_shared<LossyRelay>();
  relay->front = co_await net::testing::UdpLoopback();
  relay->back = co_await net::testing::UdpLoopback();
  relay->server = spc->LocalAddr().ip;
  task::Spawn(ex, Pump(relay, true), "to server");
  task::Spawn(ex, Pump(relay, false), "to client");
  auto cpc = co_await net::testing::UdpLoopback();
  quic::ClientConfig cc;
  cc.tls = ClientTls({"test"});
  auto c = co_await quic::Dial(task::Context::Background(), cpc, relay->front->LocalAddr().ip, cc);
  NIMBRA_CO_ASSERT(c);
  auto accepted = co_await (*l)->Accept();
  NIMBRA_CO_ASSERT(accepted);
  task::Spawn(ex, HashSink(*accepted), "sink");
  if (auto sender = make(static_cast<quic::ByteCount>((*c)->InitialPacketSize()))) {
    (*c)->SetCongestionController(std::move(sender));
  }

  std::string data(kTransferBytes, '\0');
  uint32_t x = 99;
  for (auto& ch : data) {
    x = x * 1103515245 + 12345;
    ch = static_cast<char>(x >> 16);
  }
  auto s = co_await (*c)->OpenStream();
  NIMBRA_CO_ASSERT(s);
  auto w = co_await (*s)->Write(net::AsBytes(data));
  EXPECT_TRUE(w) << name << ": " << (w ? "" : w.error().Message());
  (void)(*s)->CloseWrite();
  EXPECT_EQ(co_await ReadAll(*s), std::to_string(Fnv(0xcbf29ce484222325ull, data))) << name;
  EXPECT_GT(relay->dropped.load(), 0u);
  (void)(*c)->CloseWithError(0, "");
  (void)(*l)->Close();
  (void)co_await (*c)->Done();
  (void)relay->front->Close();
  (void)relay->back->Close();
}

// Every sender, the transport's own NewReno included ("transport-default"),
// finishes a transfer through a relay that drops and reorders. A stall here
// once meant streams parked on the connection window were not put back when
// MAX_DATA raised it. NIMBRA_LOSSY_MIB sets the size (8 by default). One case
// per sender, so each transfer has a time limit of its own.
class CongestionControllerLive : public ::testing::TestWithParam<std::string> {};

TEST_P(CongestionControllerLive, CompletesATransferUnderLossAndReordering) {
  ASSERT_TRUE(TestPki().ok);
  const std::string name = GetParam();
  task::RunSyncVoid([name]() {
    return LossyTransfer(name, [name](quic::ByteCount p) -> std::unique_ptr<quic::SendAlgorithm> {
      if (name == "brutal") return std::move(*hysteria::NewBrutalSender(50'000'000));
      return NewCongestionController(name, 0, "standard", p);
    });
  });
}

INSTANTIATE_TEST_SUITE_P(EachSender, CongestionControllerLive,
                         ::testing::Values("transport-default", "cubic", "new_reno", "bbr_vantor_v1", "bbr", "brutal"),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param;
                           for (auto& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace nimbra::tuic::congestion_live_test
