// The batched UDP path: datagrams keep their boundaries and bytes whether
// they leave segmented (UDP_SEGMENT) or by sendmmsg, from a plain socket or
// one under the layers a server listener is given, and connections carry
// data intact on either; a wrapped socket keeps its own writes, and a
// disguise is applied in place on the batched paths.
#include "transport/quic/io.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/net/packet/packet.h"
#include "common/net/tcp.h"
#include "common/net/wrapper.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "component/tls/testing_certs.h"
#include "transport/quic/conn.h"
#include "transport/quic/testing_peer.h"

namespace nimbra::quic {
namespace {

using detail::UdpBatch;

uint8_t ByteAt(size_t datagram, size_t i) { return static_cast<uint8_t>(datagram * 31 + i * 7); }

// The socket a listener serves: as it is, under the packet layers the
// protocol servers hand their listeners (which keep the descriptor), or
// under a wrapper that owns its datagrams (an obfuscation: no descriptor).
enum class Sock { kPlain, kLayered, kWrapped };

class OwnWrites final : public net::WrapperPacketConn {
 public:
  using WrapperPacketConn::WrapperPacketConn;
};

net::PacketConnPtr Served(net::PacketConnPtr udp, Sock s) {
  switch (s) {
    case Sock::kPlain: return udp;
    case Sock::kLayered: return packet::NewThreadSafePacketConn(std::move(udp));
    case Sock::kWrapped: return std::make_shared<OwnWrites>(std::move(udp));
  }
  return udp;
}

// Every sending path (waiting or not) from either socket a batch takes
// against every receiving one: the socket's own read, our reader with
// receive offload (UDP_GRO) and without.
TEST(QuicUdpBatch, DatagramsKeepBoundariesSegmentedOrNot) {
  // Runs of equal sizes end at a shorter datagram or a larger one.
  static constexpr size_t kSizes[] = {1200, 1200, 1200, 700, 1400, 1400, 100, 1452};
  enum Reader { kSocket, kReaderOffload, kReaderPlain };
  for (Sock sock : {Sock::kPlain, Sock::kLayered})
    for (bool offload : {true, false})
      for (bool wait : {true, false})
        for (Reader reader : {kSocket, kReaderOffload, kReaderPlain}) {
          SCOPED_TRACE(::testing::Message() << (sock == Sock::kLayered ? "layered " : "")
                                            << (offload ? "segmented" : "sendmmsg") << (wait ? "" : " now")
                                            << " reader " << reader);
          task::RunSyncVoid([sock, offload, wait, reader]() -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            auto tx = Served(co_await net::testing::UdpLoopback(), sock);
            auto rx = co_await net::testing::UdpLoopback();
            auto batch = UdpBatch::For(*tx, offload);
            NIMBRA_CO_ASSERT(batch);
            if (!offload) {
              EXPECT_FALSE(batch->Offloading());
            }
            std::unique_ptr<detail::UdpReader> r;
            if (reader != kSocket) {
              r = detail::UdpReader::For(*rx, ex, reader == kReaderOffload);
              NIMBRA_CO_ASSERT(r);
              if (reader == kReaderPlain) {
                EXPECT_FALSE(r->Offloading());
              }
            }
            size_t d = 0;
            for (size_t n : kSizes) {
              uint8_t* at = batch->Next();
              NIMBRA_CO_ASSERT(at);
              for (size_t i = 0; i < n; ++i) at[i] = ByteAt(d, i);
              batch->Commit(n);
              ++d;
            }
            if (wait) EXPECT_TRUE(co_await batch->Send(rx->LocalAddr().ip));
            else EXPECT_TRUE(batch->SendNow(rx->LocalAddr().ip));
            EXPECT_EQ(batch->Count(), 0u);
            // Segmented: {1200 x3, 700}, {1400 x2, 100}, {1452}; else one sendmmsg.
            EXPECT_EQ(batch->SendCalls(), batch->Offloading() ? 3u : 1u);
            std::vector<std::string> got;
            std::vector<net::AddrPort> from;
            if (r) {
              detail::UdpReader::Sink sink = [&](uint8_t* p, size_t n, const net::AddrPort& f, uint8_t) {
                got.emplace_back(reinterpret_cast<char*>(p), n);
                from.push_back(f);
              };
              while (got.size() < std::size(kSizes))
                if (!co_await r->ReadSome(sink)) break;
            } else {
              std::vector<std::byte> buf(2000);
              while (got.size() < std::size(kSizes)) {
                auto rr = co_await rx->ReadFrom(buf);
                NIMBRA_CO_ASSERT(rr);
                got.emplace_back(reinterpret_cast<char*>(buf.data()), rr->n);
                from.push_back(rr->from);
              }
            }
            NIMBRA_CO_ASSERT(got.size() == std::size(kSizes));
            for (size_t k = 0; k < got.size(); ++k) {
              EXPECT_EQ(got[k].size(), kSizes[k]) << "datagram " << k;
              EXPECT_TRUE(from[k] == tx->LocalAddr().ip);
              bool same = got[k].size() == kSizes[k];
              for (size_t i = 0; same && i < got[k].size(); ++i) same = static_cast<uint8_t>(got[k][i]) == ByteAt(k, i);
              EXPECT_TRUE(same) << "datagram " << k;
            }
            batch->Close();
            if (r) r->Close();
            (void)tx->Close();
            (void)rx->Close();
          });
        }
}

TEST(QuicUdpBatch, FullBatchRefusesMore) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto tx = co_await net::testing::UdpLoopback();
    auto batch = UdpBatch::For(*tx, false);
    NIMBRA_CO_ASSERT(batch);
    for (size_t i = 0; i < UdpBatch::kMaxDatagrams; ++i) {
      NIMBRA_CO_ASSERT(batch->Next());
      batch->Commit(UdpBatch::kSlot);
    }
    EXPECT_EQ(batch->Next(), nullptr);
    (void)tx->Close();
  });
}

