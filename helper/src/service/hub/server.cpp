#include "helper/src/service/hub/server.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <memory>

#include "common/task/blocking.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "helper/src/service/hub/http.h"
#include "helper/src/service/hub/start_params.h"

namespace nimbra::helper {

namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

constexpr auto kIdleLimit = std::chrono::seconds(60);     // between requests
constexpr auto kRequestLimit = std::chrono::seconds(30);  // reading one request, writing its reply
constexpr char kTextUtf8[] = "text/plain; charset=utf-8";

struct Reply {
  int status = 200;
  std::string content_type = kTextUtf8;
  std::string body;
};

Reply Refuse(int status, std::string body) { return {status, kTextUtf8, std::move(body)}; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Browsers add Origin or Sec-Fetch-Site to every request a page makes and a
// page cannot choose its Host; native callers send neither header and name
// the loopback address, so these three keep web pages (and DNS rebinding)
// away from an interface that starts programs.
std::optional<Reply> Guard(const http::Request& req, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  auto host = req.Header("Host");
  if (req.HeaderCount("Host") != 1 ||
      !(EqualFold(*host, "127.0.0.1" + suffix) || EqualFold(*host, "localhost" + suffix)))
    return Refuse(403, "forbidden: host not allowed");
  if (req.HeaderCount("Origin") || req.HeaderCount("Sec-Fetch-Site"))
    return Refuse(403, "forbidden: requests from web pages are not allowed");
  return std::nullopt;
}

bool IsJson(std::string_view content_type) {
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  return EqualFold(essence, "application/json");
}

Task<Reply> Route(const http::Request& req, CoreControl& core) {
  std::string_view segment = http::FirstSegment(req.target);
  if (segment == "ping") co_return Reply{200, kTextUtf8, core.ExpectedSha256()};
  if (segment == "start") {
    if (auto ct = req.Header("Content-Type"); ct && !IsJson(*ct))
      co_return Refuse(415, "The request's content-type is not supported");
    auto params = DecodeStartParams(req.body);
    if (!params) co_return Refuse(400, "Request body deserialize error: " + params.error().Message());
    std::string arg = std::move(*params);
    // Only trivially copyable captures: g++ 12 destroys a coroutine argument's string member twice.
    auto start = [&core, &arg] { return core.StartCore(arg); };
    std::string text = co_await task::RunBlocking(start);
    co_return Reply{200, kTextUtf8, std::move(text)};
  }
  if (segment == "stop") {
    std::string text = co_await task::RunBlocking([&core] { return core.StopCore(); });
    co_return Reply{200, kTextUtf8, std::move(text)};
  }
  if (segment == "logs") {
    std::string text = co_await task::RunBlocking([&core] { return core.LogsText(); });
    co_return Reply{200, "text/plain", std::move(text)};
  }
  co_return Reply{404, "", ""};
}

// The user whose socket opened a connection, found by the connection's exact
// 4-tuple: the client's address and port with the helper's as its peer. A
// socket of another user that shares the client's port (SO_REUSEADDR) but
// talks elsewhere never answers for it.
std::optional<uint32_t> ConnectionOwnerUid(const tcp::endpoint& client, const tcp::endpoint& helper) {
  if (!client.address().is_v4() || !helper.address().is_v4()) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  auto& id = msg.req.id;
  id.idiag_sport = htons(client.port());
  id.idiag_dport = htons(helper.port());
  auto src = client.address().to_v4().to_bytes(), dst = helper.address().to_v4().to_bytes();
  std::memcpy(&id.idiag_src[0], src.data(), 4);
  std::memcpy(&id.idiag_dst[0], dst.data(), 4);
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uint32_t> uid;
  alignas(nlmsghdr) char buf[8192];
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof msg) {
    ssize_t n;
    do n = ::recv(fd, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (d->id.idiag_sport == id.idiag_sport && d->id.idiag_dport == id.idiag_dport &&
          d->id.idiag_src[0] == id.idiag_src[0] && d->id.idiag_dst[0] == id.idiag_dst[0])
        uid = d->idiag_uid;
    }
  }
  ::close(fd);
  return uid;
}

// Whether a listening TCP socket (IPv4, or IPv6 that may take IPv4 too)
// holds `port` on the loopback or the wildcard address. Such a holder stays
// until its program ends, so binding again cannot help; an outgoing
// connection that happens to hold the port as its local one ends by itself.
bool PortHasListener(uint16_t port) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  bool found = false;
  for (int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = static_cast<uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = 1u << 10;  // TCP_LISTEN
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof msg) break;
    alignas(nlmsghdr) char buf[16384];
    for (bool more = true; more;) {
      ssize_t n;
      do n = ::recv(fd, buf, sizeof buf, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) break;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          more = false;
          break;
        }
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(d->id.idiag_sport) != port) continue;
        uint32_t v4 = ntohl(d->id.idiag_src[0]);
        bool v6_any = family == AF_INET6 && !d->id.idiag_src[0] && !d->id.idiag_src[1] && !d->id.idiag_src[2] &&
                      !d->id.idiag_src[3];
        if ((family == AF_INET && (v4 == 0 || v4 == INADDR_LOOPBACK)) || v6_any) found = true;
      }
    }
  }
  ::close(fd);
  return found;
}

Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  HttpServer(tcp::acceptor acceptor, CoreControl& core, const ServeSettings& settings)
      : acceptor_(std::move(acceptor)), core_(core), settings_(settings) {}

  // Accepts until Shutdown, then finishes once every connection is gone.
  Task<void> Run() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(task::Workers().Next(), use_nothrow);
      if (ec) {
        std::lock_guard lock(mu_);
        if (shutting_ || !acceptor_.is_open()) break;
      }
      if (ec) {
        co_await Sleep(std::chrono::milliseconds(100));  // out of descriptors, say: let some close
        continue;
      }
      auto conn = std::make_shared<Conn>(std::move(sock));
      {
        std::lock_guard lock(mu_);
        if (shutting_) continue;  // closes the socket
        conns_[conn.get()] = conn;
      }
      auto ex = conn->sock.get_executor();
      task::Spawn(ex, Serve(conn), "helper connection");
    }
    {
      std::lock_guard lock(mu_);
      accepting_ = false;
      if (conns_.empty()) drained_.Set();
    }
    co_await drained_.Wait();
  }

  // From any thread: stop accepting, close idle connections, let requests
  // being answered finish and close after their reply.
  void Shutdown() {
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lock(mu_);
      if (shutting_) return;
      shutting_ = true;
      for (auto& [_, c] : conns_) conns.push_back(c);
    }
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
    });
    for (auto& c : conns)
      asio::post(c->sock.get_executor(), [c] {
        c->draining = true;
        if (c->idle) c->Close();
      });
  }

  // Closes every connection still open.
  void CloseAll() {
    std::lock_guard lock(mu_);
    for (auto& [_, c] : conns_) asio::post(c->sock.get_executor(), [c] { c->Close(); });
  }

 private:
  struct Conn {
    explicit Conn(tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
    void Close() {
      boost::system::error_code ec;
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
    tcp::socket sock;
    asio::steady_timer timer;
    // Touched only on the connection's executor.
    bool idle = true;  // waiting for the first byte of a request
    bool draining = false;
    std::optional<bool> user_ok;
  };

  // Reads more bytes into `in` within the limit; false on end, error or time-out.
  static Task<bool> ReadMore(Conn& c, std::string& in, std::chrono::seconds limit) {
    char buf[4096];
    c.timer.expires_after(limit);
    auto r = co_await (c.sock.async_read_some(asio::buffer(buf), use_nothrow) || c.timer.async_wait(use_nothrow));
    if (r.index() != 0) co_return false;
    auto [ec, n] = std::get<0>(r);
    if (ec || n == 0) co_return false;
    in.append(buf, n);
    co_return true;
  }

  static Task<bool> Write(Conn& c, std::string data) {
    c.timer.expires_after(kRequestLimit);
    auto r = co_await (asio::async_write(c.sock, asio::buffer(data), use_nothrow) || c.timer.async_wait(use_nothrow));
    if (r.index() != 0) co_return false;
    auto [ec, n] = std::get<0>(r);
    co_return !ec;
  }

  Task<bool> UserAllowed(Conn& c) {
    if (!settings_.allowed_uid) co_return true;
    if (!c.user_ok) {
      boost::system::error_code ec, ec2;
      auto peer = c.sock.remote_endpoint(ec);
      auto local = c.sock.local_endpoint(ec2);
      bool ok = false;
      if (!ec && !ec2) {
        auto find = [&peer, &local] { return ConnectionOwnerUid(peer, local); };
        auto uid = co_await task::RunBlocking(find);
        ok = uid && *uid == *settings_.allowed_uid;
      }
      c.user_ok = ok;
    }
    co_return *c.user_ok;
  }

  Task<void> Serve(std::shared_ptr<Conn> conn) {
    // The last connection's end lets Run return and its owner free the
    // server while this still holds mu_ below: it lives until this ends.
    auto self = shared_from_this();
    Conn& c = *conn;
    std::string in;
    for (;;) {
      c.idle = in.empty();
      if (c.draining && c.idle) break;
      std::optional<size_t> end;
      bool ok = true;
      while (ok && !(end = http::FindHeadEnd(in))) {
        if (in.size() > http::kMaxHead) break;
        std::chrono::seconds limit = c.idle ? std::chrono::seconds(kIdleLimit) : kRequestLimit;
        ok = co_await ReadMore(c, in, limit);
        if (ok) c.idle = false;
      }
      if (!ok) break;
      if (!end) {
        co_await Write(c, http::Response(431, kTextUtf8, "request head too large", false, false));
        break;
      }
      http::HeadResult head = http::ParseHead(std::string_view(in).substr(0, *end));
      in.erase(0, *end);
      if (head.status) {
        co_await Write(c, http::Response(head.status, kTextUtf8, std::string(http::Reason(head.status)), false, false));
        break;
      }
      http::Request& req = head.request;
      if (head.body != http::BodyKind::kNone && req.HasToken("Expect", "100-continue") && in.empty())
        if (!co_await Write(c, "HTTP/1.1 100 Continue\r\n\r\n")) break;
      if (head.body == http::BodyKind::kLength) {
        while (ok && in.size() < head.length) ok = co_await ReadMore(c, in, kRequestLimit);
        if (!ok) break;
        req.body = in.substr(0, head.length);
        in.erase(0, head.length);
      } else if (head.body == http::BodyKind::kChunked) {
        size_t used = 0;
        http::ChunkState st;
        while ((st = http::DecodeChunked(in, req.body, used)) == http::ChunkState::kNeedMore && ok)
          ok = co_await ReadMore(c, in, kRequestLimit);
        if (!ok) break;
        if (st != http::ChunkState::kDone) {
          int status = st == http::ChunkState::kTooLarge ? 413 : 400;
          co_await Write(c, http::Response(status, kTextUtf8, std::string(http::Reason(status)), false, false));
          break;
        }
        in.erase(0, used);
      }
      Reply reply;
      if (auto refusal = Guard(req, settings_.port)) {
        reply = std::move(*refusal);
      } else if (!co_await UserAllowed(c)) {
        reply = Refuse(403, "forbidden: user not allowed");
      } else {
        reply = co_await Route(req, core_);
      }
      bool keep = req.KeepAlive() && !c.draining;
      bool head_only = req.method == "HEAD";
      if (!co_await Write(c, http::Response(reply.status, reply.content_type, reply.body, keep, head_only))) break;
      if (!keep) break;
    }
    c.Close();
    std::lock_guard lock(mu_);
    conns_.erase(&c);
    if (!accepting_ && conns_.empty()) drained_.Set();
  }

  tcp::acceptor acceptor_;
  CoreControl& core_;
  ServeSettings settings_;
  std::mutex mu_;
  bool shutting_ = false;
  bool accepting_ = true;
  std::map<Conn*, std::shared_ptr<Conn>> conns_;
  task::Event drained_;
};

Result<tcp::acceptor> Bind(const Executor& ex, uint16_t port) {
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(128, ec);
  if (ec) return Fail(Error::New(ec.message()));
  return acc;
}

}  // namespace

