/*
 * Wraps connections with the tracker factories, moves known byte counts through them, and compares
 * the manager's totals, last-second figures, connection table and JSON with exact numbers. The TCP
 * tests run over connected pairs from TcpPair, while the UDP test uses a packet connection with
 * canned answers. Each test but the last builds its own Manager, so counters start at zero and
 * reach the last-second figures only when the test calls Tick itself. The last one uses the
 * process-wide manager and therefore has to wait for its real ticker. Coroutine bodies go through
 * RunSyncVoid, and checks placed after it see the finished state.
 */
#include <thread>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/net/relay.h"
#include "common/net/tcp.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "constant/plain_conn.h"
#include "tunnel/statistic/tracker.h"

namespace nimbra::statistic {
namespace {

using constant::Chain;

// Supplies fixed rule text for the JSON test. The record takes RuleType and Payload from it but
// not Adapter, so the "Proxy" in the expected JSON comes from the connection's chain.
class FakeRule : public constant::Rule {
 public:
  const std::string& Adapter() const override { return adapter_; }
  constant::MatchResult Match(constant::Metadata&, const constant::RuleMatchHelper&) const override {
    return {true, adapter_};
  }
  const std::string& Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }

 private:
  std::string adapter_ = "Proxy", payload_ = "example.org";
};

// Writes `up` bytes out through the tracker and reads `down` bytes in.
Task<void> Move(const std::shared_ptr<TCPTracker>& t, const net::ConnPtr& peer, size_t up, size_t down) {
  // One buffer serves both directions, hence the larger of the two sizes; the tests look at counts
  // and not at content.
  std::vector<std::byte> buf(std::max(up, down), std::byte{'x'});
  if (up) {
    (void)co_await t->Write(net::ConstBytes(buf.data(), up));
    (void)co_await net::ReadFull(*peer, net::MutableBytes(buf.data(), up));
  }
  // Here the tracker is the reading side, so its Read does the counting; if the bytes arrive in
  // several pieces, the counts add up to `down`.
  if (down) {
    (void)co_await peer->Write(net::ConstBytes(buf.data(), down));
    (void)co_await net::ReadFull(*t, net::MutableBytes(buf.data(), down));
  }
}

TEST(Tracker, ProxiedCountersFollowTheInnermostAdapter) {
  // The chain is stored innermost first, and the innermost name decides: {"DIRECT", "Auto"} is
  // direct, {"ss-node", "DIRECT"} is proxied. An empty chain counts as proxied because its last
  // name is not "DIRECT", and the comparison is case-sensitive, so "direct" is proxied too.
  struct Case {
    Chain chain;
    bool proxied;
  } cases[] = {
      {{"DIRECT"}, false}, {{"DIRECT", "Auto"}, false}, {{"ss-node", "DIRECT"}, true}, {{}, true}, {{"direct"}, true}};
  for (const auto& c : cases) {
    Manager m;
    task::RunSyncVoid([&]() -> Task<void> {
      auto [a, b] = co_await net::testing::TcpPair();
      auto t = NewTCPTracker(constant::NewPlainConn(a, "d:1", c.chain), m, std::make_shared<constant::Metadata>(),
                             nullptr, 0, 0, true);
      // Different sizes for the two directions make a swap of upload and download show up.
      co_await Move(t, b, 10, 25);
      (void)t->Close();
      (void)b->Close();
    });
    EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{10, 25})) << c.chain.String();
    std::pair<int64_t, int64_t> proxied = c.proxied ? std::pair<int64_t, int64_t>{10, 25} : std::pair<int64_t, int64_t>{0, 0};
    EXPECT_EQ(m.TotalTraffic(true), proxied) << c.chain.String();
    // The bytes are already in the totals but still in the temp counters, so the last-second
    // figures stay zero until a Tick.
    EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0}));
    m.Tick();
    EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{10, 25}));
    EXPECT_EQ(m.NowTraffic(true), proxied);
    // With no traffic since the first Tick, the temp counters hold 0, and the second Tick
    // overwrites 10 and 25 with it.
    m.Tick();
    EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0}));
  }
}

