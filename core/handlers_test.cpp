// The engine requests of the request channel, against the real NimbraCore
// executable: a profile with a select group over DIRECT and an HTTP proxy,
// a file provider, and loopback peers for the proxied traffic.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/peers/peers.h"

#include "core/testing.h"

namespace handlers_test {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes the port in host byte order. Port 0 leaves the choice to the kernel at bind time, which
// ListenLoopback relies on.
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

int ListenLoopback(int* port) {
  // Close-on-exec keeps the descriptor out of any program this process starts; an inherited copy
  // would hold the port open after the test closes its own.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 16);
  socklen_t len = sizeof a;
  // The bind asked for port 0, so the port really assigned is known only by reading the address
  // back. The caller owns the returned descriptor.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// The profiles' mixed port takes TCP and UDP: a port free for both.
int FreePort() { return nimbra::peers::FreePort(); }

// Reads until `end` has arrived (or the peer stops); at most a few seconds.
std::string ReadUntil(int fd, std::string_view end, int timeout_ms = 30000) {
  // The timeout bounds each wait for data, not the whole call. What had arrived is returned on a
  // timeout, end of stream or error alike, so callers must look for `end` themselves.
  std::string out;
  char buf[4096];
  while (out.find(end) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // Bytes that arrive in the same read after `end` stay in the result. The search covers the
    // whole text again, so an `end` split over two reads is still found.
    out.append(buf, n);
  }
  return out;
}

// Makes a single write call. The negation counts as a use of the result, which quiets the
// unused-result warning where a bare cast to void may not. A failed write shows up later as a
// missing answer.
void WriteAll(int fd, std::string_view s) { (void)!write(fd, s.data(), s.size()); }

// A loopback server: every accepted connection is served by `serve` on a
// thread of its own; everything is joined on destruction.
class Server {
 public:
  explicit Server(std::function<void(int)> serve) : serve_(std::move(serve)) {
    // The listener and its port are ready before the thread starts, so port() is valid as soon as
    // the constructor returns. The thread is started in the body, not the initializer list,
    // because the mutex and worker list it uses are declared after it.
    fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The short wait lets the loop look at stop_ about every 50 ms; a blocking accept would
        // keep the destructor's join waiting for another client.
        if (poll(&p, 1, 50) != 1) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        // The worker owns the accepted descriptor and closes it once serve_ returns, so a serve
        // function can return early at any point without closing it.
        workers_.emplace_back([this, c] {
          serve_(c);
          close(c);
        });
      }
    });
  }
  ~Server() {
    // The order matters: the accept thread is joined first, so no worker can be added while the
    // list is walked. Each join then waits for its serve function to finish, so a connection still
    // open at the peer can hold this up until that function's own timeout.
    stop_ = true;
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& w : workers_) w.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// An origin that answers an HTTP request with 204 and echoes anything else
// until its peer goes away.
void ServeOrigin(int fd) {
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return;
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return;
  // The choice between HTTP and echo rests on the first read alone: "GET / HTTP/1.1" gets the 204,
  // while "ping" is sent back.
  std::string first(buf, n);
  if (first.starts_with("HEAD ") || first.starts_with("GET ")) {
    // A delay under one millisecond counts as a failed test; this keeps a
    // URL test on loopback measurable on a fast machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    WriteAll(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    return;
  }
  // These bytes were already consumed to make the choice, so they are echoed before the loop reads
  // more.
  WriteAll(fd, first);
  for (;;) {
    // Ten idle seconds end the echo, which also bounds how long a forgotten client can delay the
    // server's destructor.
    if (poll(&p, 1, 10000) != 1) return;
    n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    WriteAll(fd, std::string_view(buf, n));
  }
}

