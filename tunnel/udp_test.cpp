/*
 * Tests the UDP path from end to end: the fixture feeds TestPacket datagrams into a running
 * Tunnel, a TestProxy acts as the outbound, and loopback echo servers send the data back into the
 * shared Inbound record. The work runs on the worker pool, so tests wait with Eventually rather
 * than check at once. The fixture's tests share one statistics manager, which SetUp resets and
 * whose connections TearDown closes before the tunnel shuts down. The tests without the fixture
 * cover the worker count, the address maps and a missing target.
 */
#include "tunnel/udp.h"

#include <sched.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/resolver/resolver.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/testing.h"
#include "tunnel/tunnel.h"

namespace nimbra::tunnel::udp_test {
namespace {

using namespace std::chrono_literals;
using namespace nimbra::tunnel::testing;

net::IP Addr(const char* s) { return asio::ip::make_address(s); }

// The inbound side: answers written back to the client, and dropped datagrams.
struct Inbound {
  // Guards answers, which worker threads append to while the test reads; drops is atomic and needs
  // no lock.
  std::mutex mu;
  std::vector<std::pair<std::string, net::AddrPort>> answers;
  std::atomic<int> drops{0};
  size_t Count() {
    std::lock_guard l(mu);
    return answers.size();
  }
};

// Counts drops instead of freeing anything, so a test can tell whether each datagram was released
// exactly once. Inbound is shared because packets may outlive the test body.
class TestPacket final : public constant::UDPPacket {
 public:
  TestPacket(std::string data, net::AddrPort client, std::shared_ptr<Inbound> in, uint64_t association = 0)
      : data_(std::move(data)), client_(std::move(client)), in_(std::move(in)), association_(association) {}
  net::ConstBytes Data() const override { return net::AsBytes(data_); }
  void Drop() override { in_->drops++; }
  net::Addr LocalAddr() const override { return net::Addr::Udp(client_); }
  // With 0 the flow is keyed by the client address; another number gives the flow a key of its
  // own, as AssociationFlowKey makes.
  uint64_t Association() const override { return association_; }
  Task<Result<size_t>> WriteBack(net::ConstBytes b, net::AddrPort from) override {
    std::lock_guard l(in_->mu);
    in_->answers.emplace_back(std::string(net::AsText(b)), from);
    co_return b.size();
  }

 private:
  std::string data_;
  net::AddrPort client_;
  std::shared_ptr<Inbound> in_;
  uint64_t association_;
};

// A UDP echo server on the worker pool; ends when closed.
Task<void> EchoLoop(net::PacketConnPtr pc, std::shared_ptr<std::atomic<int>> seen) {
  for (;;) {
    auto r = co_await pc->WaitReadFrom();
    if (!r) co_return;
    seen->fetch_add(1);
    auto w = co_await pc->WriteTo(r->buffer.Content(), r->from);
    (void)w;
  }
}

struct Echo {
  net::PacketConnPtr pc;
  uint16_t port = 0;
  // Shared with EchoLoop, which may run on for a moment after Echo is destroyed.
  std::shared_ptr<std::atomic<int>> seen = std::make_shared<std::atomic<int>>(0);
  ~Echo() {
    if (pc) (void)pc->Close();
  }
};

// Port 0 lets the system choose, and the real port is read back. Call it from the test thread: it
// blocks on the future, and blocking the pool thread that must run the listen would never end.
std::unique_ptr<Echo> StartEcho() {
  auto e = std::make_unique<Echo>();
  auto ex = task::Workers().Next();
  std::promise<net::PacketConnPtr> ready;
  const net::AddrPort local(Addr("127.0.0.1"), 0);  // referenced until the listen ran
  asio::co_spawn(ex, net::ListenUdp(local),
                 [&ready](std::exception_ptr, Result<net::PacketConnPtr> r) { ready.set_value(r ? *r : nullptr); });
  e->pc = ready.get_future().get();
  e->port = e->pc->LocalAddr().ip.port;
  task::Spawn(e->pc->GetExecutor(), EchoLoop(e->pc, e->seen), "udp echo");
  return e;
}

// Polls every 5 ms and checks once more after the limit, so a condition that comes true in the
// last pause still counts.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 5s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Flows' tasks may outlive a test body by a moment; the manager outlives them.
statistic::Manager& TestManager() {
  // Never deleted, so tasks still running at process exit find it alive.
  static auto* m = new statistic::Manager();
  return *m;
}

// Probes by inserting: if the factory ran, there was no flow, and the empty sender it left is
// taken out again.
bool FlowGone(constant::NatTable& nat, const std::string& key) {
  auto [s, existed] = nat.GetOrCreate(key, [] { return constant::PacketSenderPtr(); });
  if (!existed) nat.Delete(key);
  return !existed;
}

class UdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestManager().ResetStatistic();
    t = Tunnel::New(Tunnel::Options{&TestManager(), nullptr, 0});
    direct = std::make_shared<TestProxy>("DIRECT", constant::AdapterType::Direct);
    direct->names["echo.test"] = Addr("127.0.0.1");
    t->UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
    t->UpdateRules({MatchAll("DIRECT")}, {}, {});
    t->OnRunning();
  }
  void TearDown() override {
    // End every flow (closing its tracker ends its answer task).
    TestManager().Range([](const statistic::TrackerPtr& tr) {
      (void)tr->Close();
      return true;
    });
    // The answer task deletes the NAT entry as its last step, so waiting for that lets it finish
    // before the shutdown.
    EXPECT_TRUE(Eventually([&] { return FlowGone(t->NatTable(), client.String()); }));
    t->Shutdown();
  }