Task<void> EchoAll(ConnectionPtr c) {
  auto s = co_await c->AcceptStream();
  if (!s) co_return;
  std::vector<std::byte> buf(65536);
  while (true) {
    auto r = co_await (*s)->Read(buf);
    if (!r) break;
    if (!co_await (*s)->Write(std::span(buf.data(), *r))) break;
  }
  (void)(*s)->CloseWrite();
}

// A 4 MiB echo on both sending paths: both ends batch (an accepted
// connection too when its listener's socket is layered), the offload path
// is the one in use when asked for (where the kernel has it) and the
// process switch does not turn segmentation off; a listener over a wrapped
// socket echoes through the wrapper's own writes.
TEST(QuicUdpBatch, ConnectionsCarryDataOnEitherPath) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  struct Case {
    const char* name;
    bool offload, switched_off;
    Sock server;
  } cases[] = {{"offload", true, false, Sock::kPlain},
               {"sendmmsg", false, false, Sock::kPlain},
               {"offload switched off", true, true, Sock::kPlain},
               {"offload, layered listener socket", true, false, Sock::kLayered},
               {"wrapped listener socket", true, false, Sock::kWrapped}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    bool offload = k.offload;
    SetSwitches({.disable_gso = k.switched_off, .disable_ecn = false});
    task::RunSyncVoid([offload, sending_offload = k.offload && !k.switched_off, sock = k.server]() -> Task<void> {
      auto udp = co_await net::testing::UdpLoopback();
      auto addr = udp->LocalAddr().ip;
      auto spc = Served(std::move(udp), sock);
      ServerConfig sc;
      sc.tls = testing::ServerTls({"test"});
      sc.transport.udp_offload = offload;
      auto l = Listen(spc, sc);
      NIMBRA_CO_ASSERT(l);
      auto cpc = co_await net::testing::UdpLoopback();
      ClientConfig cc;
      cc.tls = testing::ClientTls({"test"});
      cc.transport.udp_offload = offload;
      auto c = co_await Dial(task::Context::Background(), cpc, addr, cc);
      NIMBRA_CO_ASSERT(c);
      auto srv = co_await (*l)->Accept();
      NIMBRA_CO_ASSERT(srv);
      task::Spawn(co_await asio::this_coro::executor, EchoAll(*srv), "echo");
      auto s = co_await (*c)->OpenStream();
      NIMBRA_CO_ASSERT(s);
      std::string data(4 << 20, '\0');
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(ByteAt(i >> 12, i));
      auto writer = [](StreamPtr s, const std::string* d) -> Task<void> {
        EXPECT_TRUE(co_await s->Write(net::AsBytes(*d)));
        (void)s->CloseWrite();
      };
      task::Spawn(co_await asio::this_coro::executor, writer(*s, &data), "writer");
      std::string back;
      std::vector<std::byte> buf(65536);
      while (true) {
        auto r = co_await (*s)->Read(buf);
        if (!r) break;
        back.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
      EXPECT_EQ(back.size(), data.size());
      EXPECT_TRUE(back == data);
      for (auto* conn : {c->get(), srv->get()}) {
        auto* impl = dynamic_cast<detail::ConnectionImpl*>(conn);
        NIMBRA_CO_ASSERT(impl);
        if (conn == srv->get() && sock == Sock::kWrapped) {
          EXPECT_EQ(impl->BatchSendCalls(), 0u);
          continue;
        }
        EXPECT_GT(impl->BatchSendCalls(), 0u);
        if (!sending_offload) {
          EXPECT_FALSE(impl->BatchOffloading());
        }
      }
      auto* client = dynamic_cast<detail::ConnectionImpl*>(c->get());
      if (!offload) {
        EXPECT_FALSE(client->ReaderOffloading());
      }
      (void)(*c)->CloseWithError(0, "");
      (void)(*l)->Close();
      (void)co_await (*c)->Done();
    });
    SetSwitches({});
  }
}

