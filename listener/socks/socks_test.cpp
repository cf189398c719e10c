#include "listener/socks/socks.h"

#include <gtest/gtest.h>

#include "common/socks5/testing/loopback.h"
#include "listener/inbound/access.h"
#include "listener/socks/testing.h"

namespace nimbra::socks::socks_test {
namespace {

using namespace testing;
using socks5::testing::Hex;
using socks5::testing::ToHex;

inbound::PrefixList Prefixes(std::initializer_list<const char*> texts) {
  inbound::PrefixList out;
  for (const char* t : texts) out.push_back(*cidr::ParsePrefix(t));
  return out;
}

class SocksPort : public ::testing::Test {
 protected:
  void SetUp() override {
    inbound::SetAllowedIPs(Prefixes({"0.0.0.0/0", "::/0"}));
    // The UDP port takes the number the system gave the TCP one, which a
    // UDP socket (an association's relay among them) may already hold.
    for (int i = 0; i < 20 && !udp_; ++i) {
      auto l = New("127.0.0.1:0", tunnel_);
      ASSERT_TRUE(l.has_value());
      auto u = NewUDP("127.0.0.1:" + std::to_string(PortOf((*l)->Address())), tunnel_);
      if (!u) {
        (void)(*l)->Close();
        continue;
      }
      tcp_ = *l;
      port_ = PortOf(tcp_->Address());
      udp_ = *u;
    }
    ASSERT_TRUE(udp_);
  }
  void TearDown() override {
    DefaultAuthStore()->SetAuthenticator(nullptr);
    inbound::SetAllowedIPs(Prefixes({"0.0.0.0/0", "::/0"}));
    if (tcp_) (void)tcp_->Close();
    if (udp_) (void)udp_->Close();
  }
  std::string Proxy(std::string_view scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_); }
  std::string OriginURL(std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(origin_.Port()) + "/hello";
  }

  DirectTunnel tunnel_;
  Origin origin_;
  ListenerPtr tcp_;
  UDPListenerPtr udp_;
  uint16_t port_ = 0;
};

TEST_F(SocksPort, Socks5AndSocks5hThroughCurl) {
  auto r = Curl("-x " + Proxy("socks5") + " " + OriginURL());
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("GET /hello HTTP/1.1"), std::string::npos);
  r = Curl("-x " + Proxy("socks5h") + " " + OriginURL("localhost"));
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("GET /hello"), std::string::npos);
  auto seen = tunnel_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Type, constant::Type::SOCKS5);
  EXPECT_EQ(seen[0].InName, "DEFAULT-SOCKS");
  EXPECT_EQ(constant::IPString(seen[0].SrcIP), "127.0.0.1");
  EXPECT_EQ(seen[1].Host, "localhost");
}

TEST_F(SocksPort, UserPasswordAuthentication) {
  DefaultAuthStore()->SetAuthenticator(auth::NewAuthenticator({{"alice", "secret"}}));
  auto ok = Curl("-x socks5://alice:secret@127.0.0.1:" + std::to_string(port_) + " " + OriginURL());
  EXPECT_EQ(ok.code, 0);
  auto bad = Curl("-x socks5://alice:wrong@127.0.0.1:" + std::to_string(port_) + " " + OriginURL());
  EXPECT_EQ(bad.code, 97);
  auto seen = tunnel_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].InUser, "alice");
  // The skip-auth prefixes let a listed client in without credentials.
  inbound::SetSkipAuthPrefixes(Prefixes({"127.0.0.0/8"}));
  auto skipped = Curl("-x " + Proxy("socks5") + " " + OriginURL());
  inbound::SetSkipAuthPrefixes({});
  EXPECT_EQ(skipped.code, 0);
}

TEST_F(SocksPort, Socks4AndSocks4aRawBytes) {
  const std::string get = "GET /four HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string port_be{static_cast<char>(origin_.Port() >> 8), static_cast<char>(origin_.Port() & 0xff)};
  struct Case {
    std::string request;
  };
  Case cases[] = {
      {Hex("04 01") + port_be + Hex("7f 00 00 01") + "bob" + std::string(1, '\0')},
      {Hex("04 01") + port_be + Hex("00 00 00 01") + std::string(1, '\0') + "localhost" + std::string(1, '\0')},
  };
  for (auto& c : cases) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    Send(fd, c.request);
    auto reply = Recv(fd, 8);
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(reply[1], 0x5a);
    Send(fd, get);
    EXPECT_NE(RecvUntil(fd, "\r\n\r\n").find("200 OK"), std::string::npos);
    ::close(fd);
  }
  auto seen = tunnel_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Type, constant::Type::SOCKS4);
  EXPECT_EQ(seen[0].InUser, "bob");
  EXPECT_EQ(seen[1].Host, "localhost");
}