// An HTTP proxy that never reaches the Internet: it accepts any CONNECT and
// plays the geolocation service itself.
class GeoProxy {
 public:
  // Each connection carries two requests in turn: the CONNECT, answered with 200, and then the
  // request sent inside the tunnel, answered with a fixed country. The first line of each is
  // recorded for the tests.
  GeoProxy()
      : server_([this](int fd) {
          std::string head = ReadUntil(fd, "\r\n\r\n");
          {
            // The line is recorded before the answer goes out, so a client that has its reply can
            // count on the entry being there. The lock is dropped before any socket work.
            std::lock_guard lock(mu_);
            connects_.push_back(head.substr(0, head.find("\r\n")));
          }
          WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
          std::string req = ReadUntil(fd, "\r\n\r\n");
          {
            std::lock_guard lock(mu_);
            requests_.push_back(req.substr(0, req.find("\r\n")));
          }
          std::string body = R"({"status":"success","countryCode":"ZZ"})";
          WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
        }) {}
  int port() const { return server_.port(); }
  // Returns a copy made under the lock, since server threads may append while the test reads.
  std::vector<std::string> Connects() {
    std::lock_guard lock(mu_);
    return connects_;
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> connects_, requests_;
  // Declared last so that it is destroyed first: its destructor joins the workers, which still use
  // the mutex and both vectors. It is also built last, after everything its callback touches.
  Server server_;
};

// Turns text into a JSON string literal, quotes and escapes included. Many methods take their
// parameters as JSON text inside a JSON string, so callers quote a whole serialized object, and
// values within it once more.
std::string Quote(const std::string& s) { return bj::serialize(bj::value(bj::string(s))); }

void WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // A fatal assertion leaves only this function; the test that called it goes on, with the failure
  // recorded.
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Gives each test a new core process and a home directory of its own. Tests write provider files,
// load a profile with Setup, then talk to the core through Call, Text or JsonText, one request at
// a time.
class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/core_handlersXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ASSERT_NO_FATAL_FAILURE(core_.Start());
    // Quoted twice: the inner call makes the path a JSON string, the outer one makes the whole
    // object the string that travels as data.
    auto init = Call("initCorvell", Quote(R"({"home-dir":)" + Quote(home_) + "}"));
    ASSERT_EQ(init["data"], true);
  }

  void TearDown() override {
    // The core is stopped before its error output is read, so reports printed during shutdown are
    // checked as well.
    core_.Stop(5000ms);
    std::string err = core_.Stderr();
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Sends one request and returns its reply; pushes met meanwhile are kept.
  bj::object Call(const std::string& method, const std::string& data_json = "null", int timeout_ms = 30000) {
    // Ids count up from "1" and travel as strings. A reply is matched by its id, so a late answer
    // to an earlier request that timed out is dropped rather than taken for this one.
    std::string id = std::to_string(++next_id_);
    // One request is one line. The method and data go in as they are, so data_json must already be
    // valid JSON without line breaks.
    std::string line = R"({"id":")" + id + R"(","method":")" + method + R"(","data":)" + data_json + "}\n";
    WriteAll(core_.Fd(), line);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The deadline covers all lines read together; otherwise a steady run of pushes could keep the
    // loop going for good.
    while (std::chrono::steady_clock::now() < end) {
      std::string l = core_.ReadLine(timeout_ms);
      if (l.empty()) break;
      auto v = bj::parse(l).as_object();
      if (v["method"] == "message") {
        pushes_.push_back(v["data"].as_object());
        continue;
      }
      if (v["id"] == bj::string_view(id)) return v;
    }
    // The failure is not fatal and an empty object is returned. Looking up a member of it yields
    // null, so the caller's comparisons fail instead of throwing.
    ADD_FAILURE() << "no reply to " << method;
    return {};
  }
  // The reply data of a method answering a text.
  std::string Text(const std::string& method, const std::string& data_json = "null", int timeout_ms = 30000) {
    auto r = Call(method, data_json, timeout_ms);
    EXPECT_EQ(r["code"], 0) << method << ": " << bj::serialize(r);
    // Data that is not a string comes back in angle brackets, null as "<null>" for example, so it
    // cannot pass for an expected empty text.
    return r["data"].is_string() ? std::string(r["data"].as_string()) : "<" + bj::serialize(r["data"]) + ">";
  }
  bj::value JsonText(const std::string& method, const std::string& data_json = "null") {
    return bj::parse(Text(method, data_json));
  }

  // Writes the profile before asking the core to load it. A second call in the same test replaces
  // the running profile. Files the profile refers to, such as fp.yaml, are written by the tests
  // beforehand.
  void Setup(const std::string& profile) {
    WriteFile(home_ + "/config.yaml", profile);
    // Settings whose component this build lacks are logged, never a failure.
    std::string answer = Text("setupConfig", Quote("{}"), 20000);
    ASSERT_EQ(answer, "");
  }

  std::string home_;
  nimbra::core::testing::CoreChannel core_;
  int next_id_ = 0;
  // Grows over the whole test, as Call adds the pushes it meets while waiting for a reply.
  std::vector<bj::object> pushes_;
};

