/*
 * Checks the settings, the packet ciphers, the error correction and the compressed framing one by
 * one, then the client and server together over loopback UDP. The end-to-end tests get an echo
 * server from StartServer and reach it through a dial function that opens a fresh socket per dial
 * and can drop or refuse on purpose. They finish in a fixed order: close the sessions and the
 * client, close the server's socket, which makes Serve return, then wait for the served event so
 * that RunServer has ended before the test does.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/net/test_util.h"
#include "common/net/wrapper.h"
#include "common/task/spawn.h"
#include "transport/kcptun/comp.h"
#include "transport/kcptun/fec.h"
#include "transport/kcptun/kcptun.h"

namespace nimbra::kcptun {
namespace {

using net::testing::TcpPair;
using net::testing::UdpLoopback;

// The same seed gives the same bytes on each run. Compressible data ignores the seed: runs of 64
// equal letters, a to g in turn.
std::vector<std::byte> Bytes(size_t n, uint32_t seed, bool compressible) {
  std::vector<std::byte> b(n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) b[i] = std::byte(compressible ? 'a' + (i / 64) % 7 : rng());
  return b;
}

TEST(KcptunConfig, Defaults) {
  // The first check needs NIMBRA_KCPTUN_DEFAULT_KEY to be unset when the test starts. FillDefaults
  // picks it up when called, so c keeps the shipped key while site gets the variable's value.
  Config c;
  c.FillDefaults();
  EXPECT_EQ(c.Key, kShippedDefaultKey);
  EXPECT_TRUE(c.NewBlock());
  ::setenv("NIMBRA_KCPTUN_DEFAULT_KEY", "site-wide", 1);
  Config site;
  site.FillDefaults();
  EXPECT_EQ(site.Key, "site-wide");
  ::unsetenv("NIMBRA_KCPTUN_DEFAULT_KEY");
  EXPECT_EQ(c.Crypt, "aes");
  EXPECT_EQ(c.Mode, "fast");
  EXPECT_EQ(std::tie(c.NoDelay, c.Interval, c.Resend, c.NoCongestion), std::make_tuple(0, 30, 2, 1));
  EXPECT_EQ(std::tie(c.Conn, c.MTU, c.SndWnd, c.RcvWnd, c.DataShard, c.ParityShard),
            std::make_tuple(1, 1350, 128, 512, 10, 3));
  EXPECT_EQ(std::tie(c.SockBuf, c.SmuxVer, c.SmuxBuf, c.FrameSize, c.StreamBuf, c.KeepAlive),
            std::make_tuple(4194304, 1, 4194304, 8192, 2097152, 10));
  EXPECT_EQ(std::tie(c.AutoExpire, c.ScavengeTTL), std::make_tuple(0, 600));
  EXPECT_FALSE(c.NoComp);
  auto s = c.SmuxConfig(true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->keepalive_interval, std::chrono::seconds(10));
  EXPECT_EQ(s->keepalive_timeout, std::chrono::seconds(30));
}

TEST(KcptunConfig, Modes) {
  struct Row {
    std::string mode;
    int nodelay, interval, resend, nc;
  } rows[] = {{"manual", 1, 15, 2, 1}, {"fast2", 1, 20, 2, 1}, {"normal", 0, 40, 2, 1}, {"fast3", 1, 10, 2, 1}};
  // All rows start from the same hand-set values 1, 15, 2, 1. Manual keeps them and the named
  // modes overwrite them, which shows in the interval and, for normal, in nodelay going from 1 to
  // 0.
  for (const auto& r : rows) {
    Config c;
    c.Mode = r.mode;
    c.NoDelay = 1;
    c.Interval = 15;
    c.Resend = 2;
    c.NoCongestion = 1;
    c.FillDefaults();
    EXPECT_EQ(std::tie(c.NoDelay, c.Interval, c.Resend, c.NoCongestion),
              std::make_tuple(r.nodelay, r.interval, r.resend, r.nc))
        << r.mode;
  }
  Config manual;
  manual.Mode = "manual";
  manual.FillDefaults();
  EXPECT_EQ(manual.Interval, 50);
}

TEST(KcptunConfig, Clamps) {
  Config v3;
  v3.SmuxVer = 3;
  v3.FillDefaults();
  EXPECT_EQ(v3.SmuxVer, 2);

  Config ka;
  ka.KeepAlive = 40;
  ka.FillDefaults();
  auto s = ka.SmuxConfig(false);
  ASSERT_TRUE(s);
  // Three times the interval, as 10 gives 30 in the defaults.
  EXPECT_EQ(s->keepalive_timeout, std::chrono::seconds(120));

  Config big;
  big.FrameSize = 70000;
  big.FillDefaults();
  // FillDefaults lets the oversized frame through; it is SmuxConfig that refuses it.
  auto bad = big.SmuxConfig(true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrSmuxConfig));

  Config sm4;
  sm4.Key = "k";
  sm4.Crypt = "sm4";
  sm4.FillDefaults();
  auto b = sm4.NewBlock();
  ASSERT_TRUE(b);
  // An sm4 setting is not refused: it ends up as aes with a 32-byte key, and Crypt is changed to
  // say so.
  EXPECT_EQ(sm4.Crypt, "aes");
  EXPECT_EQ(b->key.size(), 32u);

  Config conn;
  conn.Key = "k";
  // numconn_ in Client is a uint16_t: 70000 would be cut to 4464, so New has to refuse it.
  conn.Conn = 70000;
  EXPECT_FALSE(Client::New(conn));
}

// Every name of the table seals and opens its own datagrams; a datagram
// sealed under another key does not open.
TEST(KcptunCrypt, SealOpen) {
  for (std::string name : {"aes", "aes-128", "aes-192", "salsa20", "blowfish", "twofish", "cast5", "3des", "tea", "xtea", "xor",
                           "none", "null"}) {
    std::string crypt = name;
    auto b = MakeBlock(crypt, "k1");
    ASSERT_TRUE(b) << name;
    PacketCipher a(*b), z(*b);
    auto msg = Bytes(700, 1, false);
    std::vector<std::byte> p(a.HeaderSize() + msg.size());
    std::memcpy(p.data() + a.HeaderSize(), msg.data(), msg.size());
    a.Seal(p);
    if (name != "null" && name != "none") {
      EXPECT_NE(std::memcmp(p.data() + a.HeaderSize(), msg.data(), msg.size()), 0) << name;
    }
    // Taken before z.Open so that the wrong key gets the datagram exactly as it was sealed.
    auto other = p;
    auto open = z.Open(p);
    ASSERT_EQ(open.size(), msg.size()) << name;
    EXPECT_EQ(std::memcmp(open.data(), msg.data(), msg.size()), 0) << name;
    if (name == "null" || name == "none") continue;
    std::string c2 = name;
    auto wrong = MakeBlock(c2, "k2");
    PacketCipher w(*wrong);
    EXPECT_TRUE(w.Open(other).empty()) << name;
  }
}

// Lost data shards come back from parity, byte for byte.
TEST(KcptunFec, RecoversLostShards) {
  constexpr int kData = 10, kParity = 3;
  constexpr size_t kOffset = kCryptHeaderSize;
  FecEncoder enc(kData, kParity, kOffset);
  FecDecoder dec(kData, kParity);
  std::vector<std::vector<std::byte>> sent;
  std::vector<std::vector<std::byte>> wire;
  for (int i = 0; i < kData; ++i) {
    // Payloads grow from 100 to 433 bytes, so shorter shards are padded for parity and recovery
    // has to find their true length.
    auto payload = Bytes(100 + size_t(i) * 37, uint32_t(i), false);
    std::vector<std::byte> p(kOffset + kFecHeaderSizePlus2 + payload.size());
    std::memcpy(p.data() + kOffset + kFecHeaderSizePlus2, payload.data(), payload.size());
    auto parity = enc.Encode(p);
    sent.push_back(payload);
    wire.emplace_back(p.begin() + kOffset, p.end());
    // Empty until the tenth data shard; copied at once because the spans last only until the next
    // Encode.
    for (auto ps : parity) wire.emplace_back(ps.begin() + kOffset, ps.end());
  }
  ASSERT_EQ(wire.size(), size_t(kData + kParity));
  // Lose data shards 1, 4 and 9.
  std::vector<std::vector<std::byte>> recovered;
  for (size_t i = 0; i < wire.size(); ++i) {
    // Three losses are the most that three parity shards can mend: 7 data and 3 parity make the 10
    // needed, so nothing comes back before the last parity datagram.
    if (i == 1 || i == 4 || i == 9) continue;
    for (auto r : dec.Decode(wire[i], 0)) {
      // The size counts its own two bytes, so shard 1 with 137 bytes of payload reads 139 and the
      // payload is r[2, 139). Anything after that is padding.
      uint16_t sz = uint16_t(uint16_t(r[0]) | uint16_t(r[1]) << 8);
      ASSERT_LE(sz, r.size());
      recovered.emplace_back(r.begin() + 2, r.begin() + sz);
    }
  }
  ASSERT_EQ(recovered.size(), 3u);
  EXPECT_EQ(recovered[0], sent[1]);
  EXPECT_EQ(recovered[1], sent[4]);
  EXPECT_EQ(recovered[2], sent[9]);
  // Hostile input: wrong type for the position, short, oversized.
  std::vector<std::byte> bad(8);
  bad[4] = std::byte{0xf2};  // parity flag at a data position
  EXPECT_TRUE(dec.Decode(bad, 0).empty());
  EXPECT_TRUE(dec.Decode(std::vector<std::byte>(3), 0).empty());
  EXPECT_TRUE(dec.Decode(std::vector<std::byte>(2000), 0).empty());
}

TEST(KcptunComp, RoundTripAndCorruption) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto w = std::make_shared<CompStream>(a);
    auto r = std::make_shared<CompStream>(b);
    auto big = Bytes(200000, 3, true);
    auto noise = Bytes(70000, 4, false);
    // Nothing reads b until both writes are done, so what goes on the wire has to fit in the
    // socket buffers; much more noise here could hang the test.
    NIMBRA_CO_ASSERT(co_await w->Write(big));
    NIMBRA_CO_ASSERT(co_await w->Write(noise));
    std::vector<std::byte> got(big.size() + noise.size());
    auto rr = co_await net::ReadFull(*r, got);
    NIMBRA_CO_ASSERT(rr);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin()));
    EXPECT_TRUE(std::equal(noise.begin(), noise.end(), got.begin() + ptrdiff_t(big.size())));
    // A data chunk whose checksum does not match.
    const unsigned char chunk[] = {0x01, 0x05, 0x00, 0x00, 0xde, 0xad, 0xbe, 0xef, 'x'};
    // Goes to a directly, past w, so nothing reframes it; r is already beyond the identifier and
    // stops at this chunk alone.
    NIMBRA_CO_ASSERT(co_await a->Write(std::as_bytes(std::span(chunk))));
    std::byte one[1];
    auto bad = co_await r->Read(one);
    NIMBRA_CO_ASSERT(!bad);
    EXPECT_TRUE(bad.error().Is(ErrSnappyCorrupt));
    (void)a->Close();
    (void)b->Close();
  });
  // A stream that does not start with the identifier, and an oversized chunk.
  for (auto first : {std::vector<unsigned char>{0x01, 0x05, 0, 0, 1, 2, 3, 4, 5},
                     std::vector<unsigned char>{0xff, 0x06, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y', 0x01, 0xff, 0xff, 0x01}}) {
    task::RunSyncVoid([first]() -> Task<void> {
      auto [a, b] = co_await TcpPair();
      auto r = std::make_shared<CompStream>(b);
      NIMBRA_CO_ASSERT(co_await a->Write(std::as_bytes(std::span(first))));
      std::byte one[1];
      auto bad = co_await r->Read(one);
      NIMBRA_CO_ASSERT(!bad);
      EXPECT_TRUE(bad.error().Is(ErrSnappyCorrupt)) << bad.error().Message();
      (void)a->Close();
      (void)b->Close();
    });
  }
}

// Drops every nth datagram it is asked to send.
class LossyPacketConn final : public net::WrapperPacketConn {
 public:
  LossyPacketConn(net::PacketConnPtr pc, int every) : net::WrapperPacketConn(std::move(pc)), every_(every) {}
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override {
    // Reports the full size as if sent, since a real loss is silent too. With every_ 7, calls 7,
    // 14, 21 are dropped, the same on each run; 0 skips the modulo.
    if (every_ && ++n_ % every_ == 0) co_return buf.size();
    co_return co_await pc_->WriteTo(buf, to);
  }
  Task<Result<net::LentPacket>> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  int NativeHandle() const override { return pc_->NativeHandle(); }

 private:
  int every_;
  int n_ = 0;
};

// The lossy wrapper sits on the client's socket, so only datagrams towards the server are dropped.
Task<Result<Dialed>> DialLoopback(net::AddrPort server, int drop_every) {
  auto pc = co_await UdpLoopback();
  net::PacketConnPtr c = pc;
  if (drop_every) c = std::make_shared<LossyPacketConn>(pc, drop_every);
  co_return Dialed{c, server};
}

Task<void> Echo(net::ConnPtr c) {
  std::vector<std::byte> buf(16384);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    auto w = co_await c->Write(std::span(buf.data(), *r));
    if (!w) break;
  }
  (void)c->Close();
}

// Takes its arguments by value because it runs on after StartServer returns. Serve is expected to
// end with an error when the socket closes, so the result is dropped and only the end is
// signalled.
Task<void> RunServer(Server s, net::PacketConnPtr pc, task::Event done) {
  (void)co_await s.Serve(pc, [](net::ConnPtr c) { return Echo(std::move(c)); });
  done.Set();
}

// An echo server on a loopback UDP socket (none when the settings fail).
struct Running {
  net::PacketConnPtr spc;
  net::AddrPort addr;
  task::Event served;
};
Task<Running> StartServer(Config cfg) {
  Running r;
  auto srv = Server::New(cfg);
  // spc stays null on bad settings; callers test it before using the rest.
  if (!srv) co_return r;
  r.spc = co_await UdpLoopback();
  r.addr = r.spc->LocalAddr().ip;
  auto ex = co_await asio::this_coro::executor;
  task::Spawn(ex, RunServer(*srv, r.spc, r.served));
  co_return r;
}

// data is a copy, since the task is spawned and runs on its own. A failed write ends it quietly;
// the reader's ReadFull shows the failure.
Task<void> WriteAll(net::ConnPtr c, std::vector<std::byte> data) {
  for (size_t off = 0; off < data.size(); off += 5000) {
    auto w = co_await c->Write(std::span(data).subspan(off, std::min<size_t>(5000, data.size() - off)));
    if (!w) co_return;
  }
}

struct EchoCase {
  std::string name;
  std::string crypt;
  bool nocomp;
  int smuxver;
  int drop_every;
  int streams;
  size_t bytes;
};

// Client and server of this package over loopback UDP, streams echoed in parallel.
TEST(KcptunCoreToCore, Echo) {
  // Both smux versions run with and without compression. The lossy rows drop every 7th and every
  // 5th datagram, so error correction and resending have to fill the gaps.
  const EchoCase cases[] = {
      {"aes", "aes", false, 1, 0, 3, 300000},
      {"none nocomp", "none", true, 1, 0, 2, 200000},
      {"null smux2", "null", false, 2, 0, 2, 200000},
      {"salsa20 smux2 nocomp", "salsa20", true, 2, 0, 1, 100000},
      {"aes lossy", "aes", true, 1, 7, 2, 300000},
      {"xtea lossy smux2", "xtea", false, 2, 5, 1, 150000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    task::RunSyncVoid([&tc]() -> Task<void> {
      Config cfg;
      cfg.Key = "test-key";
      cfg.Crypt = tc.crypt;
      cfg.NoComp = tc.nocomp;
      cfg.SmuxVer = tc.smuxver;
      cfg.Mode = "fast3";
      auto ex = co_await asio::this_coro::executor;
      auto running = co_await StartServer(cfg);
      NIMBRA_CO_ASSERT(running.spc);
      auto [spc, addr, served] = running;
      auto client = Client::New(cfg);
      NIMBRA_CO_ASSERT(client);
      const int drop = tc.drop_every;
      DialFunc dial = [addr, drop](task::Context) { return DialLoopback(addr, drop); };
      std::vector<net::ConnPtr> streams;
      std::vector<std::vector<std::byte>> data;
      for (int i = 0; i < tc.streams; ++i) {
        // Conn defaults to 1, so the streams of one case share a single session.
        auto st = co_await (*client)->OpenStream(task::Context::Background(), dial);
        NIMBRA_CO_ASSERT(st);
        streams.push_back(*st);
        data.push_back(Bytes(tc.bytes, uint32_t(i + 10), i % 2 == 0));
        // Writers run while the loop below reads: writing everything first could block once the
        // echoed bytes fill the buffers.
        task::Spawn(ex, WriteAll(*st, data.back()));
      }
      for (int i = 0; i < tc.streams; ++i) {
        std::vector<std::byte> got(tc.bytes);
        auto r = co_await net::ReadFull(*streams[size_t(i)], got);
        NIMBRA_CO_ASSERT(r);
        EXPECT_TRUE(got == data[size_t(i)]) << "stream " << i;
      }
      // Client::Close ends only the scavenger, so the sessions are closed here by hand. Streams
      // sharing a session close it more than once.
      for (auto& s : streams) {
        auto* st = dynamic_cast<mux::Stream*>(s.get());
        if (st) st->GetSession()->Close();
      }
      (*client)->Close();
      (void)spc->Close();
      co_await served.Wait();
    });
  }
}

}  // namespace
}  // namespace nimbra::kcptun

namespace nimbra::kcptun {
namespace {

Task<Result<Dialed>> CountedDial(net::AddrPort server, std::shared_ptr<std::vector<int>> log, int fail_at) {
  int n = int(log->size());
  // Logged before the refusal, so a failed dial is counted as well; n is the zero-based number of
  // this dial.
  log->push_back(n);
  if (n == fail_at) co_return Fail(Error(ErrClosed, "dial refused"));
  co_return co_await DialLoopback(server, 0);
}

// With three slots, sessions are made for slots 0, 1, 2 in turn and then
// reused; a failed dial leaves its slot empty and the next call tries the
// same slot again.
TEST(KcptunClient, RoundRobinAndRetryOfAFailedSlot) {
  task::RunSyncVoid([]() -> Task<void> {
    Config cfg;
    cfg.Key = "rr";
    cfg.Conn = 3;
    cfg.Mode = "fast3";
    auto running = co_await StartServer(cfg);
    NIMBRA_CO_ASSERT(running.spc);
    auto [spc, addr, served] = running;
    auto client = Client::New(cfg);
    NIMBRA_CO_ASSERT(client);
    auto log = std::make_shared<std::vector<int>>();
    DialFunc dial = [addr, log](task::Context) { return CountedDial(addr, log, 1); };
    std::vector<net::ConnPtr> streams;
    std::vector<mux::Session*> sessions;
    int failures = 0;
    // Call 0 fills slot 0, call 1 is refused, calls 2 and 3 fill slots 1 and 2, and calls 4 to 6
    // reuse slots 0, 1 and 2. That leaves six streams from seven calls.
    for (int i = 0; i < 7; ++i) {
      auto st = co_await (*client)->OpenStream(task::Context::Background(), dial);
      if (!st) {
        ++failures;
        continue;
      }
      streams.push_back(*st);
      sessions.push_back(dynamic_cast<mux::Stream*>(st->get())->GetSession().get());
    }
    EXPECT_EQ(failures, 1);
    // Dials: slot 0, slot 1 (refused), slot 1 again, slot 2; then no more.
    EXPECT_EQ(log->size(), 4u);
    NIMBRA_CO_ASSERT(sessions.size() == 6u);
    EXPECT_NE(sessions[0], sessions[1]);
    EXPECT_NE(sessions[1], sessions[2]);
    EXPECT_EQ(sessions[3], sessions[0]);
    EXPECT_EQ(sessions[4], sessions[1]);
    EXPECT_EQ(sessions[5], sessions[2]);
    // Every stream works.
    for (auto& s : streams) {
      NIMBRA_CO_ASSERT(co_await s->Write(net::AsBytes("ping")));
      auto got = co_await net::testing::ReadText(*s, 4);
      EXPECT_EQ(got, "ping");
    }
    // One close per session is enough here: the other three streams share them.
    for (auto* s : {sessions[0], sessions[1], sessions[2]}) s->Close();
    (*client)->Close();
    (void)spc->Close();
    co_await served.Wait();
  });
}

}  // namespace
}  // namespace nimbra::kcptun