TEST_F(SocksPort, MalformedInputClosesOnlyItsConnection) {
  int idle = Connect(port_);  // a half-done handshake that stays open meanwhile
  Send(idle, Hex("05"));
  const std::string bad[] = {"GET / HTTP/1.1\r\n\r\n", Hex("05 01 00 05 09 00 01 7f 00 00 01 00 50"),
                             Hex("04 01 00 50 00 00 00 01") + std::string(1, '\0') + std::string(300, 'a')};
  for (auto& b : bad) {
    int fd = Connect(port_);
    Send(fd, b);
    (void)Recv(fd, 64);  // whatever refusal there is, then the end
    EXPECT_TRUE(Closed(fd));
    ::close(fd);
  }
  int trunc = Connect(port_);
  Send(trunc, Hex("05 02 00"));
  ::close(trunc);
  auto r = Curl("-x " + Proxy("socks5") + " " + OriginURL());
  EXPECT_EQ(r.code, 0);
  Send(idle, Hex("01 00"));
  EXPECT_EQ(ToHex(Recv(idle, 2)), "05 00");
  ::close(idle);
}

TEST_F(SocksPort, LanCheckAppliesWithoutUsers) {
  inbound::SetAllowedIPs(Prefixes({"10.0.0.0/8"}));
  int fd = Connect(port_);
  Send(fd, Hex("05 01 00"));
  EXPECT_TRUE(Closed(fd));
  ::close(fd);
  EXPECT_TRUE(tunnel_.Seen().empty());
}

