#include "dns/doh.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/http1/http1.h"
#include "common/net/addr.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/tls/client.h"
#include "log/log.h"

namespace nimbra::dns {

namespace {

using namespace asio::experimental::awaitable_operators;

// Marks a failure while the body was read ("reading %s"), as opposed to
// sending the request or reading its head ("requesting %s").
const ErrorKind ErrBodyRead{"reading body"};

// At most this many connections per server (HTTP/1.1: one query each at a
// time; further queries wait for one of them).
constexpr int kMaxConns = 2;
constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr auto kIdleTimeout = std::chrono::seconds(300);
constexpr int kMaxRetries = 2;
constexpr size_t kMaxAnswer = 65535;
// Longer GET targets go as a POST: request lines beyond 8 KiB are refused
// by common servers, and a DNS message may be up to 64 KiB.
constexpr size_t kMaxGetTarget = 4096;

struct Reply {
  int status = 0;
  std::string body;
};

struct ParsedURL {
  std::string scheme, host, port, path;
};

ParsedURL ParseURL(std::string_view url) {
  ParsedURL u;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return u;
  u.scheme = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  u.path = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
  if (auto hp = net::SplitHostPort(authority)) {
    std::tie(u.host, u.port) = *hp;
  } else {
    u.host = std::string(authority);
    u.port = u.scheme == "http" ? "80" : "443";
  }
  return u;
}

// One HTTP/1.1 connection kept for later requests, with the moment it went idle.
struct IdleConn {
  net::ConnPtr conn;
  net::TimePoint since;
};

// The HTTP client of one server: its connections, their count and the
// queries waiting for one. Closing it closes every connection it holds and
// those still busy once they come back.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  HttpClient(const ParsedURL& url, DialFunc dial, const DoHOptions& opts) : url_(url), dial_(std::move(dial)), opts_(opts) {}

  Task<Result<Reply>> RoundTrip(task::Context ctx, http1::Request req, std::string body);
  void Close();

 private:
  struct Lease {
    net::ConnPtr conn;
    bool fresh = false;
  };
  Task<Result<Lease>> Acquire(task::Context ctx);
  void Release(net::ConnPtr conn, bool reusable);
  Task<Result<net::ConnPtr>> Dial(task::Context ctx);
  void WakeAll();

  ParsedURL url_;
  DialFunc dial_;
  DoHOptions opts_;
  std::mutex mu_;
  bool closed_ = false;
  int open_ = 0;
  std::vector<IdleConn> idle_;
  std::list<task::Event> waiters_;
};
using HttpClientPtr = std::shared_ptr<HttpClient>;

void HttpClient::WakeAll() {
  std::list<task::Event> w;
  {
    std::lock_guard lock(mu_);
    w.swap(waiters_);
  }
  for (auto& e : w) e.Set();
}

void HttpClient::Close() {
  std::vector<IdleConn> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
  }
  for (auto& c : drop) (void)c.conn->Close();
  WakeAll();
}

Task<Result<HttpClient::Lease>> HttpClient::Acquire(task::Context ctx) {
  for (;;) {
    if (auto err = ctx.Err()) co_return Fail(*err);
    std::optional<task::Event> wait;
    std::vector<net::ConnPtr> stale;
    net::ConnPtr conn;
    bool dial = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Fail(ErrClosed);
      auto now = net::Clock::now();
      while (!idle_.empty()) {
        IdleConn c = std::move(idle_.back());
        idle_.pop_back();
        if (now - c.since > kIdleTimeout) {
          stale.push_back(std::move(c.conn));
          open_--;
          continue;
        }
        conn = std::move(c.conn);
        break;
      }
      if (!conn) {
        if (open_ < kMaxConns) {
          open_++;
          dial = true;
        } else {
          wait = waiters_.emplace_back();
        }
      }
    }
    for (auto& s : stale) (void)s->Close();
    if (conn) co_return Lease{std::move(conn), false};
    if (dial) {
      auto c = co_await Dial(ctx);
      if (!c) {
        Release(nullptr, false);
        co_return Fail(c.error());
      }
      co_return Lease{std::move(*c), true};
    }
    auto woken = wait->Wait();
    auto ended = ctx.Wait();
    co_await (std::move(woken) || std::move(ended));
  }
}

void HttpClient::Release(net::ConnPtr conn, bool reusable) {
  bool close = !reusable;
  {
    std::lock_guard lock(mu_);
    if (closed_) close = true;
    if (close || !conn) {
      open_--;
    } else {
      idle_.push_back({conn, net::Clock::now()});
    }
  }
  if (close && conn) (void)conn->Close();
  WakeAll();
}

