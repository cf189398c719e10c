/*
 * Drives the HTTP proxy port end to end over loopback sockets. The fixture opens a fresh port for
 * each test, and requests enter through curl or as raw bytes where their order and split matter.
 * They pass through the tunnel to an origin that echoes the request in its body, or to a scripted
 * one whose replies the test controls. Checks then cover both ends: what the client received and
 * what the tunnel recorded about the routed connections. The authenticator and the head time-out
 * are set through free functions or a shared store, so a change outlives its test unless it is put
 * back.
 */
#include "listener/http/http.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "listener/inbound/access.h"
#include "listener/socks/testing.h"

namespace nimbra::http::http_test {
namespace {

using namespace socks::testing;

class HttpPort : public ::testing::Test {
 protected:
  void SetUp() override {
    inbound::SetAllowedIPs({*cidr::ParsePrefix("0.0.0.0/0"), *cidr::ParsePrefix("::/0")});
    // Port 0 lets the system pick a free port, which is read back from the listener's address.
    // Passing no additions is what gives the connections the default name checked below.
    auto l = New("127.0.0.1:0", tunnel_);
    ASSERT_TRUE(l.has_value());
    l_ = *l;
    port_ = PortOf(l_->Address());
  }
  void TearDown() override {
    // The default store is shared by every test here, so an authenticator left in it would make
    // the next test's requests need credentials.
    socks::DefaultAuthStore()->SetAuthenticator(nullptr);
    (void)l_->Close();
  }
  std::string Origin(std::string_view host = "127.0.0.1") const {
    return std::string(host) + ":" + std::to_string(origin_.Port());
  }
  std::string Proxy() const { return "-x http://127.0.0.1:" + std::to_string(port_) + " "; }

  // Members are destroyed in reverse order, so the tunnel, which the listener was given by
  // reference, outlives `l_`.
  DirectTunnel tunnel_;
  socks::testing::Origin origin_;
  socks::ListenerPtr l_;
  uint16_t port_ = 0;
};

TEST_F(HttpPort, AbsoluteFormGetThroughCurl) {
  auto r = Curl(Proxy() + "http://" + Origin() + "/hello");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("GET /hello HTTP/1.1"), std::string::npos);
  EXPECT_NE(r.out.find("Host: " + Origin()), std::string::npos);
  // The origin echoes what it was sent, so this shows that proxy-only fields such as curl's own
  // Proxy-Connection were removed on the way.
  EXPECT_EQ(r.out.find("Proxy-"), std::string::npos);
  auto seen = tunnel_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Type, constant::Type::HTTP);
  EXPECT_EQ(seen[0].InName, "DEFAULT-HTTP");
}

TEST_F(HttpPort, ConnectTunnel) {
  for (std::string version : {"1.1", "1.0"}) {
    int fd = Connect(port_);
    Send(fd, "CONNECT " + Origin() + " HTTP/" + version + "\r\nHost: x\r\n\r\nGET /inside HTTP/1.1\r\nHost: y\r\n\r\n");
    // The reply is 39 bytes for either version: 35 characters of status line and two line ends.
    // Reading exactly that many leaves the tunnelled response in the socket for the next read.
    EXPECT_EQ(Recv(fd, 39 - 0), "HTTP/" + version + " 200 Connection established\r\n\r\n");
    // The request sent right behind the CONNECT is not lost.
    EXPECT_NE(RecvUntil(fd, "\r\n\r\n").find("200 OK"), std::string::npos);
    ::close(fd);
  }
  // curl's own CONNECT (-p) as well.
  EXPECT_EQ(Curl(Proxy() + "-p http://" + Origin() + "/tunnelled").code, 0);
  auto seen = tunnel_.Seen();
  // Two raw CONNECTs, one per version, and the one from curl.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Type, constant::Type::HTTPS);
  EXPECT_EQ(seen[0].DstPort, origin_.Port());
}

