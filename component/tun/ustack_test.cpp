#include "component/tun/ustack.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "common/task/runtime.h"
#include "common/task/spawn.h"

namespace nimbra::tun {
namespace {

net::IP IP(const char* s) { return *net::ParseIP(s); }

// Two stacks joined by a link that delivers each packet later on a thread
// of its own (a stack must never be re-entered from its own output) and
// drops every `drop_every`-th packet that carries data.
// Random faults, the same for every run of a seed: a data packet is lost
// with probability loss_permille / 1000, and any packet is held back
// behind the next one with probability reorder_percent / 100.
// A path that narrows: after `narrow_after` data packets, a packet beyond
// `narrow_mtu` bytes is dropped and its sender told so by a packet-too-big,
// as a router before a smaller link would.
struct LinkFaults {
  int loss_permille = 0;
  int reorder_percent = 0;
  uint32_t seed = 1;
  int narrow_after = 0;
  uint32_t narrow_mtu = 0;
};

// The ICMP "fragmentation needed" (IPv4) or "packet too big" (IPv6) answer
// to `pkt` from its destination, quoting as much as RFC 792 / 4443 ask.
std::vector<uint8_t> TooBigFor(std::span<const uint8_t> pkt, uint32_t mtu) {
  ip::Packet p;
  std::vector<uint8_t> copy(pkt.begin(), pkt.end());
  EXPECT_TRUE(ip::Parse(copy, p));
  const bool v4 = p.version == 4;
  const size_t quote = v4 ? std::min<size_t>(pkt.size(), p.l4 + 8) : std::min<size_t>(pkt.size(), 1280 - 48);
  std::vector<uint8_t> out(40 + 8 + quote);
  const size_t ih = ip::BuildIPHeader(out, p.Dst(), p.Src(), v4 ? ip::kICMP : ip::kICMPv6, 8 + quote);
  out.resize(ih + 8 + quote);
  uint8_t* m = out.data() + ih;
  if (v4) {
    m[0] = 3, m[1] = 4;
    m[6] = static_cast<uint8_t>(mtu >> 8), m[7] = static_cast<uint8_t>(mtu);
  } else {
    m[0] = 2;
    for (int i = 0; i < 4; i++) m[4 + i] = static_cast<uint8_t>(mtu >> (24 - 8 * i));
  }
  std::copy(pkt.begin(), pkt.begin() + static_cast<long>(quote), m + 8);
  return out;
}

class Link {
 public:
  using Faults = LinkFaults;
  // With `flush`, each delivery is followed by a Flush queued behind the
  // packets already in flight, as a device reader flushes after a batch.
  explicit Link(int drop_every, bool flush = false, LinkFaults faults = LinkFaults())
      : drop_every_(drop_every), flush_(flush), faults_(faults), rng_(faults.seed), guard_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Link() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  // Carries what one stack sends to `peer`; `back` is that sender, which
  // a narrowing path answers.
  std::function<void(std::span<const uint8_t>)> To(std::shared_ptr<NetStack>* peer,
                                                  std::shared_ptr<NetStack>* back = nullptr) {
    return [this, peer, back](std::span<const uint8_t> pkt) {
      const size_t ih = (pkt[0] >> 4) == 4 ? 20 : 40;
      const size_t th = pkt.size() > ih + 12 ? static_cast<size_t>(pkt[ih + 12] >> 4) * 4 : 0;
      const bool data = pkt.size() > ih + th;
      if (th > 20 && HasSack(pkt.subspan(ih + 20, th - 20))) sack_packets++;
      if (drop_every_ > 0 && data && ++data_packets_ % drop_every_ == 0) return;
      if (faults_.narrow_mtu > 0 && back) {
        const bool narrowed = (data ? ++carried_ : carried_.load()) > faults_.narrow_after;
        if (narrowed && pkt.size() > faults_.narrow_mtu) {
          too_big++;
          Deliver(back, TooBigFor(pkt, faults_.narrow_mtu));
          return;
        }
      }
      std::unique_lock lk(mu_);
      if (data && static_cast<int>(rng_() % 1000) < faults_.loss_permille) {
        dropped++;
        return;
      }
      std::vector<uint8_t> copy(pkt.begin(), pkt.end());
      if (!held_[peer].empty()) {
        auto late = std::move(held_[peer]);
        held_[peer].clear();
        Deliver(peer, std::move(copy));
        Deliver(peer, std::move(late));
        return;
      }
      if (static_cast<int>(rng_() % 100) < faults_.reorder_percent) {
        held_[peer] = std::move(copy);
        // Released by the next packet, or once the link has delivered what
        // it had queued.
        asio::post(io_, [this, peer] {
          std::lock_guard lk(mu_);
          if (!held_[peer].empty()) Deliver(peer, std::move(held_[peer])), held_[peer].clear();
        });
        return;
      }
      Deliver(peer, std::move(copy));
    };
  }
  static bool HasSack(std::span<const uint8_t> opts) {
    for (size_t i = 0; i < opts.size();) {
      if (opts[i] == 0) break;
      if (opts[i] == 1) {
        i++;
        continue;
      }
      if (i + 1 >= opts.size() || opts[i + 1] < 2) break;
      if (opts[i] == 5) return true;
      i += opts[i + 1];
    }
    return false;
  }
  std::atomic<int> sack_packets{0}, dropped{0}, too_big{0};
  void Deliver(std::shared_ptr<NetStack>* peer, std::vector<uint8_t> copy) {
    asio::post(io_, [this, peer, copy = std::move(copy)]() mutable {
      if (!*peer) return;
      (*peer)->Input(copy);
      if (flush_) asio::post(io_, [peer] { (*peer)->Flush(); });
    });
  }