  void Send(std::string data, MetadataPtr m) {
    t->HandleUDPPacket(std::make_shared<TestPacket>(std::move(data), client, in), std::move(m));
  }
  // The source is the same client each time, so datagrams without an association fall into one
  // flow whatever their destination.
  MetadataPtr Meta(std::optional<net::IP> dst, uint16_t port, std::string host = "") {
    auto m = std::make_shared<Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->Type = constant::Type::SOCKS5;
    m->SrcIP = client.addr;
    m->SrcPort = client.port;
    m->DstIP = dst;
    m->DstPort = port;
    m->Host = std::move(host);
    return m;
  }

  net::AddrPort client{Addr("127.0.0.1"), 5555};
  std::shared_ptr<Inbound> in = std::make_shared<Inbound>();
  std::shared_ptr<Tunnel> t;
  std::shared_ptr<TestProxy> direct;
};

// A client that sent to a fake address gets its answers from that address,
// although the outbound resolved the name and talked to the real one.
TEST_F(UdpTest, AnswersCarryTheAddressTheClientSentTo) {
  const auto fake = Addr("198.18.0.5");
  Services s;
  s.mapping_enabled = [] { return true; };
  s.is_fake_ip = [](const net::IP& ip) { return ip.to_string().starts_with("198.18."); };
  s.find_host_by_ip = [fake](const net::IP& ip) -> std::optional<std::string> {
    if (ip == fake) return "echo.test";
    return std::nullopt;
  };
  t->SetServices(s);
  auto echo = StartEcho();
  Send("one", Meta(fake, echo->port));
  Send("two", Meta(fake, echo->port));
  ASSERT_TRUE(Eventually([&] { return in->Count() == 2; }));
  {
    std::lock_guard l(in->mu);
    EXPECT_EQ(in->answers[0].first, "one");
    EXPECT_EQ(in->answers[1].first, "two");
    for (const auto& [data, from] : in->answers) EXPECT_EQ(from, net::AddrPort(fake, echo->port)) << from.String();
  }
  EXPECT_EQ(direct->listens.load(), 1);
  ASSERT_TRUE(direct->last_packet_conn);
  EXPECT_EQ(direct->last_packet_conn->resolves.load(), 1);  // the second datagram used the sender's map

  auto snap = TestManager().Snapshot();
  ASSERT_EQ(snap.Connections.size(), 1u);
  auto json = snap.Connections[0]->MarshalJSON();
  EXPECT_NE(json.find("\"network\":\"udp\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"host\":\"echo.test\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"chains\":[\"DIRECT\"]"), std::string::npos) << json;
  // Two payloads of 3 bytes make 6 in each direction.
  EXPECT_EQ(TestManager().Total(), std::make_pair(int64_t{6}, int64_t{6}));
  EXPECT_TRUE(Eventually([&] { return in->drops.load() == 2; }));  // each datagram released once
}