// A socket of `type` on `ip` (any port) whose reads give up after `timeout`.
int SocketOn(int type, const char* ip, timeval timeout) {
  int fd = ::socket(AF_INET, type, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}
int UdpSocket(const char* ip) { return SocketOn(SOCK_DGRAM, ip, {0, 300000}); }
std::string Exchange(int fd, uint16_t port, const std::string& d) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[2048];
  auto n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST_F(SocksPort, UdpServesOnlyLiveAssociations) {
  const std::string datagram = Hex("00 00 00 01 0a 00 00 01 00 35") + "ping";
  const std::string expected = Hex("00 00 00 01 0a 00 00 01 00 35") + "ping";
  int client = UdpSocket("127.0.0.1");
  int stranger = UdpSocket("127.0.0.2");
  // Before any association the relay is closed to everyone.
  EXPECT_EQ(Exchange(client, port_, datagram), "");

  int ctl = Connect(port_);
  Send(ctl, Hex("05 01 00"));
  EXPECT_EQ(ToHex(Recv(ctl, 2)), "05 00");
  Send(ctl, Hex("05 03 00 01 00 00 00 00 00 00"));
  auto reply = Recv(ctl, 10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(ToHex(reply.substr(0, 8)), "05 00 00 01 7f 00 00 01");
  const uint16_t relay = static_cast<uint16_t>((uint8_t)reply[8] << 8 | (uint8_t)reply[9]);
  EXPECT_NE(relay, port_);  // a socket of the association's own

  // The reply's relay, and the shared port for clients that ignore it.
  for (uint16_t to : {relay, port_}) {
    SCOPED_TRACE(to == relay ? "the reply's relay" : "the shared port");
    EXPECT_EQ(ToHex(Exchange(client, to, datagram)), ToHex(expected));
    EXPECT_EQ(Exchange(stranger, to, datagram), "");
    EXPECT_EQ(Exchange(client, to, Hex("00 00 01 01 0a 00 00 01 00 35") + "frag"), "");
  }

  ::close(ctl);
  // The association ends with its control connection (bounded wait).
  for (uint16_t to : {relay, port_}) {
    bool ended = false;
    for (int i = 0; i < 20 && !ended; ++i) ended = Exchange(client, to, datagram).empty();
    EXPECT_TRUE(ended);
  }

  size_t from_stranger = 0;
  for (auto& m : tunnel_.Seen())
    if (constant::IPString(m.SrcIP) == "127.0.0.2") ++from_stranger;
  EXPECT_EQ(from_stranger, 0u);
  ::close(client);
  ::close(stranger);
}

int UdpSocketOn(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 300000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
uint16_t LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Who makes a request: its TCP source and its credentials (no user: no
// authentication).
struct From {
  const char* ip = "127.0.0.1";
  std::string user{};
  std::string password{};
};

// Which association the flows of each datagram belong to, and which flows
// end when an association's control connection closes.
class Associations : public SocksPort {
 protected:
  // A UDP ASSOCIATE naming `declared` as the client's port (0: none).
  // The datagrams below go to the shared port; `relay` receives the port of
  // the association's own relay. -1: the credentials were refused.
  int Associate(uint16_t declared = 0, uint16_t* relay = nullptr, const From& from = {}) {
    int ctl = ConnectFrom(from.ip);
    if (from.user.empty()) {
      Send(ctl, Hex("05 01 00"));
      EXPECT_EQ(ToHex(Recv(ctl, 2)), "05 00");
    } else {
      Send(ctl, Hex("05 01 02"));
      EXPECT_EQ(ToHex(Recv(ctl, 2)), "05 02");
      Send(ctl, Hex("01") + static_cast<char>(from.user.size()) + from.user +
                    static_cast<char>(from.password.size()) + from.password);
      if (ToHex(Recv(ctl, 2)) != "01 00") {
        ::close(ctl);
        return -1;
      }
    }
    std::string req = Hex("05 03 00 01 7f 00 00 01");
    req.push_back(static_cast<char>(declared >> 8));
    req.push_back(static_cast<char>(declared & 0xff));
    Send(ctl, req);
    auto reply = Recv(ctl, 10);
    EXPECT_EQ(reply.size(), 10u);
    if (relay && reply.size() == 10) *relay = static_cast<uint16_t>((uint8_t)reply[8] << 8 | (uint8_t)reply[9]);
    return ctl;
  }
  // Closes the control connection and waits until the association has
  // ended: its relay, closed last, refuses datagrams (bounded wait).
  static void End(int ctl, uint16_t relay) {
    ::close(ctl);
    int fd = UdpSocketOn(0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(relay);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    bool refused = false;
    for (int i = 0; i < 30 && !refused; ++i) {
      char c = 0;
      (void)::send(fd, &c, 1, 0);
      refused = ::recv(fd, &c, 1, 0) < 0 && errno == ECONNREFUSED;
    }
    ::close(fd);
    EXPECT_TRUE(refused);
  }
  // One echoed datagram from fd; the association it was handed over with.
  uint64_t Echo(int fd) {
    const std::string datagram = Hex("00 00 00 01 0a 00 00 01 00 35") + "ping";
    EXPECT_EQ(ToHex(Exchange(fd, port_, datagram)), ToHex(datagram));
    auto seen = tunnel_.Associations();
    return seen.empty() ? 0 : seen.back();
  }
  static std::string Key(uint64_t a) { return constant::AssociationFlowKey(a); }
  int ConnectFrom(const char* ip) const {
    int fd = SocketOn(SOCK_STREAM, ip, {5, 0});
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }
  bool Ended(uint64_t a) {
    auto ended = tunnel_.Nat().Ended();
    return std::find(ended.begin(), ended.end(), Key(a)) != ended.end();
  }
};

TEST_F(Associations, AClientPortUsedAgainStartsANewFlow) {
  int a_ctl = Associate();
  int a_udp = UdpSocketOn(0);
  uint16_t port = LocalPort(a_udp);
  uint64_t a = Echo(a_udp);
  EXPECT_NE(a, 0u);
  EXPECT_EQ(Echo(a_udp), a);  // the same flow for the association's life
  ::close(a_ctl);
  auto ended = tunnel_.Nat().WaitFor(Key(a));
  EXPECT_EQ(ended, std::vector<std::string>{Key(a)});
  ::close(a_udp);

  // Another program gets the same client port.
  int b_ctl = Associate();
  int b_udp = UdpSocketOn(port);
  ASSERT_GE(b_udp, 0);
  uint64_t b = Echo(b_udp);
  EXPECT_NE(b, 0u);
  EXPECT_NE(b, a);
  EXPECT_FALSE(Ended(b));
  ::close(b_ctl);
  tunnel_.Nat().WaitFor(Key(b));
  ::close(b_udp);
}

TEST_F(Associations, EachAssociationEndsOnlyItsOwnFlows) {
  struct Case {
    const char* name;
    bool declare;  // the request names the client port
  };
  for (const Case& c : {Case{"ports not named", false}, Case{"ports named", true}}) {
    SCOPED_TRACE(c.name);
    int u1 = UdpSocketOn(0), u2 = UdpSocketOn(0);
    // Opened one after the other, each sending after its own request: the
    // usual order of programs that share the port.
    int c1 = Associate(c.declare ? LocalPort(u1) : 0);
    uint64_t f1 = Echo(u1);
    int c2 = Associate(c.declare ? LocalPort(u2) : 0);
    uint64_t f2 = Echo(u2);
    EXPECT_NE(f1, f2);
    ::close(c1);
    tunnel_.Nat().WaitFor(Key(f1));
    EXPECT_FALSE(Ended(f2));
    EXPECT_EQ(Echo(u2), f2);  // the other association keeps its flow
    // The first client's port is no longer served by an association of its own.
    ::close(c2);
    tunnel_.Nat().WaitFor(Key(f2));
    ::close(u1);
    ::close(u2);
  }

}

// A program that opened its association but has not sent yet (P) is as
// likely the sender of a new client port as the one that opened after it
// (N): unless N named the port, the port belongs to whichever of the two is
// left, and its flow ends with the last of them, never with the other one's
// end, while it is still in use.
TEST_F(Associations, AFlowOfUnclearOwnerEndsWithItsLastCandidate) {
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "N names its port" : "N names no port");
    int pu = UdpSocketOn(0), nu = UdpSocketOn(0);
    uint16_t p_relay = 0;
    int p = Associate(0, &p_relay);
    int n = Associate(named ? LocalPort(nu) : 0);
    uint64_t f = Echo(nu);
    uint64_t fp = Echo(pu);  // now P has sent too
    EXPECT_NE(f, fp);
    End(p, p_relay);
    EXPECT_EQ(Ended(fp), named);  // P's own port ends with P
    EXPECT_FALSE(Ended(f));
    EXPECT_EQ(Echo(nu), f);  // N's flow lives on
    ::close(n);
    auto ended = tunnel_.Nat().WaitFor(Key(f));
    if (!named) {
      // Both ports were P's or N's: they end with N, oldest first.
      ended = tunnel_.Nat().WaitFor(Key(fp));
      auto at = [&](uint64_t a) { return std::find(ended.begin(), ended.end(), Key(a)) - ended.begin(); };
      EXPECT_LT(at(f), at(fp));
    }
    ::close(pu);
    ::close(nu);
  }
}

// A client port whose program left while its association (A) stays open
// is bound again by a new program, whose request (C) names it: from C's
// request on the port is C's. A's claim on it ends, and its flow with it, so
// no datagram of the new program travels on A's flow; A itself serves on
// from another port, as its own again.
TEST_F(Associations, ANamedPortIsTakenFromTheAssociationThatHeldIt) {
  struct Case {
    const char* name;
    bool a_named;        // A named the port in its request too
    bool another_first;  // an association opened before A that has not sent shares A's claim
  };
  for (const Case& c : {Case{"A named no port", false, false}, Case{"A named the port", true, false},
                        Case{"the port's owner unclear", false, true}}) {
    SCOPED_TRACE(c.name);
    uint16_t p_relay = 0, a_relay = 0, c_relay = 0;
    int p = c.another_first ? Associate(0, &p_relay) : -1;
    int au = UdpSocketOn(0);
    const uint16_t q = LocalPort(au);
    int a = Associate(c.a_named ? q : 0, &a_relay);
    uint64_t fa = Echo(au);
    ::close(au);

    int cu = UdpSocketOn(q);
    ASSERT_GE(cu, 0);
    int cc = Associate(q, &c_relay);
    // Ended before the reply went out.
    EXPECT_TRUE(Ended(fa));
    uint64_t fc = Echo(cu);
    EXPECT_NE(fc, fa);
    EXPECT_EQ(Echo(cu), fc);

    // A's next port is A's alone, unless A's claim was shared: then it is
    // as unclear as before.
    int ru = UdpSocketOn(0);
    uint64_t fr = Echo(ru);
    EXPECT_NE(fr, fc);
    End(a, a_relay);
    EXPECT_EQ(Ended(fr), !c.another_first);
    EXPECT_FALSE(Ended(fc));
    EXPECT_EQ(Echo(cu), fc);
    End(cc, c_relay);
    EXPECT_TRUE(Ended(fc));
    if (p >= 0) End(p, p_relay);
    ::close(cu);
    ::close(ru);
  }
}

// The new program's user is the port's from its request on; a request that
// does not authenticate, or that comes from another client IP, takes no
// port.
TEST_F(Associations, ANamedPortServesItsNewUser) {
  DefaultAuthStore()->SetAuthenticator(auth::NewAuthenticator({{"alice", "pa"}, {"bob", "pb"}}));
  auto user = [&] {
    auto seen = tunnel_.Seen();
    return seen.empty() ? std::string() : seen.back().InUser;
  };
  uint16_t a_relay = 0, other_relay = 0, c_relay = 0;
  int au = UdpSocketOn(0);
  const uint16_t q = LocalPort(au);
  int a = Associate(0, &a_relay, {.user = "alice", .password = "pa"});
  uint64_t fa = Echo(au);
  EXPECT_EQ(user(), "alice");
  ::close(au);

  EXPECT_EQ(Associate(q, nullptr, {.user = "bob", .password = "pa"}), -1);
  EXPECT_EQ(Associate(q, nullptr, {.user = "bob"}), -1);
  int other = Associate(q, &other_relay, {.ip = "127.0.0.2", .user = "bob", .password = "pb"});
  EXPECT_FALSE(Ended(fa));
  int cu = UdpSocketOn(q);
  ASSERT_GE(cu, 0);
  EXPECT_EQ(Echo(cu), fa);  // still A's

  int cc = Associate(q, &c_relay, {.user = "bob", .password = "pb"});
  EXPECT_TRUE(Ended(fa));
  uint64_t fc = Echo(cu);
  EXPECT_NE(fc, fa);
  EXPECT_EQ(user(), "bob");

  End(other, other_relay);
  End(cc, c_relay);
  End(a, a_relay);
  ::close(cu);
}

// Datagrams of an association carry the user it authenticated, whether
// they come to its relay or to the shared port.
TEST_F(Associations, DatagramsCarryTheirAssociationsUser) {
  DefaultAuthStore()->SetAuthenticator(auth::NewAuthenticator({{"bob", "pw"}}));
  int ctl = Connect(port_);
  Send(ctl, Hex("05 01 02"));
  EXPECT_EQ(ToHex(Recv(ctl, 2)), "05 02");
  Send(ctl, Hex("01 03") + "bob" + Hex("02") + "pw");
  EXPECT_EQ(ToHex(Recv(ctl, 2)), "01 00");
  Send(ctl, Hex("05 03 00 01 00 00 00 00 00 00"));
  auto reply = Recv(ctl, 10);
  ASSERT_EQ(reply.size(), 10u);
  const uint16_t relay = static_cast<uint16_t>((uint8_t)reply[8] << 8 | (uint8_t)reply[9]);
  int u = UdpSocketOn(0);
  const std::string datagram = Hex("00 00 00 01 0a 00 00 01 00 35") + "ping";
  for (uint16_t to : {relay, port_}) {
    SCOPED_TRACE(to == relay ? "the reply's relay" : "the shared port");
    EXPECT_EQ(ToHex(Exchange(u, to, datagram)), ToHex(datagram));
    auto seen = tunnel_.Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().InUser, "bob");
  }
  // The association ends before the fixture's tunnel, which it reaches.
  End(ctl, relay);
  ::close(u);
}

// The relay takes a datagram whole whatever its size, the ones longer than
// a packet buffer included, and at the largest a UDP datagram can be.
TEST_F(Associations, TheRelayTakesDatagramsWhole) {
  uint16_t relay = 0;
  int ctl = Associate(0, &relay);
  int u = UdpSocketOn(0);
  int big = 1 << 20;
  ::setsockopt(u, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(relay);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string head = Hex("00 00 00 01 0a 00 00 01 00 35");
  // 16,384 bytes fill a packet buffer; one more spills.
  for (size_t size : {size_t{1}, size_t{16384}, size_t{16385}, size_t{40000}, size_t{65507}}) {
    SCOPED_TRACE(size);
    std::string datagram = head;
    for (size_t i = datagram.size(); i < size; ++i) datagram.push_back(static_cast<char>(i * 7));
    ASSERT_EQ(::sendto(u, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
    std::string got(70000, '\0');
    auto n = ::recv(u, got.data(), got.size(), 0);
    ASSERT_GT(n, 0);
    got.resize(static_cast<size_t>(n));
    EXPECT_TRUE(got == datagram);
  }
  End(ctl, relay);
  ::close(u);
}

}  // namespace
}  // namespace nimbra::socks::socks_test