  // A link with GSO: it completes each partial checksum as a kernel would
  // and counts the super-packets (TCP beyond one MSS) it carried.
  std::function<void(const ip::Offload&, std::span<const uint8_t>)> Offloaded(std::shared_ptr<NetStack>* peer) {
    return [this, peer](const ip::Offload& off, std::span<const uint8_t> pkt) {
      std::vector<uint8_t> copy(pkt.begin(), pkt.end());
      EXPECT_TRUE(off.Partial());
      EXPECT_LE(copy.size(), gso_max);
      const size_t at = off.csum_start + off.csum_offset;
      ASSERT_LT(at + 1, copy.size());
      uint16_t c = static_cast<uint16_t>(~ip::Fold(ip::Sum(copy.data() + off.csum_start, copy.size() - off.csum_start)));
      copy[at] = static_cast<uint8_t>(c >> 8), copy[at + 1] = static_cast<uint8_t>(c);
      if (off.gso_type != ip::kGsoNone) {
        EXPECT_LT(off.gso_size, copy.size() - off.hdr_len);
        super_packets++;
      }
      Deliver(peer, std::move(copy));
    };
  }
  std::atomic<int> super_packets{0};
  uint32_t gso_max = 65535;

 private:
  int drop_every_;
  bool flush_;
  Faults faults_;
  std::mutex mu_;
  std::minstd_rand rng_;
  std::map<std::shared_ptr<NetStack>*, std::vector<uint8_t>> held_;
  std::atomic<int> data_packets_{0}, carried_{0};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

Task<void> Echo(net::ConnPtr c) {
  std::vector<std::byte> buf(16384);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    auto w = co_await c->Write(std::span(buf).first(*r));
    if (!w) break;
  }
  (void)c->CloseWrite();
}

Task<void> Client(NetStack* client, net::IP server, const std::vector<std::byte>* data, std::vector<std::byte>* got,
                  std::promise<void>* done) {
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(10));
  auto c = co_await client->Dial(ctx, net::AddrPort(server, 7));
  cancel();
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (c) {
    auto conn = *c;
    auto ex = co_await asio::this_coro::executor;
    task::Spawn(ex, [](net::ConnPtr conn, std::vector<std::byte> d) -> Task<void> {
      auto w = co_await conn->Write(d);
      EXPECT_TRUE(w);
      (void)conn->CloseWrite();
    }(conn, *data));
    std::vector<std::byte> buf(8192);
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (!r) {
        EXPECT_TRUE(r.error().Is(ErrEOF)) << r.error().Message();
        break;
      }
      got->insert(got->end(), buf.begin(), buf.begin() + static_cast<long>(*r));
    }
    (void)conn->Close();
  }
  done->set_value();
}