TEST_F(UdpTest, OneFlowServesSeveralDestinations) {
  auto a = StartEcho();
  auto b = StartEcho();
  Send("to-a", Meta(Addr("127.0.0.1"), a->port));
  Send("to-b", Meta(Addr("127.0.0.1"), b->port));
  ASSERT_TRUE(Eventually([&] { return in->Count() == 2; }));
  std::lock_guard l(in->mu);
  std::map<std::string, uint16_t> from;
  for (const auto& [data, addr] : in->answers) from[data] = addr.port;
  EXPECT_EQ(from["to-a"], a->port);
  EXPECT_EQ(from["to-b"], b->port);
  EXPECT_EQ(direct->listens.load(), 1);
}

// Datagrams of an inbound's associations: one flow per association although
// the client address is the same, and ending an association's flow from
// outside closes its outbound connection at once, not after its idle time.
TEST_F(UdpTest, AnAssociationsFlowIsItsOwnAndEndsWhenClosed) {
  auto echo = StartEcho();
  auto send = [&](std::string data, uint64_t association) {
    t->HandleUDPPacket(std::make_shared<TestPacket>(std::move(data), client, in, association),
                       Meta(Addr("127.0.0.1"), echo->port));
  };
  send("a1", 1);
  ASSERT_TRUE(Eventually([&] { return in->Count() == 1; }));
  send("a2", 1);
  ASSERT_TRUE(Eventually([&] { return in->Count() == 2; }));
  EXPECT_EQ(direct->listens.load(), 1);
  send("b1", 2);
  ASSERT_TRUE(Eventually([&] { return in->Count() == 3; }));
  EXPECT_EQ(direct->listens.load(), 2);
  EXPECT_EQ(TestManager().Snapshot().Connections.size(), 2u);

  // The entry must be gone as soon as Close returns, so it is checked without waiting. The tracked
  // connection disappears a little later, when the answer task's read fails.
  t->NatTable().Close(constant::AssociationFlowKey(1));
  EXPECT_TRUE(FlowGone(t->NatTable(), constant::AssociationFlowKey(1)));
  ASSERT_TRUE(Eventually([&] { return TestManager().Snapshot().Connections.size() == 1; }));
  send("b2", 2);  // the other association's flow goes on
  ASSERT_TRUE(Eventually([&] { return in->Count() == 4; }));
  EXPECT_EQ(direct->listens.load(), 2);
  t->NatTable().Close(constant::AssociationFlowKey(2));
  ASSERT_TRUE(Eventually([&] { return TestManager().Snapshot().Connections.empty(); }));
}

TEST_F(UdpTest, FailedDialRemovesTheFlowAndTheNextDatagramDialsAgain) {
  direct->listen_error = Error(resolver::ErrNoAddress);
  LogCapture logs;
  Send("x", Meta(Addr("127.0.0.1"), 9));
  // Waits for the entry to go as well as for the dial: y sent earlier could join the failing flow
  // and be dropped without a dial of its own. One listen also shows that this error is not
  // retried.
  ASSERT_TRUE(Eventually([&] { return direct->listens.load() == 1 && FlowGone(t->NatTable(), client.String()); }));
  Send("y", Meta(Addr("127.0.0.1"), 9));
  ASSERT_TRUE(Eventually([&] { return direct->listens.load() == 2; }));
  EXPECT_TRUE(Eventually([&] { return in->drops.load() == 2; }));
  EXPECT_TRUE(Eventually([&] {
    return logs.Lines("[UDP] dial DIRECT (match Match/) 127.0.0.1:5555 --> 127.0.0.1:9 error: couldn't find ip")
               .size() == 2;
  }));
}