TEST(Tracker, InitialTotalsPushFlagAndReset) {
  Manager m;
  task::RunSyncVoid([&]() -> Task<void> {
    auto [a, b] = co_await net::testing::TcpPair();
    auto [c, d] = co_await net::testing::TcpPair();
    // The DNS dialer's kind: listed, not counted on the manager.
    auto quiet = NewTCPTracker(constant::NewPlainConn(a, "", {"DIRECT"}), m, std::make_shared<constant::Metadata>(),
                               nullptr, 0, 0, false);
    // With the push flag false these 3 and 4 bytes reach the record alone, which is why the
    // manager's total below is exactly 512 and not 515.
    co_await Move(quiet, b, 3, 4);
    auto early = NewTCPTracker(constant::NewPlainConn(c, "", {"ss"}), m, std::make_shared<constant::Metadata>(),
                               nullptr, 512, 0, true);
    EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{512, 0}));
    EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{512, 0}));
    // Initial bytes are pushed through the same counters as later traffic, so the 512 also appears
    // in a last-second figure.
    m.Tick();
    EXPECT_EQ(m.Now().first, 512);

    // The table lists a tracker whatever its push flag, so both are in the snapshot.
    auto snap = m.Snapshot();
    EXPECT_EQ(snap.Connections.size(), 2u);
    EXPECT_EQ(quiet->Info()->UploadTotal.load(), 3);
    EXPECT_EQ(quiet->Info()->DownloadTotal.load(), 4);
    EXPECT_EQ(early->Info()->UploadTotal.load(), 512);

    m.ResetStatistic();
    EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{0, 0}));
    m.Tick();
    EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_EQ(early->Info()->UploadTotal.load(), 512);  // records keep their totals
    (void)quiet->Close();
    (void)early->Close();
    (void)b->Close();
    (void)d->Close();
  });
}

TEST(Tracker, RecordJoinCloseAndJSON) {
  Manager m;
  // An empty table is written as null, not as an empty array. Memory is 0 because a snapshot
  // copies the last stored figure and nothing has called Memory() on this manager yet.
  EXPECT_EQ(m.Snapshot().MarshalJSON(), R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0})");
  std::vector<std::string> notified;
  // The hook runs synchronously inside Join, on a fully constructed tracker, so it can already
  // call ID() and MarshalJSON().
  m.SetConnectionNotify([&](const TrackerPtr& t) {
    EXPECT_EQ(m.Get(t->ID()), nullptr);  // published before it enters the table
    notified.push_back(t->MarshalJSON());
  });
  FakeRule rule;
  task::RunSyncVoid([&]() -> Task<void> {
    auto [a, b] = co_await net::testing::TcpPair();
    auto md = std::make_shared<constant::Metadata>();
    md->Host = "www.example.org";
    md->DstPort = 443;
    auto plain = constant::NewPlainConn(a, "93.184.216.34:443", {"ss-node", "Proxy"});
    // This has to precede NewTCPTracker, which fills the record's provider chain at creation. The
    // empty name is kept as an element of its own.
    plain->Record().providers = {"sub", ""};
    auto t = NewTCPTracker(plain, m, md, &rule, 0, 0, true);
    // The factory writes the remote destination into the caller's metadata object, which the
    // record then shares.
    EXPECT_EQ(md->RemoteDst, "93.184.216.34:443");
    EXPECT_EQ(m.Get(t->ID()), t);
    EXPECT_EQ(t->ID().size(), 36u);
    EXPECT_EQ(t->Upstream(), plain.get());
    co_await Move(t, b, 7, 0);

    const auto& info = *t->Info();
    // The string fixes the key order as well as the values. The id, metadata and start time vary
    // or are built elsewhere, so they are taken from the live objects.
    std::string want = "{\"id\":\"" + t->ID() + "\",\"metadata\":" + md->MarshalJSON() +
                       ",\"upload\":7,\"download\":0,\"start\":\"" + json::FormatTime(info.Start) +
                       "\",\"chains\":[\"ss-node\",\"Proxy\"],\"providerChains\":[\"sub\",\"\"],"
                       "\"rule\":\"DomainSuffix\",\"rulePayload\":\"example.org\"}";
    EXPECT_EQ(t->MarshalJSON(), want);
    EXPECT_EQ(notified.size(), 1u);

    auto snap = m.Snapshot();
    EXPECT_EQ(snap.MarshalJSON(), "{\"downloadTotal\":0,\"uploadTotal\":7,\"connections\":[" + want +
                                      "],\"memory\":0}");
    EXPECT_TRUE(t->Close().has_value());
    // The local `t` keeps the tracker alive after it left the table, so its ID can still be used
    // for the lookup.
    EXPECT_EQ(m.Get(t->ID()), nullptr);
    EXPECT_TRUE(m.Snapshot().Connections.empty());
    (void)t->Close();  // a second close removes nothing more
    (void)b->Close();
  });
  EXPECT_GT(m.Memory(), 0u);
}