// A disguise for the tests: two marker bytes in front, the datagram XORed
// with one byte. Its own reads and writes (what QUIC uses off the batched
// paths, such as a close) do the same.
class Marked final : public net::WrapperPacketConn, public DatagramDisguise {
 public:
  using WrapperPacketConn::WrapperPacketConn;
  static constexpr uint8_t kMark = 'Z', kXor = 0x5a;
  net::PacketConn& Carrier() const override { return *pc_; }
  size_t Overhead() const override { return 2; }
  void Cover(uint8_t* at, size_t len) const override {
    at[0] = at[1] = kMark;
    for (size_t i = 0; i < len; ++i) at[2 + i] ^= kXor;
  }
  size_t Uncover(uint8_t* at, size_t len) const override {
    if (len <= 2 || at[0] != kMark || at[1] != kMark) return 0;
    for (size_t i = 2; i < len; ++i) at[i] ^= kXor;
    return len - 2;
  }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override {
    std::vector<uint8_t> d(buf.size() + 2);
    for (;;) {
      auto r = co_await pc_->ReadFrom(std::as_writable_bytes(std::span(d)));
      if (!r) co_return r;
      size_t n = Uncover(d.data(), r->n);
      if (!n) continue;
      std::memcpy(buf.data(), d.data() + 2, n);
      co_return net::ReadFromResult{n, r->from};
    }
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override {
    std::vector<uint8_t> d(buf.size() + 2);
    std::memcpy(d.data() + 2, buf.data(), buf.size());
    Cover(d.data(), buf.size());
    auto w = co_await pc_->WriteTo(std::as_bytes(std::span(d)), to);
    if (!w) co_return w;
    co_return buf.size();
  }
};

// A disguise over a kernel socket is batched through the socket: each
// datagram leaves covered in place (segmented runs too, a full-sized one
// included), the reader hands on only what uncovers, and connections over
// disguised sockets on both ends carry data intact on the batched paths.
TEST(QuicUdpBatch, DisguiseIsAppliedInPlace) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  static constexpr size_t kSizes[] = {1200, 1200, 700, UdpBatch::kSlot, 100};
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "offload" : "no offload");
    task::RunSyncVoid([offload]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto tx = std::make_shared<Marked>(co_await net::testing::UdpLoopback());
      auto raw = co_await net::testing::UdpLoopback();
      auto batch = UdpBatch::For(*tx, offload);
      NIMBRA_CO_ASSERT(batch);
      for (size_t d = 0; d < std::size(kSizes); ++d) {
        uint8_t* at = batch->Next();
        NIMBRA_CO_ASSERT(at);
        for (size_t i = 0; i < kSizes[d]; ++i) at[i] = ByteAt(d, i);
        batch->Commit(kSizes[d]);
      }
      EXPECT_TRUE(co_await batch->Send(raw->LocalAddr().ip));
      std::vector<std::byte> buf(2000);
      for (size_t d = 0; d < std::size(kSizes); ++d) {
        auto r = co_await raw->ReadFrom(buf);
        NIMBRA_CO_ASSERT(r);
        EXPECT_EQ(r->n, kSizes[d] + 2) << "datagram " << d;
        const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
        bool covered = r->n == kSizes[d] + 2 && p[0] == Marked::kMark && p[1] == Marked::kMark;
        for (size_t i = 0; covered && i < kSizes[d]; ++i) covered = p[2 + i] == (ByteAt(d, i) ^ Marked::kXor);
        EXPECT_TRUE(covered) << "datagram " << d;
      }
      // The way in: what does not uncover is dropped, the rest arrives bare.
      auto rx = std::make_shared<Marked>(co_await net::testing::UdpLoopback());
      auto reader = detail::UdpReader::For(*rx, ex, offload);
      NIMBRA_CO_ASSERT(reader);
      const std::string in[] = {"ZZ" + std::string(5, static_cast<char>('a' ^ Marked::kXor)), "Z", "QQunmarked",
                                "ZZ" + std::string(3, static_cast<char>('b' ^ Marked::kXor))};
      for (const auto& d : in) NIMBRA_CO_ASSERT(co_await raw->WriteTo(net::AsBytes(d), rx->LocalAddr().ip));
      std::vector<std::string> got;
      detail::UdpReader::Sink sink = [&](uint8_t* p, size_t n, const net::AddrPort&, uint8_t) {
        got.emplace_back(reinterpret_cast<char*>(p), n);
      };
      while (got.size() < 2)
        if (!co_await reader->ReadSome(sink)) break;
      EXPECT_EQ(got, (std::vector<std::string>{"aaaaa", "bbb"}));
      batch->Close();
      reader->Close();
      for (auto* pc : {static_cast<net::PacketConn*>(tx.get()), raw.get(), static_cast<net::PacketConn*>(rx.get())})
        (void)pc->Close();

      // Both ends disguised: a 1 MiB echo, every connection batching.
      auto spc = std::make_shared<Marked>(co_await net::testing::UdpLoopback());
      ServerConfig sc;
      sc.tls = testing::ServerTls({"test"});
      sc.transport.udp_offload = offload;
      auto l = Listen(spc, sc);
      NIMBRA_CO_ASSERT(l);
      auto cpc = std::make_shared<Marked>(co_await net::testing::UdpLoopback());
      ClientConfig cc;
      cc.tls = testing::ClientTls({"test"});
      cc.transport.udp_offload = offload;
      auto c = co_await Dial(task::Context::Background(), cpc, spc->LocalAddr().ip, cc);
      NIMBRA_CO_ASSERT(c);
      auto srv = co_await (*l)->Accept();
      NIMBRA_CO_ASSERT(srv);
      task::Spawn(ex, EchoAll(*srv), "echo");
      auto s = co_await (*c)->OpenStream();
      NIMBRA_CO_ASSERT(s);
      std::string data(1 << 20, '\0');
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(ByteAt(i >> 12, i));
      auto writer = [](StreamPtr s, const std::string* d) -> Task<void> {
        EXPECT_TRUE(co_await s->Write(net::AsBytes(*d)));
        (void)s->CloseWrite();
      };
      task::Spawn(ex, writer(*s, &data), "writer");
      std::string back;
      while (true) {
        auto r = co_await (*s)->Read(buf);
        if (!r) break;
        back.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
      EXPECT_TRUE(back == data) << back.size() << " of " << data.size() << " bytes back";
      for (auto* conn : {c->get(), srv->get()}) {
        auto* impl = dynamic_cast<detail::ConnectionImpl*>(conn);
        NIMBRA_CO_ASSERT(impl);
        EXPECT_GT(impl->BatchSendCalls(), 0u);
      }
      (void)(*c)->CloseWithError(0, "");
      (void)(*l)->Close();
      (void)co_await (*c)->Done();
    });
  }
}

}  // namespace
}  // namespace nimbra::quic