// Loopback targets go to sel and everything else is rejected, so test traffic does not leave the
// machine by rule. `extra` follows the rules and must hold top-level YAML keys starting in the
// first column. Tests that do not use the exit proxy pass port 1 for it.
std::string Profile(int mixed_port, int geo_proxy_port, const std::string& extra = "") {
  return "mixed-port: " + std::to_string(mixed_port) +
         "\n"
         "proxies:\n"
         "  - {name: exit, type: http, server: 127.0.0.1, port: " +
         std::to_string(geo_proxy_port) +
         "}\n"
         "proxy-providers:\n"
         "  fp:\n"
         "    type: file\n"
         "    path: ./fp.yaml\n"
         "    health-check: {enable: false}\n"
         "proxy-groups:\n"
         "  - {name: sel, type: select, proxies: [DIRECT, exit]}\n"
         "  - {name: lb, type: load-balance, proxies: [DIRECT]}\n"
         "  - {name: auto, type: url-test, proxies: [DIRECT], url: 'http://127.0.0.1:1/'}\n"
         "  - {name: pool, type: select, use: [fp]}\n"
         "rules:\n"
         "  - IP-CIDR,127.0.0.0/8,sel\n"
         "  - MATCH,REJECT\n" +
         extra;
}

std::string ProviderFile(std::initializer_list<const char*> names) {
  std::string out = "proxies:\n";
  for (const char* n : names) out += std::string("  - {name: ") + n + ", type: http, server: 127.0.0.1, port: 1}\n";
  return out;
}

TEST_F(Handlers, ProxyListAndSelection) {
  WriteFile(home_ + "/fp.yaml", ProviderFile({"p1"}));
  GeoProxy geo;
  Setup(Profile(FreePort(), geo.port()));

  auto proxies = Call("getProxies");
  ASSERT_EQ(proxies["code"], 0);
  auto& data = proxies["data"].as_object();
  // GLOBAL first, then the profile's groups in profile order; no plain proxy.
  std::vector<std::string> all;
  for (const auto& v : data["all"].as_array()) all.emplace_back(v.as_string());
  EXPECT_EQ(all, (std::vector<std::string>{"GLOBAL", "sel", "lb", "auto", "pool"}));
  auto& map = data["proxies"].as_object();
  // The map is wider than the list: it also holds plain proxies and p1, which comes from the
  // provider file.
  for (const char* n : {"DIRECT", "REJECT", "exit", "sel", "p1", "GLOBAL"}) EXPECT_TRUE(map.contains(n)) << n;
  std::string keys;
  for (const auto& kv : map) keys += std::string(kv.key()) + " ";
  std::vector<std::string> sorted;
  for (const auto& kv : map) sorted.emplace_back(kv.key());
  // The parsed object keeps members in the order they arrived, so this checks the order the core
  // wrote. `keys` serves the failure message only.
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end())) << keys;

  struct Case {
    std::string params;
    std::string answer;
  };
  // The cases run in order against one core. The plain proxy exit gets the same refusal as the
  // load-balance group, while the url-test group accepts an empty name. Selecting exit in sel is
  // the change the next getProxies must show.
  for (const auto& c : std::vector<Case>{
           {R"({"group-name":"nope","proxy-name":"DIRECT"})", "Not found group"},
           {R"({"group-name":"lb","proxy-name":"DIRECT"})", "Group is not selectable"},
           {R"({"group-name":"exit","proxy-name":"DIRECT"})", "Group is not selectable"},
           {R"({"group-name":"sel","proxy-name":"nothere"})", "proxy not exist"},
           {R"({"group-name":"sel","proxy-name":"exit"})", ""},
           {R"({"group-name":"auto","proxy-name":""})", ""},
       }) {
    EXPECT_EQ(Text("changeProxy", Quote(c.params)), c.answer) << c.params;
  }
  auto after = Call("getProxies")["data"].as_object()["proxies"].as_object();
  EXPECT_EQ(after["sel"].as_object()["now"], "exit");

  EXPECT_FALSE(Text("changeProxy", Quote("not json")).empty());
  // A missing member is a fault of the task; the lock it held is released.
  EXPECT_TRUE(Text("changeProxy", Quote(R"({"group-name":"sel"})")).starts_with("internal panic: "));
  // A limit of 3 seconds instead of 30 makes a lock still held fail the test quickly.
  EXPECT_EQ(Call("getProxies", "null", 3000)["code"], 0);
}