Task<Result<net::ConnPtr>> HttpClient::Dial(task::Context ctx) {
  auto dialed = co_await dial_(ctx, "tcp", net::JoinHostPort(url_.host, url_.port));
  if (!dialed) co_return Fail(dialed.error());
  net::ConnPtr tcp = std::move(*dialed);
  if (url_.scheme == "http") co_return tcp;
  auto base = std::make_shared<tls::Config>();
  base->ServerName = url_.host;
  base->InsecureSkipVerify = opts_.SkipCertVerify;
  base->MinVersion = 0x0303;
  ca::Option opt;
  opt.TLSConfig = base;
  auto cfg = ca::GetTLSConfig(opt);
  if (!cfg) {
    (void)tcp->Close();
    co_return Fail(cfg.error());
  }
  (*cfg)->NextProtos = opts_.HttpVersions;
  auto conn = co_await tls::Client(ctx, tcp, *cfg);
  if (!conn) {
    (void)tcp->Close();
    co_return Fail(conn.error());
  }
  co_return net::ConnPtr(std::move(*conn));
}

struct Exchanged {
  Result<Reply> reply;
  bool reusable = false;
};

// One request and its response on a connection, on the connection's own
// executor, bounded by the connection's deadlines.
Task<Exchanged> ExchangeOn(net::ConnPtr conn, std::string head, std::string body) {
  Exchanged out;
  (void)conn->SetDeadline(net::Clock::now() + kRequestTimeout);
  head += body;
  auto w = co_await conn->Write(net::AsBytes(head));
  if (!w) {
    out.reply = Fail(w.error());
    co_return out;
  }
  auto h = co_await http1::ReadHead(*conn);
  if (!h) {
    out.reply = Fail(h.error());
    co_return out;
  }
  auto resp = http1::ParseResponse(h->text);
  if (!resp) {
    out.reply = Fail(resp.error());
    co_return out;
  }
  auto b = co_await http1::ReadBody(*conn, *resp, h->rest, kMaxAnswer);
  if (!b) {
    out.reply = Fail(Error(b.error()).As(ErrBodyRead));
    co_return out;
  }
  (void)conn->SetDeadline(net::kNoDeadline);
  const bool framed = resp->header.Has("Content-Length") || resp->header.Has("Transfer-Encoding") ||
                      resp->status == 204 || resp->status == 304;
  out.reusable = framed && h->rest.Empty() && !http1::EqualFold(resp->header.Get("Connection"), "close");
  out.reply = Reply{resp->status, std::move(*b)};
  co_return out;
}

Task<Result<Reply>> HttpClient::RoundTrip(task::Context ctx, http1::Request req, std::string body) {
  auto self = shared_from_this();
  for (;;) {
    NIMBRA_CO_TRY(auto lease, co_await Acquire(ctx));
    std::string head = http1::Serialize(req);
    // The caller's context ends the request by closing its connection.
    auto conn = lease.conn;
    auto reg = ctx.AfterFunc([conn] { (void)conn->Close(); });
    auto r = co_await asio::co_spawn(conn->GetExecutor(), ExchangeOn(conn, head, body), asio::use_awaitable);
    reg.Stop();
    Release(conn, r.reusable && !ctx.Err());
    if (auto err = ctx.Err()) co_return Fail(*err);
    // An idle connection the server has closed meanwhile is not the
    // query's failure: take the next one, or a new one.
    if (!r.reply && !lease.fresh && !r.reply.error().Is(ErrTimeout) && !r.reply.error().Is(ErrBodyRead)) continue;
    co_return std::move(r.reply);
  }
}

class DoHClient final : public Client, public std::enable_shared_from_this<DoHClient> {
 public:
  DoHClient(std::string addr, ParsedURL url, DialFunc dial, DoHOptions opts)
      : addr_(std::move(addr)), url_(std::move(url)), dial_(std::move(dial)), opts_(std::move(opts)) {}
  ~DoHClient() override {
    if (client_) client_->Close();
  }

  std::string Address() const override { return addr_; }

  void ResetConnection() override {
    HttpClientPtr old;
    {
      std::lock_guard lock(mu_);
      old = std::move(client_);
    }
    if (old) old->Close();
  }

  Task<Result<msg::Msg>> ExchangeContext(task::Context ctx, const msg::Msg& m) override {
    msg::Msg q = m;
    const uint16_t id = m.Id;
    q.Id = 0;
    auto r = co_await Exchange(ctx, q);
    if (r) r->Id = id;
    co_return r;
  }

 private:
  std::pair<HttpClientPtr, bool> GetClient() {
    std::lock_guard lock(mu_);
    if (client_) return {client_, true};
    log::Debugln("[DNS] [%s] creating a new http client", addr_);
    client_ = std::make_shared<HttpClient>(url_, dial_, opts_);
    return {client_, false};
  }

