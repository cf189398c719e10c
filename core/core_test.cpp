// Drives the real NimbraCore executable over its request channel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "core/testing.h"

namespace {

using namespace std::chrono_literals;

using nimbra::core::testing::CoreProcess;

// Every test gets a core process of its own, so state set by one, such as initialization, is not
// seen by another. If the start fails fatally in SetUp, the test body does not run.
class Channel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(core_.Start()); }

  void SendLine(const std::string& s) { core_.SendLine(s); }
  // The next line from the core, or "" after a time-out.
  std::string ReadLine(int timeout_ms = 30000) { return core_.ReadLine(timeout_ms); }
  std::string Stderr() { return core_.Stderr(); }

  // The reply whose id is `id`, skipping pushes.
  boost::json::object Reply(const std::string& id) {
    // Reads at most 50 lines. Replies with a different id are dropped along with the pushes, so a
    // test must ask for its replies in the order they arrive; one passed over cannot be fetched
    // later.
    for (int i = 0; i < 50; ++i) {
      std::string line = ReadLine();
      if (line.empty()) break;
      auto v = boost::json::parse(line).as_object();
      if (v["method"] == "message") continue;
      if (v["id"].is_string() && v["id"].get_string() == id) return v;
    }
    ADD_FAILURE() << "no reply for " << id;
    return {};
  }

  nimbra::core::testing::CoreChannel core_;
};

TEST(CoreCommandLine, NoArgumentIsAnError) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = CoreProcess::Spawn({}, out[1]);
  // The parent's copy of the write end has to go, or the read below would block forever if the
  // child printed nothing, as the pipe would never reach its end.
  close(out[1]);
  auto st = CoreProcess::Wait(pid, 60000ms);  // a hang guard: a sanitizer build starts slowly under load
  char buf[64] = {};
  ssize_t n = read(out[0], buf, sizeof buf - 1);
  close(out[0]);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 1);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "Arguments error\n");
}

TEST_F(Channel, RepliesFollowTheRecordRules) {
  SendLine(R"({"id":"1","method":"nope","data":""})");
  EXPECT_EQ(ReadLine(), R"({"id":"1","method":"nope","data":"not implemented: nope","code":-1})");
  // Keys without regard to case.
  SendLine(R"({"ID":"2","Method":"getIsInit"})");
  EXPECT_EQ(ReadLine(), R"({"id":"2","method":"getIsInit","data":false,"code":0})");
  // Undecodable lines get no reply; the next request is served.
  SendLine("not json");
  // The method is valid, but a numeric id fails in TextField, so the whole line is undecodable.
  // None of these three lines may produce output: the next ReadLine expects the reply to "4"
  // directly.
  SendLine(R"({"id":3,"method":"getIsInit"})");
  SendLine("");
  // The data member is itself JSON text inside a JSON string, hence the escaped quotes.
  SendLine(R"({"id":"4","method":"initCorvell","data":"{\"home-dir\":\"/tmp\",\"version\":3,\"key\":\"\"}"})");
  EXPECT_EQ(ReadLine(), R"({"id":"4","method":"initCorvell","data":true,"code":0})");
  SendLine(R"({"id":"5","method":"getIsInit"})");
  EXPECT_EQ(ReadLine(), R"({"id":"5","method":"getIsInit","data":true,"code":0})");
  // A null line is a request with empty id and method.
  SendLine("null");
  EXPECT_EQ(ReadLine(), R"({"id":"","method":"","data":"not implemented: ","code":-1})");
  std::string err = Stderr();
  EXPECT_NE(err.find("[E-IPC-01]"), std::string::npos);
  EXPECT_EQ(err.find("not json"), std::string::npos) << "the line's content must not be logged";
}

TEST_F(Channel, WrongDataTypeIsAFaultAnsweredOnce) {
  SendLine(R"({"id":"x","method":"initCorvell","data":42})");
  auto r = Reply("x");
  EXPECT_EQ(r["code"], -1);
  EXPECT_TRUE(std::string(r["data"].as_string()).starts_with("internal panic: "));
  // Waits 300 ms for a second answer to the same request; silence is the expected result.
  EXPECT_EQ(ReadLine(300), "");
  EXPECT_NE(Stderr().find("[panic] action initCorvell"), std::string::npos);
}