TEST_F(Handlers, DelayTests) {
  WriteFile(home_ + "/fp.yaml", ProviderFile({"p1"}));
  Server origin(ServeOrigin);
  Setup(Profile(FreePort(), 1));
  std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";

  // The first member of sel is DIRECT and nothing has changed it, so the test URL is fetched
  // straight from the local origin.
  auto ok = JsonText("asyncTestDelay", Quote(R"({"proxy-name":"sel","test-url":")" + url + R"(","timeout":5000})"));
  EXPECT_EQ(ok.as_object()["url"], bj::string_view(url));
  EXPECT_EQ(ok.as_object()["name"], "sel");
  EXPECT_GT(ok.as_object()["value"].as_int64(), 0);
  // The test also pushes its result.
  bool pushed = false;
  // The push may come after the reply, and pushes are read only while Call waits for an answer.
  // The getMemory requests exist to keep reading, up to 20 times.
  for (int i = 0; i < 20 && !pushed; ++i) {
    for (auto& p : pushes_)
      pushed = pushed || (p["type"] == "delay" && p["data"].as_object()["name"] == "sel");
    if (!pushed) Text("getMemory");
  }
  EXPECT_TRUE(pushed);

  // Compared as exact text, so member order and spacing count too. No test-url was sent, hence the
  // empty url; -1 marks the failed test.
  EXPECT_EQ(Text("asyncTestDelay", Quote(R"({"proxy-name":"nope","timeout":100})")),
            R"({"url":"","name":"nope","value":-1})");
  // The same URL succeeded above, so the -1 here comes from the zero timeout and not from the
  // origin.
  auto expired = JsonText("asyncTestDelay", Quote(R"({"proxy-name":"sel","test-url":")" + url + R"(","timeout":0})"));
  EXPECT_EQ(expired.as_object()["value"], -1);
  EXPECT_EQ(Text("asyncTestDelay", Quote("not json")), "");
  // A limit too large for the clock's arithmetic is only a long limit.
  EXPECT_EQ(Text("asyncTestDelay", Quote(R"({"proxy-name":"nope","timeout":18446744073709551615})")),
            R"({"url":"","name":"nope","value":-1})");
}

// A stream through the mixed port to the echo origin, left open.
int OpenThroughProxy(int proxy_port, int origin_port) {
  // Returns a descriptor the caller must close, or -1 with the socket already closed. The ping
  // exchange proves the origin was reached and moves at least 4 bytes each way, which the traffic
  // test counts on.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = Loopback(proxy_port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  std::string target = "127.0.0.1:" + std::to_string(origin_port);
  WriteAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  if (ReadUntil(fd, "\r\n\r\n").find(" 200") == std::string::npos) {
    close(fd);
    return -1;
  }
  WriteAll(fd, "ping");
  if (ReadUntil(fd, "ping") != "ping") {
    close(fd);
    return -1;
  }
  return fd;
}

bool ClosedByPeer(int fd) {
  char c;
  pollfd p{fd, POLLIN, 0};
  // End of stream gives 0 and a reset gives -1; both count as closed. Five quiet seconds or a byte
  // of data do not.
  return poll(&p, 1, 5000) == 1 && read(fd, &c, 1) <= 0;
}

