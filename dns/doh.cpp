#include "dns/doh.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/http1/http1.h"
#include "common/http2/http2.h"
#include "common/net/addr.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/tls/client.h"
#include "component/tls/uclient.h"
#include "log/log.h"
#include "transport/http3/client_transport.h"
#include "transport/quic/connection.h"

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

// The connection that learned "h2", handed once to the HTTP/2 sessions.
class FirstConn {
 public:
  explicit FirstConn(net::ConnPtr c) : c_(std::move(c)) {}
  net::ConnPtr Take() {
    std::lock_guard lock(mu_);
    return std::exchange(c_, nullptr);
  }

 private:
  std::mutex mu_;
  net::ConnPtr c_;
};

bool Offers(const DoHOptions& o, std::string_view proto) {
  return std::find(o.HttpVersions.begin(), o.HttpVersions.end(), proto) != o.HttpVersions.end();
}

// A handshake race's loser is closed by whichever side comes last: the
// race once it has decided, or the probe once it has finished.
struct Race {
  std::mutex mu;
  bool over = false;
  task::Event quic_done, tls_done;
  std::optional<Result<quic::ConnectionPtr>> quic;
  std::optional<Result<net::ConnPtr>> tls;
};

// The request head of a query on an HTTP/2 or HTTP/3 stream.
template <typename R>
void FillRequest(R& r, const http1::Request& req, const std::string& scheme, const std::string& authority,
                 const std::string& body) {
  r.method = req.method;
  r.scheme = scheme;
  r.authority = authority;
  r.path = req.target;
  r.headers.push_back({"accept", "application/dns-message"});
  if (!body.empty()) {
    r.headers.push_back({"content-type", "application/dns-message"});
    r.headers.push_back({"content-length", std::to_string(body.size())});
  }
  r.body = !body.empty();
}