TEST_F(Channel, ClosingTheChannelEndsTheProcess) {
  core_.CloseChannel();
  // The core must notice the closed channel and finish by itself within four seconds, with status
  // 0 even though it logs a read error.
  auto st = core_.WaitExit(4000ms);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
  EXPECT_NE(Stderr().find("[E-IPC-02] server read error"), std::string::npos);
}

TEST_F(Channel, TerminationSignalExitsWithZero) {
  SendLine(R"({"id":"1","method":"getIsInit"})");
  // A finished round trip shows that the core is up and serving, so the signal does not hit it
  // halfway through its start.
  Reply("1");
  kill(core_.Pid(), SIGTERM);
  auto st = core_.WaitExit(4000ms);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
}

TEST_F(Channel, CrashAnswersThenEndsWithStatusTwo) {
  SendLine(R"({"id":"c","method":"crash"})");
  // The answer has to arrive before the process ends, so a crash that lost the pending reply would
  // fail here and not at the exit status.
  EXPECT_EQ(ReadLine(), R"({"id":"c","method":"crash","data":true,"code":0})");
  auto st = core_.WaitExit(4000ms);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 2);
}

TEST_F(Channel, LogForwardingStartsAndStops) {
  SendLine(R"({"id":"a","method":"stopLog"})");
  // Stopping before any start is accepted, and so is a second start below. Reply is used because
  // log pushes may come between the answers once forwarding is on.
  EXPECT_EQ(Reply("a")["data"], true);
  SendLine(R"({"id":"b","method":"startLog"})");
  EXPECT_EQ(Reply("b")["data"], true);
  SendLine(R"({"id":"c","method":"startLog"})");
  EXPECT_EQ(Reply("c")["data"], true);
}