TEST_F(Handlers, TrafficAndConnections) {
  WriteFile(home_ + "/fp.yaml", ProviderFile({"p1"}));
  Server origin(ServeOrigin);
  int port = FreePort();
  Setup(Profile(port, 1));
  ASSERT_EQ(Call("startListener")["data"], true);

  EXPECT_EQ(Call("resetTraffic")["data"], true);
  // Starting from zero ties the totals checked below to the two connections opened next.
  EXPECT_EQ(Text("getTotalTraffic", "false"), R"({"down":0,"up":0})");
  int a = OpenThroughProxy(port, origin.port());
  int b = OpenThroughProxy(port, origin.port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);

  auto total = JsonText("getTotalTraffic", "false").as_object();
  // Each connection sent and received "ping", so 4 is a cautious lower bound for the two together.
  EXPECT_GE(total["up"].as_int64(), 4);
  EXPECT_GE(total["down"].as_int64(), 4);
  // sel chose DIRECT: nothing of it counts as proxied traffic.
  EXPECT_EQ(Text("getTotalTraffic", "true"), R"({"down":0,"up":0})");
  auto now = JsonText("getTraffic", "true").as_object();
  EXPECT_TRUE(now.contains("down") && now.contains("up"));
  // The data is a string where a boolean is expected: the request itself fails with code -1, yet
  // the core goes on answering.
  auto wrong = Call("getTraffic", R"("yes")");
  EXPECT_EQ(wrong["code"], -1);
  EXPECT_TRUE(std::string(wrong["data"].as_string()).starts_with("internal panic: "));

  auto snap = JsonText("getConnections").as_object();
  auto& conns = snap["connections"].as_array();
  ASSERT_EQ(conns.size(), 2u) << bj::serialize(snap);
  auto& first = conns[0].as_object();
  std::string id(first["id"].as_string());
  std::vector<std::string> chains;
  for (const auto& c : first["chains"].as_array()) chains.emplace_back(c.as_string());
  // The chain runs from the outbound that carries the connection back to the group the rule named.
  EXPECT_EQ(chains, (std::vector<std::string>{"DIRECT", "sel"}));

  EXPECT_EQ(Call("closeConnection", Quote(id))["data"], true);
  // The first close removed the id, so repeating it answers false, just like an unknown id.
  EXPECT_EQ(Call("closeConnection", Quote(id))["data"], false);
  EXPECT_EQ(Call("closeConnection", Quote("no-such-id"))["data"], false);
  EXPECT_EQ(JsonText("getConnections").as_object()["connections"].as_array().size(), 1u);
  EXPECT_EQ(Call("closeConnections")["data"], true);
  EXPECT_TRUE(ClosedByPeer(a));
  EXPECT_TRUE(ClosedByPeer(b));
  // With no connections left the member is null, not an empty array, so reading it as an array
  // would throw.
  EXPECT_TRUE(JsonText("getConnections").as_object()["connections"].is_null());
  EXPECT_EQ(Call("resetConnections")["data"], true);
  close(a);
  close(b);
  EXPECT_EQ(Call("stopListener")["data"], true);
}