  // A new client in place of `failed` (unless another query replaced it
  // already), the old one closed.
  HttpClientPtr ResetClient(const HttpClientPtr& failed, const Error& cause) {
    HttpClientPtr old, fresh;
    {
      std::lock_guard lock(mu_);
      if (client_ && client_ != failed) return client_;
      old = std::move(client_);
      log::Debugln("[DNS] [%s] re-creating the http client due to %s", addr_, cause.Message());
      client_ = std::make_shared<HttpClient>(url_, dial_, opts_);
      fresh = client_;
    }
    if (old) old->Close();
    return fresh;
  }

  static bool ShouldRetry(const Error& e) { return e.Is(ErrTimeout); }

  Task<Result<msg::Msg>> Exchange(task::Context ctx, const msg::Msg& q) {
    auto [client, cached] = GetClient();
    auto r = co_await ExchangeHTTPS(ctx, client, q);
    for (int i = 0; i < kMaxRetries && cached && !r && ShouldRetry(r.error()) && !ctx.Err(); i++) {
      client = ResetClient(client, r.error());
      r = co_await ExchangeHTTPS(ctx, client, q);
    }
    if (!r && !ctx.Err() && !r.error().Is(ErrCanceled) && !r.error().Is(ErrDeadlineExceeded)) {
      ResetClient(client, r.error());
      co_return Fail(r.error().WithText(r.error().Message() + " (resErr:<nil>)"));
    }
    co_return r;
  }

  Task<Result<msg::Msg>> ExchangeHTTPS(task::Context ctx, HttpClientPtr client, const msg::Msg& q) {
    auto packed = q.Pack();
    if (!packed) co_return Fail(packed.error().Wrap("packing message"));
    http1::Request req;
    std::string body;
    req.target = DoHGetTarget(url_.path, *packed);
    if (req.target.size() > kMaxGetTarget) {
      req.method = "POST";
      req.target = url_.path;
      body.assign(packed->begin(), packed->end());
    }
    req.header.Add("Host", net::JoinHostPort(url_.host, url_.port));
    req.header.Add("Accept", "application/dns-message");
    if (req.method == "POST") {
      req.header.Add("Content-Type", "application/dns-message");
      req.header.Add("Content-Length", std::to_string(body.size()));
    }
    auto reply = co_await client->RoundTrip(ctx, std::move(req), std::move(body));
    if (!reply) {
      if (reply.error().Is(ErrBodyRead)) co_return Fail(reply.error().Wrapf("reading {}", addr_));
      co_return Fail(reply.error().Wrapf("requesting {}", addr_));
    }
    if (reply->status != 200)
      co_return Failf("expected status {}, got {} from {}", 200, reply->status, addr_);
    auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply->body.data()), reply->body.size());
    auto answer = msg::Msg::Unpack(span);
    if (!answer)
      co_return Fail(answer.error().WithText(
          fmt::format("unpacking response from {}: body is {}: {}", addr_, reply->body, answer.error().Message())));
    if (answer->Id != 0) co_return Fail(ErrIdMismatch);
    co_return std::move(*answer);
  }

  std::string addr_;
  ParsedURL url_;
  DialFunc dial_;
  DoHOptions opts_;
  std::mutex mu_;
  HttpClientPtr client_;
};

Task<Result<net::ConnPtr>> DirectDial(task::Context ctx, std::string network, std::string address) {
  return dialer::DialContext(std::move(ctx), std::move(network), std::move(address));
}

}  // namespace

std::string DoHGetTarget(std::string_view path, std::span<const uint8_t> packed) {
  std::string t(path.substr(0, path.find_first_of("?#")));
  if (t.empty()) t = "/";
  t += "?dns=";
  t += http1::Base64Encode(std::as_bytes(packed), true, false);
  return t;
}

Result<DoHOptions> DoHOptionsFromParams(const std::map<std::string, std::string>& params, bool preferH3) {
  (void)preferH3;
  auto get = [&](const char* k) {
    auto it = params.find(k);
    return it == params.end() ? std::string_view() : std::string_view(it->second);
  };
  if (get("h3") == "true") return Fail(ErrDoHH3);
  DoHOptions o;
  o.SkipCertVerify = get("skip-cert-verify") == "true";
  return o;
}

ClientPtr NewDoHClient(std::string url, DialFunc dial, DoHOptions opts) {
  if (!dial) dial = DirectDial;
  ParsedURL u = ParseURL(url);
  return std::make_shared<DoHClient>(std::move(url), std::move(u), std::move(dial), std::move(opts));
}

}  // namespace nimbra::dns