// The body (if any), the response head and a bounded answer on an opened
// HTTP/2 or HTTP/3 stream.
template <typename StreamPtr>
Task<Result<Reply>> ExchangeOnStream(StreamPtr st, const std::string& body) {
  if (!body.empty()) {
    auto w = co_await st->Write(net::AsBytes(body));
    if (!w) co_return Fail(w.error());
    (void)st->CloseWrite();
  }
  auto head = co_await st->WaitResponse();
  if (!head) co_return Fail(head.error());
  Reply out;
  out.status = head->status;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF)) break;
      co_return Fail(Error(n.error()).As(ErrBodyRead));
    }
    // An answer larger than a DNS message can be ends the request.
    if (out.body.size() + *n > kMaxAnswer) {
      (void)st->Close();
      co_return Fail(Error(http1::ErrBodyTooLarge).As(ErrBodyRead));
    }
    out.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)st->Close();
  co_return out;
}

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
  HttpClient(const ParsedURL& url, DialFunc dial, PacketDialFunc packet_dial, const DoHOptions& opts,
             std::shared_ptr<tls::SessionCache> sessions)
      : url_(url), dial_(std::move(dial)), packet_dial_(std::move(packet_dial)), opts_(opts),
        sessions_(std::move(sessions)) {}
  // The HTTP/3 transport dials through the client, which it must not keep.
  void Init() {
    std::tie(life_, end_life_) = task::Context::WithCancel(task::Context::Background());
    std::weak_ptr<HttpClient> weak = weak_from_this();
    h3_ = std::make_shared<http3::ClientTransport>(
        [weak](task::Context ctx) -> Task<Result<quic::ConnectionPtr>> { return DialH3Weak(weak, std::move(ctx)); },
        http3::Options{});
  }

  Task<Result<Reply>> RoundTrip(task::Context ctx, http1::Request req, std::string body);
  void Close();
  // One TCP connection to the server with TLS (ALPN as configured).
  Task<Result<net::ConnPtr>> DialTLS(task::Context ctx);
  // One QUIC connection to the server that agreed on "h3".
  Task<Result<quic::ConnectionPtr>> DialH3(task::Context ctx);
  static Task<Result<quic::ConnectionPtr>> DialH3Weak(std::weak_ptr<HttpClient> weak, task::Context ctx) {
    auto self = weak.lock();
    if (!self) co_return Fail(ErrClosed);
    auto c = co_await self->DialH3(std::move(ctx));
    co_return c;
  }

 private:
  enum class Mode { Undecided, TCP, H3 };
  // The transport of this client, chosen by its first query: HTTP/3 alone,
  // or the faster of a QUIC and a TLS handshake when both are offered.
  Task<Result<Mode>> Decide(task::Context ctx);
  // The race of one decision, run for every query waiting on it: under the
  // client's own life, not the first query's, so a query that gives up
  // throws away no handshake the others would then have to redo.
  static Task<void> RunDecision(std::shared_ptr<HttpClient> self, task::Event decided);
  Task<Result<Mode>> RaceHandshakes(task::Context ctx);
  static Task<void> ProbeQUIC(std::shared_ptr<HttpClient> self, std::shared_ptr<Race> race, task::Context ctx);
  static Task<void> ProbeTLS(std::shared_ptr<HttpClient> self, std::shared_ptr<Race> race, task::Context ctx);
  // The race's TLS connection joins the HTTP/1.1 or HTTP/2 connections.
  void Adopt(net::ConnPtr conn);
  Task<Result<Reply>> RoundTripH3(task::Context ctx, const http1::Request& req, std::string body);
  Task<Result<Reply>> RoundTripH2(task::Context ctx, const http1::Request& req, std::string body);
  // The HTTP/2 sessions once a server chose "h2"; the first one runs on the
  // connection that learned it.
  std::shared_ptr<http2::Transport> H2() {
    std::lock_guard lock(mu_);
    return h2_;
  }
  void StartH2(net::ConnPtr first);
  struct Lease {
    net::ConnPtr conn;
    bool fresh = false;
    bool h2 = false;  // the server chose HTTP/2 on this new connection
  };
  Task<Result<Lease>> Acquire(task::Context ctx);
  void Release(net::ConnPtr conn, bool reusable);
  void WakeAll();

  ParsedURL url_;
  DialFunc dial_;
  PacketDialFunc packet_dial_;
  DoHOptions opts_;
  std::shared_ptr<tls::SessionCache> sessions_;
  std::mutex mu_;
  bool closed_ = false;
  Mode mode_ = Mode::Undecided;
  std::optional<task::Event> deciding_;
  std::optional<Error> undecided_;  // why the last decision failed
  task::Context life_ = task::Context::Background();
  task::CancelFunc end_life_;
  http3::ClientTransportPtr h3_;
  int open_ = 0;
  std::vector<IdleConn> idle_;
  std::list<task::Event> waiters_;
  std::shared_ptr<http2::Transport> h2_;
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
  std::shared_ptr<http2::Transport> h2;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
    h2 = std::move(h2_);
  }
  end_life_();
  for (auto& c : drop) (void)c.conn->Close();
  if (h2) h2->Close();
  if (h3_) h3_->Close();
  WakeAll();
}

Task<Result<HttpClient::Mode>> HttpClient::Decide(task::Context ctx) {
  if (url_.scheme == "http" || !Offers(opts_, "h3")) co_return Mode::TCP;
  // HTTP/3 alone is not raced against anything.
  if (!Offers(opts_, "http/1.1") && !Offers(opts_, "h2")) co_return Mode::H3;
  std::optional<task::Event> wait;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(ErrClosed);
    if (mode_ != Mode::Undecided) co_return mode_;
    // Concurrent first queries share one race, so one dial of each kind.
    if (!deciding_) {
      deciding_.emplace();
      start = true;
    }
    wait = *deciding_;
  }
  if (start) {
    auto ex = co_await asio::this_coro::executor;
    task::Spawn(ex, RunDecision(shared_from_this(), *wait), "doh transport race");
  }
  {
    auto decided = wait->Wait();
    auto ended = ctx.Wait();
    co_await (std::move(decided) || std::move(ended));
  }
  if (auto err = ctx.Err()) co_return Fail(*err);
  std::lock_guard lock(mu_);
  if (mode_ != Mode::Undecided) co_return mode_;
  if (closed_) co_return Fail(ErrClosed);
  co_return Fail(undecided_.value_or(Error(ErrClosed)));
}