TEST_F(Handlers, ExternalProviders) {
  WriteFile(home_ + "/fp.yaml", ProviderFile({"p1"}));
  WriteFile(home_ + "/rp.yaml", "payload:\n  - example.com\n  - example.org\n");
  const std::string rules = "rule-providers:\n  rp: {type: file, behavior: domain, path: ./rp.yaml}\n";
  Setup(Profile(FreePort(), 1, rules));

  // Nothing is listed before the first listing.
  EXPECT_EQ(Text("getExternalProvider", Quote("fp")), "");
  EXPECT_EQ(Text("updateExternalProvider", Quote("fp")), "external provider is not exist");

  // This listing is what makes the by-name requests below find their providers. Proxy providers
  // come before rule providers here, which the fixed indexes depend on.
  auto list = JsonText("getExternalProviders").as_array();
  ASSERT_EQ(list.size(), 2u) << bj::serialize(list);
  auto& rp = list[1].as_object();
  EXPECT_EQ(rp["name"], "rp");
  EXPECT_EQ(rp["type"], "Rule");
  EXPECT_EQ(rp["count"], 2);
  EXPECT_TRUE(rp["subscription-info"].is_null());
  EXPECT_FALSE(std::string(rp["update-at"].as_string()).starts_with("0001-")) << rp["update-at"];
  auto& fp = list[0].as_object();
  EXPECT_EQ(fp["name"], "fp");
  EXPECT_EQ(fp["type"], "Proxy");
  EXPECT_EQ(fp["vehicle-type"], "File");
  EXPECT_EQ(fp["count"], 1);
  EXPECT_TRUE(std::string(fp["path"].as_string()).ends_with("/fp.yaml"));
  EXPECT_TRUE(fp["subscription-info"].is_null());
  auto one = JsonText("getExternalProvider", Quote("fp")).as_object();
  EXPECT_EQ(one["name"], "fp");
  EXPECT_EQ(Text("getExternalProvider", Quote("nope")), "");

  // Builds the parameters as an object so that the file content, with its line breaks and quotes,
  // is escaped properly; the serialized object is then quoted as the data string.
  auto side = [&](const std::string& name, const std::string& content) {
    bj::object o;
    o["providerName"] = name;
    o["data"] = content;
    return Text("sideLoadExternalProvider", Quote(bj::serialize(o)));
  };
  EXPECT_EQ(side("fp", ProviderFile({"p1"})), "");
  EXPECT_FALSE(side("fp", "proxies: [").empty());
  // The broken YAML just before was refused and the earlier content stays in use, so the count is
  // still 1.
  EXPECT_EQ(JsonText("getExternalProvider", Quote("fp")).as_object()["count"], 1);
  EXPECT_EQ(side("fp", ProviderFile({"p1", "p2"})), "");
  EXPECT_EQ(JsonText("getExternalProvider", Quote("fp")).as_object()["count"], 2);
  EXPECT_EQ(side("nope", ProviderFile({"p1"})), "external provider is not exist");
  EXPECT_FALSE(Text("sideLoadExternalProvider", Quote(R"({"providerName":1})")).empty());
  EXPECT_EQ(Text("updateExternalProvider", Quote("fp")), "");
  EXPECT_EQ(Text("updateExternalProvider", Quote("nope")), "external provider is not exist");

  // A new profile: requests reach the provider it has now, not the old one.
  WriteFile(home_ + "/other.yaml", ProviderFile({"q1", "q2", "q3"}));
  std::string profile = Profile(FreePort(), 1, rules);
  // The length 9 is that of "./fp.yaml". The rule provider's path is ./rp.yaml, so the search
  // cannot hit it instead.
  profile.replace(profile.find("./fp.yaml"), 9, "./other.yaml");
  Setup(profile);
  auto now = JsonText("getExternalProvider", Quote("fp")).as_object();
  // No new listing was requested after the reload; the three proxies of other.yaml show that the
  // name already leads to the new provider.
  EXPECT_EQ(now["count"], 3);
  EXPECT_TRUE(std::string(now["path"].as_string()).ends_with("/other.yaml"));
  EXPECT_EQ(side("fp", ProviderFile({"r1"})), "");
  EXPECT_EQ(JsonText("getExternalProviders").as_array()[0].as_object()["count"], 1);
  EXPECT_EQ(side("rp", "payload:\n  - example.net\n"), "");
  EXPECT_EQ(JsonText("getExternalProvider", Quote("rp")).as_object()["count"], 1);
  EXPECT_NE(ProviderFile({"r1"}).find("r1"), std::string::npos);
  std::string written;
  {
    // Reads the file back from disk, since the count alone would not show which file the side load
    // wrote. One read is enough for a provider file this short.
    FILE* f = std::fopen((home_ + "/other.yaml").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    written.assign(buf, n);
  }
  EXPECT_NE(written.find("r1"), std::string::npos) << "the side load goes to the current provider's file";
}

TEST_F(Handlers, DeleteFileStaysBelowTheHomeDirectory) {
  fs::create_directories(home_ + "/tree/a/b");
  WriteFile(home_ + "/tree/a/b/f", "x");
  WriteFile(home_ + "/single", "x");
  // The name begins with the full home path, so a check that merely compared string prefixes would
  // take this file for one inside the home directory.
  std::string outside = home_ + "_outside";
  WriteFile(outside, "keep");

  // All of these name the home directory itself: empty and "." relative to it, the others by
  // absolute path, the last through a parent step.
  for (const std::string& p : {std::string(""), std::string("."), home_, home_ + "/", home_ + "/tree/.."}) {
    EXPECT_TRUE(Text("deleteFile", Quote(p)).starts_with("refusing to delete")) << "'" << p << "'";
  }
  EXPECT_TRUE(fs::exists(home_ + "/single"));
  // The second entry reaches the same outside file by a relative path. The message repeats the
  // path as it was given, not its resolved form.
  for (const std::string& p : {outside, std::string("../") + fs::path(outside).filename().string(), std::string("/etc/passwd")}) {
    EXPECT_TRUE(Text("deleteFile", Quote(p)).starts_with("path is not subpath of home directory or SAFE_PATHS: " + p))
        << p;
  }
  EXPECT_TRUE(fs::exists(outside));
  // Deleting what does not exist counts as success.
  EXPECT_EQ(Text("deleteFile", Quote("missing")), "");
  EXPECT_EQ(Text("deleteFile", Quote("single")), "");
  EXPECT_FALSE(fs::exists(home_ + "/single"));
  // An absolute path below the home directory is accepted too, and a directory goes with
  // everything in it.
  EXPECT_EQ(Text("deleteFile", Quote(home_ + "/tree")), "");
  EXPECT_FALSE(fs::exists(home_ + "/tree"));
  EXPECT_TRUE(fs::exists(home_));
  // This file lies beside the home directory, so the teardown would not remove it.
  fs::remove(outside);
}

TEST_F(Handlers, UtilityRequests) {
  WriteFile(home_ + "/fp.yaml", ProviderFile({"p1"}));
  GeoProxy geo;
  Server origin(ServeOrigin);
  std::string local = "http://127.0.0.1:" + std::to_string(origin.port());
  // All four database URLs point at the local origin, so updates do not depend on the Internet.
  Setup(Profile(FreePort(), geo.port(),
                "geox-url:\n  mmdb: " + local + "/mmdb\n  asn: " + local + "/asn\n  geoip: " + local +
                    "/geoip\n  geosite: " + local + "/geosite\n"));

  // No country database in the home directory: an empty answer, and the
  // core goes on serving.
  EXPECT_EQ(Text("getCountryCode", Quote("1.2.3.4")), "");
  EXPECT_EQ(Text("getCountryCode", Quote("not an ip")), "");
  EXPECT_EQ(Call("getIsInit")["data"], true);

  std::string mem = Text("getMemory");
  EXPECT_FALSE(mem.empty());
  // The answer is text made of decimal digits only, with no unit or sign.
  EXPECT_EQ(mem.find_first_not_of("0123456789"), std::string::npos) << mem;

  // The request goes out through the exit proxy, which is the GeoProxy, so ZZ is the country from
  // its fixed answer.
  EXPECT_EQ(Text("getProxyExitCountry", Quote(R"({"proxy-name":"exit","timeout":5000})")), "ZZ");
  // Exactly one connection: the lookup was made once.
  ASSERT_EQ(geo.Connects().size(), 1u);
  EXPECT_TRUE(geo.Connects()[0].starts_with("CONNECT ip-api.com:80 ")) << geo.Connects()[0];
  EXPECT_TRUE(geo.Requests()[0].starts_with("GET /json HTTP/1.1")) << geo.Requests()[0];
  EXPECT_EQ(Text("getProxyExitCountry", Quote(R"({"proxy-name":"nope"})")), "");
  EXPECT_EQ(Text("getProxyExitCountry", Quote("not json")), "");

  auto geo_req = [&](const std::string& type, const std::string& name) {
    bj::object o;
    o["geo-type"] = type;
    o["geo-name"] = name;
    return Text("updateGeoData", Quote(bj::serialize(o)), 20000);
  };
  EXPECT_EQ(geo_req("asn", "ASN.mmdb"), "");
  // A name that leads out of the home directory is refused.
  EXPECT_TRUE(geo_req("MMDB", "../elsewhere.mmdb").starts_with("path is not subpath of home directory"));
  // The local origin answers with no database: the update fails and nothing
  // is left behind.
  EXPECT_FALSE(geo_req("MMDB", "Country.mmdb").empty());
  // A partly written or empty file here could later be taken for a real database.
  EXPECT_FALSE(fs::exists(home_ + "/Country.mmdb"));
  // A number where the type should be a string is answered with an error text; the reply code is
  // still 0, as Text checks.
  EXPECT_FALSE(Text("updateGeoData", Quote(R"({"geo-type":1})")).empty());
}

}  // namespace
}  // namespace handlers_test