TEST_F(HttpPort, UriAuthorityIsTheTargetAndHopByHopHeadersGo) {
  // The Host field deliberately disagrees with the request URI, and Connection names X-Custom,
  // which makes that field hop-by-hop too. X-Kept is not named and has to get through.
  int fd = Connect(port_);
  Send(fd, "GET http://" + Origin() + "/x HTTP/1.1\r\nHost: evil.example:1\r\nConnection: keep-alive, X-Custom\r\n"
           "X-Custom: 1\r\nX-Kept: 2\r\nProxy-Connection: keep-alive\r\n\r\n");
  auto head = RecvUntil(fd, "\r\n\r\n");
  EXPECT_NE(head.find("200 OK"), std::string::npos);
  EXPECT_NE(head.find("Proxy-Connection: keep-alive"), std::string::npos);
  // 16 is the length of "Content-Length: ". Reading the whole body also leaves the stream at the
  // start of the next response.
  auto len = std::stoul(head.substr(head.find("Content-Length: ") + 16));
  auto body = Recv(fd, len);
  EXPECT_NE(body.find("Host: " + Origin()), std::string::npos);
  EXPECT_EQ(body.find("evil"), std::string::npos);
  EXPECT_EQ(body.find("X-Custom"), std::string::npos);
  // One search covers both Connection and Proxy-Connection in the echoed request.
  EXPECT_EQ(body.find("Connection"), std::string::npos);
  EXPECT_NE(body.find("X-Kept: 2"), std::string::npos);
  // Origin form is refused with 400 on the same connection.
  Send(fd, "GET /relative HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(RecvUntil(fd, "\r\n\r\n").find("HTTP/1.1 400 Bad Request"), std::string::npos);
  ::close(fd);
  auto seen = tunnel_.Seen();
  // The refused origin-form request never reached the tunnel, so only the first one is recorded.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(constant::IPString(seen[0].DstIP), "127.0.0.1");
  EXPECT_EQ(seen[0].DstPort, origin_.Port());
}

TEST_F(HttpPort, BasicAuthAndKeptUser) {
  socks::DefaultAuthStore()->SetAuthenticator(auth::NewAuthenticator({{"alice", "secret"}}));
  // Missing credentials give 407, wrong ones 403.
  EXPECT_EQ(Curl(Proxy() + "-o /dev/null -w %{http_code} http://" + Origin() + "/").out, "407");
  EXPECT_EQ(Curl(Proxy() + "-U alice:wrong -o /dev/null -w %{http_code} http://" + Origin() + "/").out, "403");
  EXPECT_EQ(Curl(Proxy() + "-U alice:secret -o /dev/null -w %{http_code} http://" + Origin() + "/").out, "200");

  int fd = Connect(port_);
  const std::string ka = "Proxy-Connection: keep-alive\r\n";
  Send(fd, "GET http://" + Origin() + "/1 HTTP/1.1\r\n" + ka + "\r\n");
  auto first = RecvUntil(fd, "\r\n\r\n");
  EXPECT_NE(first.find("407"), std::string::npos);
  EXPECT_NE(first.find("Proxy-Authenticate: Basic"), std::string::npos);
  // The scheme is written in lower case here, and the port has to accept it as Basic all the same.
  Send(fd, "GET http://" + Origin() + "/2 HTTP/1.1\r\n" + ka + "Proxy-Authorization: basic YWxpY2U6c2VjcmV0\r\n\r\n");
  auto second = RecvUntil(fd, "\r\n\r\n");
  EXPECT_NE(second.find("200 OK"), std::string::npos);
  (void)Recv(fd, std::stoul(second.substr(second.find("Content-Length: ") + 16)));
  // Later requests without credentials keep the authenticated user (a new
  // authority forces a new dial, so its record shows the user).
  Send(fd, "GET http://" + Origin("localhost") + "/3 HTTP/1.1\r\n" + ka + "\r\n");
  EXPECT_NE(RecvUntil(fd, "\r\n\r\n").find("200 OK"), std::string::npos);
  ::close(fd);
  auto seen = tunnel_.Seen();
  // Only accepted requests are recorded: curl's 200, then /2 and /3. The 407 and 403 answers add
  // nothing, so indexes 1 and 2 belong to the raw connection.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].InUser, "alice");
  EXPECT_EQ(seen[2].InUser, "alice");
  EXPECT_EQ(seen[2].Host, "localhost");
}

TEST_F(HttpPort, MalformedInputClosesOnlyItsConnection) {
  int idle = Connect(port_);
  // This connection stays open with half a head while the others fail; completing it at the end
  // proves that neither the port nor its other connections were affected.
  Send(idle, "GET http://" + Origin() + "/late HTTP/1.1\r\n");  // head not finished yet
  // The explicit length of 14 is needed because the bytes contain a NUL, at which the plain C
  // string constructor would stop after three.
  for (std::string bad : {std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 14), std::string("GET\r\n\r\n"),
                          std::string("GET http://x/ HTTP/1.1\r\nno colon here\r\n\r\n")}) {
    int fd = Connect(port_);
    Send(fd, bad);
    EXPECT_TRUE(Closed(fd));
    ::close(fd);
  }
  int trunc = Connect(port_);
  // The client leaves in the middle of the request line, so the port meets end of stream instead
  // of a complete head.
  Send(trunc, "CONNECT 127.0.0.1:1 HT");
  ::close(trunc);
  Send(idle, "\r\n");
  EXPECT_NE(RecvUntil(idle, "\r\n\r\n").find("200 OK"), std::string::npos);
  ::close(idle);
}

