// Handshakes over a path that loses some of the first datagrams: our client
// and our server on real sockets, every datagram passing through the test,
// which delays it by a fixed one-way time and drops those a case names. Both
// ends read one injected clock that moves only from one event to the next
// (a delivery or a connection's timer), so when each probe leaves is exact.
#include <gtest/gtest.h>

#include <deque>

#include "common/net/test_util.h"
#include "component/tls/testing_certs.h"
#include "transport/quic/testing_initial.h"

namespace nimbra::quic::handshake_loss_test {
namespace {

using detail::ConnectionImpl;
using testing::ClientTls;
using testing::kHangGuard;
using testing::TestClock;
using testing::UntilHolds;

constexpr Duration kOneWay = std::chrono::milliseconds(30);

// What one datagram carried, as the path saw it.
struct Seen {
  TimePoint at;
  bool from_server;
  int index;  // 1-based, per direction
  std::vector<PacketType> kinds;
  bool dropped;
  size_t size;
  bool Has(PacketType t) const { return std::find(kinds.begin(), kinds.end(), t) != kinds.end(); }
};

std::vector<PacketType> KindsOf(ByteView d, size_t short_dcid) {
  std::vector<PacketType> out;
  while (!d.empty()) {
    auto h = ParseHeader(d, short_dcid);
    if (!h || h->packet_len == 0 || h->packet_len > d.size()) break;
    out.push_back(h->type);
    d = d.subspan(h->packet_len);
  }
  return out;
}

// The test PKI's leaf of a key type; with_root: its root sent along, which
// makes an RSA leaf's flight two datagrams.
std::shared_ptr<tls::ServerConfig> ServerTlsWith(const std::string& key_type, bool with_root) {
  const auto& pki = tls::testing::TestPki();
  std::string chain = peers::ReadFile(pki.Crt(key_type));
  if (with_root) chain += peers::ReadFile(pki.root_crt);
  auto pair = ca::ParseKeyPair(chain, peers::ReadFile(pki.Key(key_type)));
  auto cfg = std::make_shared<tls::ServerConfig>();
  tls::KeyPairPtr kp = pair ? *pair : nullptr;
  cfg->GetCertificate = [kp] { return kp; };
  cfg->NextProtos = {"test"};
  return cfg;
}

// Our client and server, each on a socket of its own, both sending to a
// third socket that stands for the path.
class Path {
 public:
  std::function<bool(const Seen&)> drop;
  std::string key_type = "ec";
  bool with_root = false;
  std::vector<Seen> seen;
  std::shared_ptr<ConnectionImpl> client, server;
  TestClock clock;

  Task<bool> Start() {
    cpc_ = co_await net::testing::UdpLoopback();
    spc_ = co_await net::testing::UdpLoopback();
    mid_ = co_await net::testing::UdpLoopback();
    caddr_ = cpc_->LocalAddr().ip;
    via_ = mid_->LocalAddr().ip;
    detail::Role role;
    role.client.tls = ClientTls({"test"});
    role.client.transport = clock.Transport();
    client = std::make_shared<ConnectionImpl>(cpc_, via_, std::move(role), false);
    start_ = clock.Now();
    co_return client->StartClient().has_value();
  }

  // Moves the clock from event to event until both ends completed the
  // handshake (true) or a step limit.
  Task<bool> Run() {
    for (int step = 0; step < 2000; ++step) {
      co_await Collect();
      if (Complete()) co_return true;
      TimePoint next = client->NextWake();
      if (server) next = std::min(next, server->NextWake());
      if (!wire_.empty()) next = std::min(next, wire_.front().at);
      if (next == TimePoint::max()) co_return false;
      if (next > clock.Now()) clock.MoveTo(next);
      TimePoint now = clock.Now();
      while (!wire_.empty() && wire_.front().at <= now) {
        InFlight f = std::move(wire_.front());
        wire_.pop_front();
        Deliver(f);
      }
      client->ClockMoved();
      if (server) server->ClockMoved();
      // Each end has handled this moment once it looks further ahead.
      bool settled = co_await UntilHolds([&] {
        return client->NextWake() > now && (!server || server->NextWake() > now);
      });
      if (!settled) co_return false;
    }
    co_return false;
  }

  bool Complete() const {
    return server && client->TlsState().HandshakeComplete && server->TlsState().HandshakeComplete &&
           client->HandshakeConfirmed();
  }

  // Every datagram, for a failure's message.
  std::string Trace() const {
    std::string out;
    for (const Seen& s : seen) {
      out += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(s.at - start_).count()) + " ms " +
             (s.from_server ? "server" : "client") + " #" + std::to_string(s.index) + (s.dropped ? " dropped" : "") + " " +
             std::to_string(s.size) + " bytes:";
      for (PacketType t : s.kinds)
        out += t == PacketType::kInitial ? " Initial" : t == PacketType::kHandshake ? " Handshake" : " other";
      out += "\n";
    }
    return out;
  }

  // The datagrams of one side in the order they left.
  std::vector<Seen> From(bool server_side) const {
    std::vector<Seen> out;
    for (const Seen& s : seen)
      if (s.from_server == server_side) out.push_back(s);
    return out;
  }

  Task<void> Stop() {
    for (auto& c : {client, server}) {
      if (!c) continue;
      (void)c->CloseWithError(0, "");
      for (int i = 0; i < 8 && !c->Terminated(); ++i) {
        clock.MoveTo(clock.Now() + std::chrono::hours(1));
        c->ClockMoved();
        co_await net::testing::Sleep(std::chrono::milliseconds(1));
      }
    }
    for (auto& pc : {cpc_, spc_, mid_}) (void)pc->Close();
  }