Task<Result<>> ServeHelper(StatusSink& status, StopReceiver stop, CoreControl& core, const HelperLog& log,
                           ServeSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  const std::string where = "127.0.0.1:" + std::to_string(settings.port);
  std::shared_ptr<HttpServer> server;
  for (uint32_t attempt = 1;; attempt++) {
    if (stop.Value()) co_return Ok();
    auto acc = Bind(ex, settings.port);
    if (acc) {
      server = std::make_shared<HttpServer>(std::move(*acc), core, settings);
      break;
    }
    const std::string& why = acc.error().Message();
    const std::string line = "[helper] bind " + where + " failed (attempt " + std::to_string(attempt) + "/" +
                             std::to_string(kBindAttempts) + "): " + why;
    log.Append(line);
    // Whoever started the helper by hand sees it at once, not only in the log.
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    // Another program's listener keeps the port for its whole life: waiting
    // for it only delays the same failure. A socket that does not listen
    // (often an outgoing connection that Linux handed the port, which lies
    // in its ephemeral range unless reserved) may go away: that is retried.
    const bool in_use = why == std::strerror(EADDRINUSE);
    if (in_use && PortHasListener(settings.port)) {
      co_return Fail(Error::New("bind helper server " + where + ": " + why + " (another program listens on port " +
                                std::to_string(settings.port) + ")"));
    }
    if (attempt >= kBindAttempts) {
      std::string hint = in_use ? " (held by a socket that does not listen, such as an outgoing connection: "
                                  "reserve the port with net.ipv4.ip_local_reserved_ports, see the README)"
                                : "";
      co_return Fail(Error::New("bind helper server " + where + ": " + why + hint));
    }
    co_await Sleep(settings.bind_pause);
  }
  if (auto r = status.Report(RunningStatus()); !r) co_return Fail(r.error().Wrap("report helper service running"));

  // The server's own shutdown trigger, and its run.
  task::Event finished;
  task::Spawn(ex, [](std::shared_ptr<HttpServer> s, StopReceiver rx) -> Task<void> {
    co_await WaitForStop(rx);
    s->Shutdown();
  }(server, stop), "helper shutdown trigger");
  task::Spawn(ex, [](std::shared_ptr<HttpServer> s, task::Event done) -> Task<void> {
    co_await s->Run();
    done.Set();
  }(server, finished), "helper server");

  auto first = co_await (WaitForStop(stop) || finished.Wait());
  if (first.index() == 0 || stop.Value()) {
    (void)status.Report(StopPendingStatus());
    auto drained = co_await (finished.Wait() || Sleep(settings.grace));
    if (drained.index() != 0) log.Append("[helper] connections still open after the grace period, closing them");
  }
  auto kill = [&core] {
    core.KillCore();
    return 0;
  };
  co_await task::RunBlocking(kill);
  server->Shutdown();
  server->CloseAll();
  // Requests still inside an operation finish it (each is bounded); a start
  // that slipped in meanwhile is stopped too.
  co_await finished.Wait();
  co_await task::RunBlocking(kill);
  co_return Ok();
}

}  // namespace nimbra::helper