// Checks, when the wrapped connection is closed, that the record already left.
class LeaveCheck : public constant::ConnWrapper {
 public:
  LeaveCheck(constant::ConnPtr c, Manager& m) : ConnWrapper(std::move(c)), m_(m) {}
  Result<> Close() override {
    // Reached from the tracker's Close after it has left the manager, so the tracker's own record
    // must be absent from this snapshot.
    listed_at_close = m_.Snapshot().Connections.size();
    return conn_->Close();
  }
  Manager& m_;
  // A count the test cannot produce, so a Close that never got here would fail the comparison with
  // 2.
  size_t listed_at_close = 99;
};

TEST(Tracker, CloseLeavesFirstAndRangeMayClose) {
  Manager m;
  task::RunSyncVoid([&]() -> Task<void> {
    auto [a, b] = co_await net::testing::TcpPair();
    auto [c, d] = co_await net::testing::TcpPair();
    auto check = std::make_shared<LeaveCheck>(constant::NewPlainConn(a, ""), m);
    auto checked = NewTCPTracker(check, m, std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
    (void)NewTCPTracker(constant::NewPlainConn(c, ""), m, std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
    (void)NewTCPTracker(constant::NewPlainConn(d, ""), m, std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
    (void)checked->Close();
    // Three joined and one left. The returned pointers of the other two were dropped, so the
    // table's own references keep them alive.
    EXPECT_EQ(check->listed_at_close, 2u);  // only the other two were still listed
    int visited = 0;
    // Each visit removes the entry being visited; the walk must still reach the second tracker.
    m.Range([&](const TrackerPtr& t) {
      ++visited;
      (void)t->Close();
      return true;
    });
    EXPECT_EQ(visited, 2);
    EXPECT_TRUE(m.Snapshot().Connections.empty());
    (void)b->Close();
    (void)d->Close();
  });
}

TEST(Tracker, RelayCountsThroughSkippedLayers) {
  Manager m;
  // Declared outside the coroutine so that the record can be read after the relay and the sockets
  // are done.
  std::shared_ptr<TCPTracker> t;
  task::RunSyncVoid([&]() -> Task<void> {
    auto [client, inbound] = co_await net::testing::TcpPair();
    auto [outbound, server] = co_await net::testing::TcpPair();
    t = NewTCPTracker(constant::NewPlainConn(outbound, "", {"ss"}), m, std::make_shared<constant::Metadata>(),
                      nullptr, 0, 0, true);
    auto ex = co_await asio::this_coro::executor;
    // The relay runs as a separate task on this executor while the test plays both client and
    // server; the tracker is its outbound end, so client-to-server bytes are uploads.
    task::Spawn(ex, net::Relay(inbound, t), "relay");
    std::vector<std::byte> up(100000, std::byte{1}), down(70000, std::byte{2});
    (void)co_await client->Write(up);
    (void)co_await net::ReadFull(*server, up);
    (void)co_await server->Write(down);
    (void)co_await net::ReadFull(*client, down);
    (void)client->CloseWrite();
    (void)server->CloseWrite();
    // The two reads below hold the test until the relay winds down; without them the final checks
    // could run while the tracker is still listed.
    std::byte b[1];
    (void)co_await client->Read(b);  // end of stream once the relay closed its ends
    (void)co_await server->Read(b);
  });
  EXPECT_EQ(t->Info()->UploadTotal.load(), 100000);
  EXPECT_EQ(t->Info()->DownloadTotal.load(), 70000);
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{100000, 70000}));
  EXPECT_TRUE(m.Snapshot().Connections.empty());  // the relay closed the tracker
}

// Answers at once with fixed sizes and does no I/O, so the expected counts are known in advance.
class FakePacketConn : public constant::PacketConn {
 public:
  explicit FakePacketConn(Executor ex) : ex_(std::move(ex)) {}
  Executor GetExecutor() const override { return ex_; }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes) override {
    co_return net::ReadFromResult{33, net::AddrPort(*net::ParseIP("127.0.0.1"), 53)};
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes b, const net::AddrPort&) override { co_return b.size(); }
  Task<Result<net::LentPacket>> WaitReadFrom() override {
    // The buffer is made for 64 bytes but cut to 20, so counting its capacity instead of its
    // length would show.
    net::LentPacket p{pool::Buffer(64), {}};
    p.buffer.Truncate(20);
    co_return std::move(p);
  }
  Result<> Close() override { return Ok(); }
  net::Addr LocalAddr() const override { return {}; }
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const Chain& Chains() const override { return chain; }
  const Chain& ProviderChains() const override { return chain; }
  std::string RemoteDestination() const override { return "8.8.8.8:53"; }
  Task<Result<>> ResolveUDP(task::Context, constant::Metadata&) override { co_return Ok(); }
  Executor ex_;
  Chain chain{"DIRECT"};
};