// An origin whose every connection runs `script` on a blocking socket (with
// a 10 s receive time-out) in a thread of its own.
class ScriptedOrigin {
 public:
  explicit ScriptedOrigin(std::function<void(int)> script) : script_(std::move(script)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(lfd_, 16);
    // `sin_port` was left at zero, so the kernel chose the port at bind time and it has to be read
    // back.
    socklen_t len = sizeof sa;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(lfd_, nullptr, nullptr);
        // Accept fails once the destructor shuts the listening socket down, which is how this
        // thread ends.
        if (fd < 0) return;
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::lock_guard lock(mu_);
        conns_.emplace_back([this, fd] {
          script_(fd);
          ::close(fd);
        });
      }
    });
  }
  // The accept thread is joined first, so no connection thread can be added while the rest are
  // joined. Each script must return by itself; the receive time-out keeps one blocked read from
  // holding this up for good.
  ~ScriptedOrigin() {
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::function<void(int)> script_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// Returns 0 when the field is absent, so a request without a body leads to an empty read. The
// match is case-sensitive.
size_t ContentLength(const std::string& head) {
  auto at = head.find("Content-Length: ");
  return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
}

// A "100 Continue" reaches the client before it sends its body, and the
// final answer after it; the connection then serves another request.
TEST_F(HttpPort, InterimResponseIsForwardedAndTheFinalOneFollows) {
  ScriptedOrigin origin([](int fd) {
    for (;;) {
      auto head = RecvUntil(fd, "\r\n\r\n");
      if (head.empty()) return;
      if (head.find("Expect: 100-continue") != std::string::npos) {
        Send(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        Send(fd, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n");
      }
      // The script blocks here until the body arrives, so the final answer cannot overtake it. The
      // client in turn sends the body only after reading both interim heads.
      auto body = Recv(fd, ContentLength(head));
      auto reply = "got " + std::to_string(body.size()) + " " + body;
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) + "\r\n\r\n" + reply);
    }
  });
  int fd = Connect(port_);
  const std::string ka = "Proxy-Connection: keep-alive\r\n";
  Send(fd, "POST http://" + origin.Addr() + "/up HTTP/1.1\r\n" + ka +
               "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(RecvUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_NE(RecvUntil(fd, "\r\n\r\n").find("HTTP/1.1 103 Early Hints\r\nLink: </a.css>"), std::string::npos);
  Send(fd, "hello");
  auto final_head = RecvUntil(fd, "\r\n\r\n");
  EXPECT_NE(final_head.find("HTTP/1.1 200 OK"), std::string::npos) << final_head;
  EXPECT_EQ(Recv(fd, ContentLength(final_head)), "got 5 hello");
  Send(fd, "GET http://" + origin.Addr() + "/again HTTP/1.1\r\n" + ka + "\r\n");
  auto again = RecvUntil(fd, "\r\n\r\n");
  EXPECT_NE(again.find("HTTP/1.1 200 OK"), std::string::npos) << again;
  // The second request has no body, so the echo is "got 0 " with its trailing space.
  EXPECT_EQ(Recv(fd, ContentLength(again)), "got 0 ");
  ::close(fd);
}

// A client that leaves while its upstream has not answered ends the routed
// connection: the silent origin sees its connection close.
TEST_F(HttpPort, ClientThatLeavesEndsItsUpstreamExchange) {
  // The three tails leave the port in different states when the client goes: no body to read, a
  // body fully sent, and one still owed 7 of its 10 bytes.
  struct Case {
    const char* name;
    std::string request_tail;  // after the request line and keep-alive field
  } cases[] = {
      {"no body", "\r\n"},
      {"whole body", "Content-Length: 4\r\n\r\nbody"},
      {"body cut short", "Content-Length: 10\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The promises are declared before the origin so that they outlive its threads, which hold
    // them by reference. Each can be set once, so they are made anew for each case and the origin
    // must see a single connection.
    std::promise<void> got_head;
    std::promise<bool> closed;
    ScriptedOrigin origin([&](int fd) {
      (void)RecvUntil(fd, "\r\n\r\n");
      got_head.set_value();
      char b[64];
      ssize_t r;
      while ((r = ::recv(fd, b, sizeof b, 0)) > 0) {
      }
      closed.set_value(r == 0);  // end of stream, not the receive time-out
    });
    int fd = Connect(port_);
    Send(fd, "POST http://" + origin.Addr() + "/silent HTTP/1.1\r\nProxy-Connection: keep-alive\r\n" +
                 c.request_tail);
    // Waiting for the head makes sure the exchange is already under way upstream when the client
    // closes.
    got_head.get_future().wait();
    ::close(fd);
    EXPECT_TRUE(closed.get_future().get());
  }
}

TEST_F(HttpPort, SilentUpstreamGetsBadGatewayAfterTheHeadTimeout) {
  // Far below the origin's 10 s receive time-out, so the port gives up first and the origin sees
  // an orderly close (`r == 0`) and not a failed read.
  SetResponseHeaderTimeout(std::chrono::milliseconds(100));
  std::promise<bool> closed;
  ScriptedOrigin origin([&](int fd) {
    (void)RecvUntil(fd, "\r\n\r\n");
    char b[64];
    ssize_t r;
    while ((r = ::recv(fd, b, sizeof b, 0)) > 0) {
    }
    closed.set_value(r == 0);
  });
  int fd = Connect(port_);
  Send(fd, "GET http://" + origin.Addr() + "/silent HTTP/1.1\r\n\r\n");
  EXPECT_NE(RecvUntil(fd, "\r\n\r\n").find("HTTP/1.1 502 Bad Gateway"), std::string::npos);
  EXPECT_TRUE(closed.get_future().get());
  ::close(fd);
  // Restores the default of 60 s, since the setting is not tied to this fixture's port.
  SetResponseHeaderTimeout(std::chrono::seconds(60));
}

}  // namespace
}  // namespace nimbra::http::http_test