 private:
  struct InFlight {
    TimePoint at;
    bool to_server;
    Bytes d;
  };

  // Reads what both ends sent so far, recording and queueing each datagram.
  Task<void> Collect() {
    uint64_t want = client->BytesSent() + (server ? server->BytesSent() : 0);
    while (got_ < want) {
      (void)mid_->SetReadDeadline(net::Clock::now() + kHangGuard);
      Bytes d(65536);
      auto r = co_await mid_->ReadFrom(std::as_writable_bytes(std::span(d)));
      if (!r) co_return;
      got_ += r->n;
      d.resize(r->n);
      bool from_server = !(r->from == caddr_);
      Seen s{clock.Now(), from_server, ++count_[from_server], KindsOf(d, 8), false, d.size()};
      s.dropped = drop && drop(s);
      seen.push_back(s);
      if (!s.dropped) wire_.push_back({clock.Now() + kOneWay, !from_server, std::move(d)});
    }
  }

  void Deliver(InFlight& f) {
    if (!f.to_server) {
      client->OnDatagram(f.d.data(), f.d.size(), via_);
      return;
    }
    if (!server) {
      auto h = ParseHeader(f.d, 0);
      if (!h || h->type != PacketType::kInitial) return;
      ServerConfig sc;
      sc.tls = ServerTlsWith(key_type, with_root);
      sc.transport = clock.Transport();
      detail::Role role;
      role.server = true;
      role.srv = sc;
      server = std::make_shared<ConnectionImpl>(spc_, via_, std::move(role), false);
      if (!server->StartServer(h->dcid, h->dcid, h->scid, {}, std::nullopt)) {
        server.reset();
        return;
      }
    }
    server->OnDatagram(f.d.data(), f.d.size(), via_);
  }

  net::PacketConnPtr cpc_, spc_, mid_;
  net::AddrPort caddr_, via_;
  TimePoint start_{};
  std::deque<InFlight> wire_;
  uint64_t got_ = 0;
  int count_[2] = {0, 0};
};

// The probe timeout before any round trip was measured (RFC 9002 6.2.2).
Duration FirstPto() { return detail::kInitialRtt + 4 * (detail::kInitialRtt / 2); }

TEST(QuicHandshakeLoss, LostFirstDatagramsAreSentAgainWithTheirHandshakeData) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  const Duration rtt = 2 * kOneWay;
  struct Case {
    const char* name;
    bool two_datagrams;  // the server's flight: an EC leaf alone, or an RSA leaf and the root
    bool from_server;
    int index;  // the datagram of that side lost
    // The resent datagram of the lost data leaves by then (since the start).
    Duration resent_by;
  };
  // A server flight of one datagram lost: nothing reached the client, which
  // sends its hello again at its first probe timeout; the server answers
  // that with its Handshake data, not its Initial alone. A flight of two
  // whose first datagram is lost: the second's Handshake packet, which the
  // client cannot read yet, tells it at once, and its hello goes again
  // within the round trip. The second datagram lost: the client acknowledged
  // the server's Initial, which measured the round trip, and the server's
  // probe follows from that rather than from the first probe timeout. The
  // client's hello lost: its own probe timer sends it again.
  for (const Case& c : {
           Case{"one-datagram server flight lost", false, true, 1, FirstPto() + 2 * kOneWay + kOneWay},
           Case{"first of a two-datagram server flight lost", true, true, 1, 3 * kOneWay + kOneWay},
           Case{"second of a two-datagram server flight lost", true, true, 2, kOneWay + 4 * rtt},
           Case{"the client's hello lost", false, false, 1, FirstPto() + kOneWay},
       }) {
    SCOPED_TRACE(c.name);
    task::RunSyncVoid([&c]() -> Task<void> {
      Path path;
      path.key_type = c.two_datagrams ? "rsa" : "ec";
      path.with_root = c.two_datagrams;
      path.drop = [&c](const Seen& s) { return s.from_server == c.from_server && s.index == c.index; };
      NIMBRA_CO_ASSERT(co_await path.Start());
      TimePoint start = path.clock.Now();
      bool done = co_await path.Run();
      EXPECT_TRUE(done) << "the handshake completed\n" << path.Trace();
      auto side = path.From(c.from_server);
      NIMBRA_CO_ASSERT(side.size() > static_cast<size_t>(c.index));
      const Seen& lost = side[c.index - 1];
      EXPECT_TRUE(lost.dropped);
      // The first datagram of that side after the lost one that carries
      // what the lost one did: the resend.
      PacketType want = c.from_server ? PacketType::kHandshake : PacketType::kInitial;
      if (!lost.Has(want)) {
        ADD_FAILURE() << "the lost datagram carried no such packet\n" << path.Trace();
        co_return;
      }
      const Seen* resent = nullptr;
      for (const Seen& s : side)
        if (s.at > lost.at && s.Has(want)) {
          resent = &s;
          break;
        }
      if (!resent) {
        ADD_FAILURE() << "nothing resent\n" << path.Trace();
        co_return;
      }
      EXPECT_LE(resent->at - start, c.resent_by)
          << "resent after " << std::chrono::duration_cast<std::chrono::milliseconds>(resent->at - start).count()
          << " ms\n" << path.Trace();
      if (c.from_server && c.index == 1) {
        // The client never had the server's Initial: the resend brings it
        // with the Handshake data, in one datagram.
        EXPECT_TRUE(resent->Has(PacketType::kInitial));
      }
      co_await path.Stop();
    });
  }
}

}  // namespace
}  // namespace nimbra::quic::handshake_loss_test