// Makes a JSON string literal by escaping quotes and backslashes: {"a":1} becomes "{\"a\":1}".
// Control characters are not escaped, so the input must have none.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Walks one core through its whole life, and the steps build on each other: setup refused before
// initialization, defaults after an unreadable profile, updates on top of those defaults, profile
// reads, a good setup, and refusal again after shutdown.
TEST_F(Channel, ConfigurationRequests) {
  SendLine(R"({"id":"s0","method":"setupConfig","data":"{}"})");
  EXPECT_EQ(Reply("s0")["data"], "not initialized");
  char home[] = "/tmp/core_cfgXXXXXX";
  // mkdtemp writes the chosen name over the X characters, which is why home is a writable array
  // and not a pointer to a literal.
  ASSERT_NE(mkdtemp(home), nullptr);
  std::string profile = std::string(home) + "/config.yaml";
  // An encrypted profile without a key: the built-in defaults run instead.
  FILE* f = std::fopen(profile.c_str(), "wb");
  // The data begins with a zero byte, so the length is passed explicitly; fputs would write
  // nothing. The count is 1 + 4 + 26 = 31 characters plus the literal's closing zero, 32 in all.
  std::fwrite("\0QZE1abcdefghijklmnopqrstuvwxyz", 1, 32, f);
  std::fclose(f);
  std::string init = std::string(R"({"home-dir":")") + home + R"(","key":"zz"})";
  SendLine(R"({"id":"i","method":"initCorvell","data":)" + Quote(init) + "}");
  EXPECT_EQ(Reply("i")["data"], true);
  // The profile cannot be read, so the answer is that error, yet the defaults are installed as the
  // current configuration. The updateConfig requests further down need one to work on.
  SendLine(R"({"id":"s1","method":"setupConfig","data":"{}"})");
  EXPECT_EQ(Reply("s1")["data"], "local key not initialized");
  SendLine(R"({"id":"g","method":"getIsInit"})");
  EXPECT_EQ(Reply("g")["data"], true);
  // A value that does not decode changes nothing; a "tun" without one of its
  // required keys fails after the keys before it were applied.
  SendLine(R"({"id":"u1","method":"updateConfig","data":"{\"mode\":\"fast\"}"})");
  EXPECT_EQ(Reply("u1")["data"], "invalid mode");
  SendLine(R"({"id":"u2","method":"updateConfig","data":"{\"mode\":\"Global\",\"tun\":{\"enable\":true}}"})");
  // "mode" is valid and "tun" has nothing but "enable", so the decode succeeds and the fault is
  // raised while applying. That is why this reply has code -1, whereas the invalid mode before it
  // came back as plain text.
  auto u2 = Reply("u2");
  EXPECT_EQ(u2["code"], -1);
  EXPECT_TRUE(std::string(u2["data"].as_string()).starts_with("internal panic: tun: missing required key"))
      << u2["data"];
  SendLine(R"({"id":"u3","method":"updateConfig","data":"{\"mode\":\"Global\",\"log-level\":\"warning\"}"})");
  EXPECT_EQ(Reply("u3")["data"], "");
  // Profile reads stay inside the safe paths.
  SendLine(R"({"id":"c1","method":"getConfig","data":"/etc/passwd"})");
  auto c1 = Reply("c1");
  EXPECT_EQ(c1["code"], -1);
  EXPECT_NE(std::string(c1["data"].as_string()).find("path is not subpath of home directory"), std::string::npos);
  // validateConfig reports the same refusal as the data of a successful reply, so only the text is
  // checked here and not the code.
  SendLine(R"({"id":"v1","method":"validateConfig","data":"/etc/passwd"})");
  EXPECT_NE(std::string(Reply("v1")["data"].as_string()).find("path is not subpath"), std::string::npos);
  // From here on the profile is plain text that reads without a key, so the checks below and the
  // second setupConfig succeed.
  f = std::fopen(profile.c_str(), "wb");
  std::fputs("mode: direct\n", f);
  std::fclose(f);
  SendLine(R"({"id":"v2","method":"validateConfig","data":)" + Quote(profile) + "}");
  EXPECT_EQ(Reply("v2")["data"], "");
  SendLine(R"({"id":"c2","method":"getConfig","data":)" + Quote(profile) + "}");
  auto c2 = Reply("c2");
  EXPECT_EQ(c2["code"], 0);
  EXPECT_EQ(c2["data"].as_object()["mode"], "direct");
  SendLine(R"({"id":"c3","method":"getConfig","data":)" + Quote(std::string(home) + "/missing.yaml") + "}");
  EXPECT_TRUE(std::string(Reply("c3")["data"].as_string()).starts_with("read profile missing.yaml: "));
  SendLine(R"({"id":"s2","method":"setupConfig","data":"{}"})");
  EXPECT_EQ(Reply("s2")["data"], "");
  SendLine(R"({"id":"x","method":"shutdown"})");
  EXPECT_EQ(Reply("x")["data"], true);
  // The shutdown dropped the configuration, so even an empty update is refused.
  SendLine(R"({"id":"u4","method":"updateConfig","data":"{}"})");
  EXPECT_EQ(Reply("u4")["data"], "not initialized");
  unlink(profile.c_str());
  rmdir(home);
}

}  // namespace