TEST(UDPTracker, CountsDatagrams) {
  Manager m;
  // Never run: it only provides an executor for the fake to hand out.
  asio::io_context io;
  auto t = NewUDPTracker(std::make_shared<FakePacketConn>(io.get_executor()), m,
                         std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
  task::RunSyncVoid([&]() -> Task<void> {
    std::byte buf[64]{};
    (void)co_await t->WriteTo(net::ConstBytes(buf, 12), net::AddrPort(*net::ParseIP("8.8.8.8"), 53));
    (void)co_await t->ReadFrom(buf);
    auto p = co_await t->WaitReadFrom();
    EXPECT_TRUE(p.has_value());
  });
  EXPECT_EQ(t->Info()->UploadTotal.load(), 12);
  // 33 bytes from ReadFrom plus 20 from WaitReadFrom.
  EXPECT_EQ(t->Info()->DownloadTotal.load(), 53);
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{12, 53}));
  // The fake's chain is "DIRECT", so nothing goes to the proxied counters.
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(t->Info()->Metadata->RemoteDst, "8.8.8.8:53");
  (void)t->Close();
  EXPECT_TRUE(m.Snapshot().Connections.empty());
}

TEST(DefaultManager, TickerTurnsTheSecond) {
  auto& m = DefaultManager();
  // The 5 bytes wait in the temp counter until the ticker's next turn, then stay visible for about
  // a second before the following turn replaces them.
  m.PushUploaded(5, Chain{"DIRECT"});
  // Bounded wait for the once-a-second ticker.
  bool seen = false;
  // At most 300 waits of 10 ms, about three seconds, which leaves room for more than one turn; the
  // short step keeps the poll from missing the one-second window.
  for (int i = 0; i < 300 && !seen; ++i) {
    seen = m.Now().first >= 5;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace nimbra::statistic