// A client stack dials a server stack that echoes; the bytes come back whole
// and in order, and both sides end cleanly.
// Returns the packets that carried SACK blocks.
int RoundTrip(int drop_every, size_t size, const char* client_ip, const char* server_ip, bool gso = false,
              bool defer_acks = false, LinkFaults faults = LinkFaults()) {
  // The stacks outlive the link: its thread may still be delivering to one
  // (or flushing it) when the test ends.
  std::shared_ptr<NetStack> client, server;
  Link link(drop_every, defer_acks, faults);
  NetStack::Options so;
  so.defer_acks = defer_acks;
  so.output = link.To(&client, &server);
  if (gso) {
    // A smaller bound than the device's, as gso-max-size may set.
    so.output_offload = link.Offloaded(&client);
    so.gso_max = link.gso_max = 32768;
  }
  so.mtu = 1500;
  std::atomic<int> accepted{0};
  so.accept = [&](net::ConnPtr c, net::AddrPort, net::AddrPort dst) {
    EXPECT_EQ(dst.port, 7);
    accepted++;
    auto ex = c->GetExecutor();
    task::Spawn(ex, Echo(std::move(c)), "echo");
  };
  server = NetStack::New(so);
  NetStack::Options co;
  co.output = link.To(&server, &client);
  co.addresses = {IP(client_ip)};
  co.defer_acks = defer_acks;
  client = NetStack::New(co);

  std::vector<std::byte> data(size);
  for (size_t i = 0; i < size; i++) data[i] = static_cast<std::byte>(i * 7 + i / 251);
  std::vector<std::byte> got;
  // On a worker: a connection may outlive a private io_context.
  std::promise<void> done;
  task::Spawn(task::Workers().Next(), Client(client.get(), IP(server_ip), &data, &got, &done), "client");
  done.get_future().wait();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  // Both ends went through FIN and are forgotten.
  for (int i = 0; i < 200 && (client->Connections() || server->Connections()); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(client->Connections(), 0u);
  EXPECT_EQ(server->Connections(), 0u);
  if (gso) {
    EXPECT_GT(link.super_packets.load(), 0);
  }
  if (faults.narrow_mtu > 0) {
    EXPECT_GT(link.too_big.load(), 0) << "the path never narrowed";
  }
  client->Close();
  server->Close();
  return link.sack_packets.load();
}

TEST(UserStack, EchoOverACleanLink) { RoundTrip(0, 300000, "10.7.0.1", "10.7.0.2"); }
TEST(UserStack, EchoOverALossyLinkRetransmits) { RoundTrip(7, 20000, "10.7.0.1", "10.7.0.2"); }
TEST(UserStack, EchoOverIPv6) { RoundTrip(0, 20000, "fd07::1", "fd07::2"); }
// Acknowledgements once per batch, on a clean and on a lossy link (where
// duplicate ACKs must still go out at once).
TEST(UserStack, EchoWithDeferredAcks) {
  RoundTrip(0, 1 << 20, "10.7.0.1", "10.7.0.2", true, true);
  RoundTrip(7, 20000, "10.7.0.1", "10.7.0.2", false, true);
}
// Super-packets out, taken whole on the other side, in both families.
TEST(UserStack, EchoWithSegmentationOffload) {
  RoundTrip(0, 1 << 20, "10.7.0.1", "10.7.0.2", true);
  RoundTrip(0, 300000, "fd07::1", "fd07::2", true);
}

// Random loss and reordering both ways: the bytes come back whole, and a
// hole is reported by SACK blocks.
TEST(UserStack, EchoOverFaultyLinks) {
  struct Case {
    const char* name;
    Link::Faults faults;
    bool gso;
  } cases[] = {
      {"1% loss", {10, 0, 1}, false},
      {"5% loss", {50, 0, 2}, false},
      {"reordering", {0, 10, 3}, false},
      {"2% loss and reordering", {20, 5, 4}, false},
      {"2% loss, super-packets", {20, 0, 5}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int sacks = RoundTrip(0, 1 << 20, "10.7.0.1", "10.7.0.2", c.gso, false, c.faults);
    EXPECT_GT(sacks, 0);
  }
}

// The path narrows in the middle of an echo: both ends learn it from the
// packet-too-big their oversized segments draw, cut what is in flight again
// and go on at the smaller size; every byte comes back in order.
TEST(UserStack, EchoOverAPathThatNarrows) {
  struct Case {
    const char *client, *server;
    uint32_t mtu;
  };
  for (const Case& c : {Case{"10.7.0.1", "10.7.0.2", 1000}, Case{"fd07::1", "fd07::2", 1280}}) {
    SCOPED_TRACE(c.client);
    LinkFaults narrow;
    narrow.narrow_after = 40;
    narrow.narrow_mtu = c.mtu;
    RoundTrip(0, 300000, c.client, c.server, false, false, narrow);
  }
}

TEST(UserStack, DialToAStackThatRefusesIsReset) {
  std::shared_ptr<NetStack> client, server;  // outlive the link (RoundTrip)
  Link link(0);
  NetStack::Options so;
  so.output = link.To(&client);
  server = NetStack::New(so);  // no accept: every SYN is refused
  NetStack::Options co;
  co.output = link.To(&server);
  co.addresses = {IP("10.7.0.1")};
  client = NetStack::New(co);
  task::RunSyncVoid([&]() -> Task<void> {
    auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(10));
    auto c = co_await client->Dial(ctx, net::AddrPort(IP("10.7.0.2"), 80));
    cancel();
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_TRUE(c.error().Is(ErrConnRefused)) << c.error().Message();
    }
  });
  client->Close();
  server->Close();
}

}  // namespace
}  // namespace nimbra::tun