Task<void> HttpClient::RunDecision(std::shared_ptr<HttpClient> self, task::Event decided) {
  auto m = co_await self->RaceHandshakes(self->life_);
  {
    std::lock_guard lock(self->mu_);
    self->deciding_.reset();
    if (m) self->mode_ = *m;
    else self->undecided_ = m.error();
  }
  decided.Set();
  if (m && *m == Mode::H3)
    log::Debugln("[DNS] [%s://%s] using HTTP/3 for this upstream: QUIC was faster", self->url_.scheme,
                 net::JoinHostPort(self->url_.host, self->url_.port));
}

Task<void> HttpClient::ProbeQUIC(std::shared_ptr<HttpClient> self, std::shared_ptr<Race> race, task::Context ctx) {
  const auto start = net::Clock::now();
  auto s = co_await self->DialH3(ctx);
  if (s)
    log::Debugln("[DNS] elapsed on establishing a QUIC connection: %dms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - start).count());
  bool late;
  {
    std::lock_guard lock(race->mu);
    late = race->over;
    if (!late) race->quic = s;
  }
  if (late && s) (void)(*s)->CloseWithError(http3::kNoError, "");
  race->quic_done.Set();
}

Task<void> HttpClient::ProbeTLS(std::shared_ptr<HttpClient> self, std::shared_ptr<Race> race, task::Context ctx) {
  const auto start = net::Clock::now();
  auto [tctx, cancel] = task::Context::WithTimeout(ctx, std::chrono::seconds(10));
  auto c = co_await self->DialTLS(tctx);
  cancel();
  if (c)
    log::Debugln("[DNS] elapsed on establishing a TLS connection: %dms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - start).count());
  bool late;
  {
    std::lock_guard lock(race->mu);
    late = race->over;
    if (!late) race->tls = c;
  }
  if (late && c) (void)(*c)->Close();
  race->tls_done.Set();
}

// Both handshakes start together; the first one done decides, and its
// connection serves the queries (the race costs no extra handshake). One
// that fails first leaves the choice to the other.
Task<Result<HttpClient::Mode>> HttpClient::RaceHandshakes(task::Context ctx) {
  auto race = std::make_shared<Race>();
  auto ex = co_await asio::this_coro::executor;
  task::Spawn(ex, ProbeQUIC(shared_from_this(), race, ctx), "doh quic probe");
  task::Spawn(ex, ProbeTLS(shared_from_this(), race, ctx), "doh tls probe");
  {
    auto q = race->quic_done.Wait();
    auto t = race->tls_done.Wait();
    auto ended = ctx.Wait();
    co_await (std::move(q) || std::move(t) || std::move(ended));
  }
  bool quic_first = false, failed_first = false;
  {
    std::lock_guard lock(race->mu);
    quic_first = race->quic.has_value();
    failed_first = quic_first ? !*race->quic : (race->tls && !*race->tls);
  }
  if (failed_first) {
    if (!quic_first) log::Debugln("[DNS] probing TLS: %s", race->tls->error().Message());
    auto other = quic_first ? race->tls_done.Wait() : race->quic_done.Wait();
    auto ended = ctx.Wait();
    co_await (std::move(other) || std::move(ended));
  }
  std::optional<Result<quic::ConnectionPtr>> quic;
  std::optional<Result<net::ConnPtr>> tls;
  {
    std::lock_guard lock(race->mu);
    race->over = true;
    quic = std::move(race->quic);
    tls = std::move(race->tls);
  }
  const bool quic_ok = quic && *quic, tls_ok = tls && *tls;
  if (auto err = ctx.Err()) {
    if (quic_ok) (void)(**quic)->CloseWithError(http3::kNoError, "");
    if (tls_ok) (void)(**tls)->Close();
    co_return Fail(*err);
  }
  // TLS failing first chooses HTTP/3 even when QUIC fails too: each query
  // then dials QUIC again.
  if (quic_first ? quic_ok : failed_first) {
    if (tls_ok) (void)(**tls)->Close();
    if (quic_ok) {
      const bool kept = co_await h3_->Adopt(**quic);
      if (!kept) co_return Fail(ErrClosed);
    }
    co_return Mode::H3;
  }
  if (quic_ok) (void)(**quic)->CloseWithError(http3::kNoError, "");
  Error why = quic_first ? quic->error().Wrapf("opening QUIC connection to {}", net::JoinHostPort(url_.host, url_.port))
                         : Error::New("TLS was faster than QUIC, prefer it");
  log::Debugln("[DNS] [%s://%s] using HTTP/2 for this upstream: %s", url_.scheme,
               net::JoinHostPort(url_.host, url_.port), why.Message());
  if (tls_ok) Adopt(std::move(**tls));
  co_return Mode::TCP;
}

void HttpClient::Adopt(net::ConnPtr conn) {
  {
    std::lock_guard lock(mu_);
    open_++;
  }
  if (tls::GetTLSConnectionState(conn.get()).NegotiatedProtocol == "h2")
    StartH2(std::move(conn));
  else
    Release(std::move(conn), true);
}

Task<Result<quic::ConnectionPtr>> HttpClient::DialH3(task::Context ctx) {
  const std::string hostport = net::JoinHostPort(url_.host, url_.port);
  auto pc = co_await packet_dial_(ctx, hostport);
  if (!pc) co_return Fail(pc.error());
  auto cfg = DNSQuicConfig(pc->first, url_.host, opts_.SkipCertVerify, "h3", sessions_,
                           std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout));
  if (!cfg) co_return Fail(cfg.error());
  quic::ClientConfig cc = std::move(*cfg);
  // With a ticket of an earlier connection the queries go as 0-RTT data (a
  // DNS GET is safe to replay); a refused 0-RTT is sent again.
  cc.early_data = true;
  auto conn = co_await quic::Dial(ctx, pc->first, pc->second, cc);
  if (!conn) co_return Fail(conn.error());
  if ((*conn)->Alpn() != "h3") {
    (void)(*conn)->CloseWithError(http3::kNoError, "");
    co_return Failf("the server did not agree on ALPN h3");
  }
  co_return *conn;
}

Task<Result<Reply>> HttpClient::RoundTripH3(task::Context ctx, const http1::Request& req, std::string body) {
  http3::Request r;
  FillRequest(r, req, "https", net::JoinHostPort(url_.host, url_.port), body);
  auto opened = co_await h3_->Open(ctx, std::move(r));
  if (!opened) co_return Fail(opened.error());
  http3::RequestStreamPtr st = *opened;
  (void)st->SetDeadline(net::Clock::now() + kRequestTimeout);
  // The caller's context ends the request at once: the deadline wakes a
  // pending read, the cancel tells the server.
  auto reg = ctx.AfterFunc([st] {
    (void)st->SetDeadline(net::Clock::now());
    st->Cancel(http3::kRequestCancelled);
  });
  auto out = co_await ExchangeOnStream(st, body);
  co_return out;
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
      auto c = co_await DialTLS(ctx);
      if (!c) {
        Release(nullptr, false);
        co_return Fail(c.error());
      }
      const bool h2 = tls::GetTLSConnectionState(c->get()).NegotiatedProtocol == "h2";
      co_return Lease{std::move(*c), true, h2};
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

Task<Result<net::ConnPtr>> HttpClient::DialTLS(task::Context ctx) {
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
  NIMBRA_CO_TRY(auto mode, co_await Decide(ctx));
  if (mode == Mode::H3) co_return co_await RoundTripH3(ctx, req, std::move(body));
  if (!Offers(opts_, "http/1.1") && !Offers(opts_, "h2") && url_.scheme != "http") co_return Fail(ErrDoHNoTCP);
  for (;;) {
    if (auto h2 = H2()) {
      auto r = co_await RoundTripH2(ctx, req, body);
      co_return r;
    }
    NIMBRA_CO_TRY(auto lease, co_await Acquire(ctx));
    if (lease.h2) {
      StartH2(std::move(lease.conn));
      continue;
    }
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

Task<Result<net::ConnPtr>> DialH2(std::weak_ptr<HttpClient> weak, std::shared_ptr<FirstConn> first,
                                  task::Context ctx) {
  if (auto c = first->Take()) co_return c;
  auto self = weak.lock();
  if (!self) co_return Fail(ErrClosed);
  auto c = co_await self->DialTLS(ctx);
  if (!c) co_return Fail(c.error());
  if (tls::GetTLSConnectionState(c->get()).NegotiatedProtocol != "h2") {
    (void)(*c)->Close();
    co_return Failf("the server no longer chose h2");
  }
  co_return c;
}

void HttpClient::StartH2(net::ConnPtr conn) {
  auto first = std::make_shared<FirstConn>(std::move(conn));
  std::weak_ptr<HttpClient> weak = weak_from_this();
  http2::Options o;
  o.ping_interval = opts_.H2PingAfter;
  auto t = std::make_shared<http2::Transport>(
      [weak, first](task::Context ctx) { return DialH2(weak, first, std::move(ctx)); }, o);
  bool close = false;
  {
    std::lock_guard lock(mu_);
    // The connection leaves the HTTP/1.1 count either way.
    open_--;
    if (closed_ || h2_) close = true;
    else h2_ = t;
  }
  if (close) {
    if (auto c = first->Take()) (void)c->Close();
  }
  WakeAll();
}

Task<Result<Reply>> HttpClient::RoundTripH2(task::Context ctx, const http1::Request& req, std::string body) {
  auto t = H2();
  if (!t) co_return Fail(ErrClosed);
  http2::Request r;
  FillRequest(r, req, url_.scheme, net::JoinHostPort(url_.host, url_.port), body);
  auto opened = co_await t->Open(ctx, std::move(r));
  if (!opened) co_return Fail(opened.error());
  http2::StreamPtr st = *opened;
  (void)st->SetDeadline(net::Clock::now() + kRequestTimeout);
  auto reg = ctx.AfterFunc([st] { (void)st->Close(); });
  auto out = co_await ExchangeOnStream(st, body);
  co_return out;
}

class DoHClient final : public Client, public std::enable_shared_from_this<DoHClient> {
 public:
  DoHClient(std::string addr, ParsedURL url, DialFunc dial, PacketDialFunc packet_dial, DoHOptions opts)
      : addr_(std::move(addr)),
        url_(std::move(url)),
        dial_(std::move(dial)),
        packet_dial_(std::move(packet_dial)),
        opts_(std::move(opts)) {}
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
    client_ = NewHttpClient();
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
      client_ = NewHttpClient();
      fresh = client_;
    }
    if (old) old->Close();
    return fresh;
  }

  HttpClientPtr NewHttpClient() const {
    auto c = std::make_shared<HttpClient>(url_, dial_, packet_dial_, opts_, sessions_);
    c->Init();
    return c;
  }

  static bool ShouldRetry(const Error& e) { return e.Is(ErrTimeout) || IsQUICRetryError(e); }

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
  PacketDialFunc packet_dial_;
  DoHOptions opts_;
  // Tickets outlive the HTTP clients that replace each other.
  std::shared_ptr<tls::SessionCache> sessions_ = std::make_shared<tls::SessionCache>();
  std::mutex mu_;
  HttpClientPtr client_;
};

}  // namespace

std::string DoHGetTarget(std::string_view path, std::span<const uint8_t> packed) {
  std::string t(path.substr(0, path.find_first_of("?#")));
  if (t.empty()) t = "/";
  t += "?dns=";
  t += http1::Base64Encode(std::as_bytes(packed), true, false);
  return t;
}

DoHOptions DoHOptionsFromParams(const std::map<std::string, std::string>& params, bool preferH3) {
  auto get = [&](const char* k) {
    auto it = params.find(k);
    return it == params.end() ? std::string_view() : std::string_view(it->second);
  };
  DoHOptions o;
  if (preferH3) o.HttpVersions.push_back("h3");
  if (get("h3") == "true") o.HttpVersions = {"h3"};
  o.SkipCertVerify = get("skip-cert-verify") == "true";
  return o;
}

ClientPtr NewDoHClient(std::string url, DialFunc dial, DoHOptions opts, PacketDialFunc packet_dial) {
  if (!dial) dial = DirectDial;
  if (!packet_dial) packet_dial = DirectPacketDial;
  ParsedURL u = ParseURL(url);
  return std::make_shared<DoHClient>(std::move(url), std::move(u), std::move(dial), std::move(packet_dial),
                                     std::move(opts));
}

}  // namespace nimbra::dns