namespace {

// A port below the kernel's ephemeral range that is free for TCP and UDP
// alike (the mixed port binds both): an ephemeral one may be handed to a
// UDP socket of a test running beside this one before the core binds it.
bool Bindable(int type, int port) {
  // If no socket can be had, fd is -1, bind fails as well and the port counts as taken. The probe
  // closes its socket again: it finds a free port but does not reserve it.
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

int FreeLoopbackPort() {
  // The fallback when the kernel's setting cannot be read, here or after a failed scan.
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  std::random_device rd;
  for (int i = 0; i < 200; ++i) {
    // Picks from 20000 up to low - 1. With low = 32768 the remainder is taken modulo 12768, giving
    // 20000 to 32767. If low is 20000 or less, max makes the divisor 1, which avoids a division by
    // zero and leaves 20000 as the only candidate.
    int port = 20000 + static_cast<int>(rd() % static_cast<unsigned>(std::max(1, low - 20000)));
    if (Bindable(SOCK_STREAM, port) && Bindable(SOCK_DGRAM, port)) return port;
  }
  return 0;
}

// An origin that answers one request with "ok".
class Origin {
 public:
  Origin() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    // The socket was bound to port 0, so the kernel chose the port and it has to be read back. As
    // listen comes before the thread starts, clients can connect as soon as the constructor
    // returns.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // Limits the wait to ten seconds, so that the join in the destructor still returns when the
      // proxy never connects.
      if (poll(&p, 1, 10000) != 1) return;
      int c = accept(fd_, nullptr, nullptr);
      char buf[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, n);
      }
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!write(c, reply, sizeof reply - 1);
      close(c);
    });
  }
  ~Origin() {
    // The thread uses fd_, so it must have ended before the descriptor is closed.
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Sends one GET through the proxy and returns the raw response, headers included, or "connect
// failed". The request line carries the full URL, because that is how an HTTP proxy learns where
// to connect.
std::string ThroughHttpProxy(int proxy_port, int origin_port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(proxy_port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "connect failed";
  }
  std::string req = "GET http://127.0.0.1:" + std::to_string(origin_port) + "/ HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(origin_port) + "\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
    // The origin's body is "ok", so seeing it at the end finishes the loop without waiting for the
    // proxy to close the connection. Otherwise five seconds of silence or a closed connection ends
    // it.
    if (out.ends_with("ok")) break;
  }
  close(fd);
  return out;
}

}  // namespace

TEST_F(Channel, MixedPortCarriesTrafficAfterStartListener) {
  char home[] = "/tmp/core_mixXXXXXX";
  ASSERT_NE(mkdtemp(home), nullptr);
  int port = FreeLoopbackPort();
  std::string profile = std::string(home) + "/config.yaml";
  FILE* f = std::fopen(profile.c_str(), "w");
  std::fprintf(f, "mixed-port: %d\nrules:\n  - IP-CIDR,127.0.0.0/8,DIRECT\n  - MATCH,REJECT\n", port);
  std::fclose(f);
  std::string init = std::string(R"({"home-dir":")") + home + R"("})";
  std::string quoted;
  // Escaping the quotes is enough, because neither the fixed text nor the directory name contains
  // a backslash.
  for (char c : init) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  SendLine(R"({"id":"i","method":"initCorvell","data":")" + quoted + "\"}");
  EXPECT_EQ(Reply("i")["data"], true);
  SendLine(R"({"id":"s","method":"setupConfig","data":"{}"})");
  EXPECT_EQ(Reply("s")["data"], "");
  SendLine(R"({"id":"l","method":"startListener"})");
  EXPECT_EQ(Reply("l")["data"], true);
  // Created only now because its ten-second wait for a connection starts with the constructor.
  Origin origin;
  std::string reply = ThroughHttpProxy(port, origin.port());
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(reply.ends_with("ok")) << reply;
  // The new connection is pushed as a "request" record.
  bool pushed = false;
  // Reads raw lines, since Reply would throw the pushes away. Other pushes may come first, so up
  // to 20 lines are searched.
  for (int i = 0; i < 20 && !pushed; ++i) {
    std::string line = ReadLine(15000);
    if (line.empty()) break;
    pushed = line.find(R"("type":"request")") != std::string::npos;
  }
  EXPECT_TRUE(pushed);
  SendLine(R"({"id":"x","method":"stopListener"})");
  EXPECT_EQ(Reply("x")["data"], true);
  // The listening socket is closed on its executor, a moment after the reply.
  bool refused = false;
  // Tries up to 250 times with 20 ms between attempts, about five seconds in all. Each attempt
  // uses a fresh socket, and the loop ends at the first connection that fails.
  for (int i = 0; i < 250 && !refused; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    refused = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    close(fd);
    if (!refused) usleep(20000);
  }
  EXPECT_TRUE(refused);
}