// An outbound that takes its time: the flow's datagrams wait in the sender's
// bounded queue meanwhile.
class SlowProxy final : public TestProxy {
 public:
  SlowProxy() : TestProxy("DIRECT", constant::AdapterType::Direct) {}
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const Metadata& m) override {
    auto ex = co_await asio::this_coro::executor;
    // Keeps the flow without a connection, so Loop does not run and nothing empties the sender's
    // queue.
    asio::steady_timer timer(ex, 300ms);
    co_await timer.async_wait(use_nothrow);
    auto r = co_await TestProxy::ListenPacketContext(ctx, m);
    co_return r;
  }
};

TEST_F(UdpTest, DatagramsBeyondTheSenderQueueAreDropped) {
  auto slow = std::make_shared<SlowProxy>();
  t->UpdateProxies({{"DIRECT", slow}, {"GLOBAL", slow}}, {});
  auto echo = StartEcho();
  // If all arrive during the dial, the sender keeps at most 128 and at least 72 of the 200 are
  // dropped.
  for (int i = 0; i < 200; i++) Send("d", Meta(Addr("127.0.0.1"), echo->port));
  ASSERT_TRUE(Eventually([&] { return in->Count() > 0; }));
  std::this_thread::sleep_for(200ms);  // let the rest arrive; never more than the queue holds
  EXPECT_LE(in->Count(), kSenderQueue);
  EXPECT_LE(echo->seen->load(), static_cast<int>(kSenderQueue));
  EXPECT_TRUE(Eventually([&] { return in->drops.load() == 200; }));  // dropped or sent, each released once
}

// The worker count follows the affinity mask, not the machine's processors,
// with a floor of 4.
TEST(UdpWorkers, FollowTheProcessorsTheProcessMayUse) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int have = CPU_COUNT(&all);
  if (have < 6) GTEST_SKIP() << "needs 6 processors to tell a limit from the floor of 4";
  struct Case {
    int allowed;
    size_t workers;
  };
  // A limit of 5 lies above the floor and stays 5, 2 is raised to 4, and the full mask gives one
  // worker per processor.
  for (auto tc : {Case{5, 5}, Case{2, 4}, Case{have, static_cast<size_t>(have)}}) {
    cpu_set_t some;
    CPU_ZERO(&some);
    // Takes the lowest allowed processors, which need not be numbered without gaps, until the
    // case's count is reached.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < tc.allowed; ++cpu)
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    // Process id 0 means the calling thread, the one that then calls DefaultUDPWorkers.
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(DefaultUDPWorkers(), tc.workers) << tc.allowed << " allowed";
  }
  // Puts the first mask back for the tests that follow.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

TEST(PacketSender, MappingsAreKeptOnceAndRestoreTheClientsAddress) {
  // An empty tunnel pointer is enough, as the mapping methods do not use it.
  PacketSender s(task::Workers().Next(), {});
  Metadata origin;
  origin.DstIP = Addr("198.18.0.5");
  Metadata resolved;
  resolved.DstIP = Addr("127.0.0.9");
  s.AddMapping(origin, resolved);
  Metadata second;
  second.DstIP = Addr("198.18.0.6");
  s.AddMapping(second, resolved);  // an existing entry is never overwritten
  EXPECT_EQ(s.RestoreReadFrom(Addr("127.0.0.9")).to_string(), "198.18.0.5");
  EXPECT_EQ(s.RestoreReadFrom(Addr("::ffff:127.0.0.9")).to_string(), "198.18.0.5");
  EXPECT_EQ(s.RestoreReadFrom(Addr("127.0.0.11")).to_string(), "127.0.0.11");
  s.Close();
}

TEST(HandleUDPToRemote, AMissingTargetFails) {
  task::RunSyncVoid([]() -> Task<void> {
    const net::AddrPort local(Addr("127.0.0.1"), 0);
    auto pc = co_await net::ListenUdp(local);
    if (!pc) {
      ADD_FAILURE() << pc.error().Message();
      co_return;
    }
    TestPacket p("x", {}, std::make_shared<Inbound>());
    // The target is checked before WriteTo, so nothing is sent.
    auto r = co_await HandleUDPToRemote(p, **pc, std::nullopt);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().Message(), "udp addr invalid");
    }
    (void)(*pc)->Close();
  });
}

}  // namespace
}  // namespace nimbra::tunnel::udp_test
