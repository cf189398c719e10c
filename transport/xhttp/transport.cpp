/*
 * Sends HTTP requests over HTTP/1.1, HTTP/2 or HTTP/3 behind one interface and shares the
 * resulting transports among callers. Start puts the head, and a body that is not streamed, on a
 * connection or stream and returns an Exchange, on which WaitResponse comes before the first Read.
 * HTTP/1.1 gives a connection to one exchange at a time and takes it back once the response was
 * read to its end, while the other two open streams on an inner transport. The reuse part hands
 * out handles on counted entries, and the last handle given back shuts an entry that has used up
 * its limits.
 */
#include "transport/xhttp/transport.h"

#include <algorithm>

#include <fmt/format.h>

#include "transport/http3/client_transport.h"
#include "transport/xhttp/h1.h"

namespace nimbra::xhttp {

namespace {

constexpr size_t kMaxResponseHead = 64 * 1024;
constexpr auto kIdleClose = std::chrono::seconds(300);
constexpr auto kDefaultPing = std::chrono::seconds(45);
constexpr auto kDefaultQuicKeepAlive = std::chrono::seconds(10);
// The count of uses left for an entry without a request limit. A large finite number lets
// GetTransport count down and compare in the same way for both cases.
constexpr int32_t kUnlimitedRequests = (1 << 30) - 1;

// Only the head is built here; Start appends a whole body itself. A streamed body has no known
// length and so goes chunked, while a present but empty body still gets "Content-Length: 0".
std::string H1Head(const Request& r, bool streamed) {
  http1::Request req;
  req.method = r.method;
  req.target = r.Target();
  req.header.Add("Host", r.host);
  for (const auto& [k, v] : r.header.Fields()) req.header.Add(k, v);
  if (streamed) req.header.Set("Transfer-Encoding", "chunked");
  else if (r.has_body) req.header.Set("Content-Length", std::to_string(r.body.size()));
  return http1::Serialize(req);
}

class H1Transport;

// A raw connection with the leg's TLS step on it.
// By value: the coroutine may outlive the transport that called it.
Task<Result<net::ConnPtr>> DialAndWrap(DialRawFunc dial, WrapTLSFunc wrap, task::Context ctx, bool h2) {
  auto raw = co_await dial(ctx);
  if (!raw) co_return Fail(raw.error());
  // The raw connection stays referenced here during the TLS step, so that a failed step can close
  // it. After success the caller sees only the wrapped connection.
  auto c = co_await wrap(ctx, *raw, h2);
  if (!c) {
    (void)(*raw)->Close();
    co_return Fail(c.error());
  }
  co_return *c;
}

// One HTTP/1.1 exchange on a connection of its own (a kept-alive one for a
// request whose body went out with its head).
class H1Exchange final : public Exchange {
 public:
  H1Exchange(std::shared_ptr<H1Transport> t, net::ConnPtr c, std::string bytes, bool reused, bool streamed)
      : t_(std::move(t)), conn_(std::move(c)), bytes_(std::move(bytes)), reused_(reused), streamed_(streamed) {}
  ~H1Exchange() override { (void)Close(); }

  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    // body_ exists only after WaitResponse has parsed the head, because the framing of the body
    // comes from that head.
    if (!body_) co_return Fail(ErrNoResponseYet());
    auto r = co_await body_->Read(buf);
    co_return r;
  }
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    // Without a streamed body the whole request went out in Start, so further bytes would fall
    // outside the announced message. The count returned is that of the payload, without the chunk
    // framing.
    if (!streamed_) co_return Fail(ErrNotSupported);
    auto w = co_await h1::WriteChunk(*conn_, buf);
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }
  Task<Result<Head>> WaitResponse() override;
  Result<> Close() override;
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  static Error ErrNoResponseYet() { return Error(ErrNotSupported, "xhttp: response body before its head"); }
  std::shared_ptr<H1Transport> t_;
  net::ConnPtr conn_;
  std::string bytes_;  // the whole request, for one resend on a fresh connection
  bool reused_, streamed_;
  // Decided by WaitResponse from the response head and read by Close; until a head was parsed the
  // connection is not kept.
  bool keep_ = false;
  bool closed_ = false;
  std::shared_ptr<h1::BodyReader> body_;
};

// Owns the idle HTTP/1.1 connections and knows the busy ones by weak reference. Each exchange
// holds a shared pointer to it, so that it can hand its connection back or dial again even after
// the caller has dropped the transport.
class H1Transport final : public RoundTripper, public std::enable_shared_from_this<H1Transport> {
 public:
  H1Transport(DialRawFunc d, WrapTLSFunc w) : dial_(std::move(d)), wrap_(std::move(w)) {}

  Task<Result<net::ConnPtr>> Connect(task::Context ctx) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(ErrTransportClosed);
    }
    auto c = co_await DialAndWrap(dial_, wrap_, std::move(ctx), false);
    if (!c) co_return Fail(c.error());
    Track(*c);
    co_return *c;
  }

  Task<Result<ExchangePtr>> Start(task::Context ctx, const Request& r, bool streamed) override {
    std::string bytes = H1Head(r, streamed);
    if (!streamed && r.has_body) bytes += r.body;
    net::ConnPtr c;
    // Only a request held whole in memory may take a kept connection, because it can be sent again
    // if that connection turns out to be dead. A streamed one always dials.
    if (!streamed) c = TakeIdle(co_await asio::this_coro::executor);
    const bool reused = c != nullptr;
    if (!c) {
      auto fresh = co_await Connect(ctx);
      if (!fresh) co_return Fail(fresh.error());
      c = *fresh;
    }
    auto w = co_await c->Write(net::AsBytes(bytes));
    // A write failure on a kept connection gets one retry on a fresh one. On a connection dialled
    // just now the same failure goes to the caller.
    if (!w && reused) {
      (void)c->Close();
      auto fresh = co_await Connect(ctx);
      if (!fresh) co_return Fail(fresh.error());
      c = *fresh;
      w = co_await c->Write(net::AsBytes(bytes));
    }
    if (!w) {
      (void)c->Close();
      co_return Fail(w.error());
    }
    if (streamed) bytes.clear();
    // The exchange is told whether the connection came from the idle list. After the redial above
    // the flag is still true, so WaitResponse may dial once more.
    co_return std::make_shared<H1Exchange>(shared_from_this(), c, std::move(bytes), reused, streamed);
  }

  void PutIdle(net::ConnPtr c) {
    std::lock_guard lk(mu_);
    if (closed_) {
      (void)c->Close();
      return;
    }
    idle_.push_back({std::move(c), std::chrono::steady_clock::now()});
  }

  void Close() override {
    std::vector<std::weak_ptr<net::Conn>> all;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      idle_.clear();
      // The list is moved out under the lock and its connections are closed after the lock is
      // released, so mu_ is not held during those Close calls.
      all.swap(all_);
    }
    for (auto& w : all)
      if (auto c = w.lock()) (void)c->Close();
  }

 private:
  // A kept connection serves only requests on its own executor (a shared
  // transport's tunnels may run on others).
  net::ConnPtr TakeIdle(const Executor& ex) {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    // Idle connections have no timer of their own: those that reached kIdleClose are closed here,
    // when the next request looks for one.
    std::erase_if(idle_, [&](auto& e) {
      if (now - e.second < kIdleClose) return false;
      (void)e.first->Close();
      return true;
    });
    // Searches from the back, so the connection returned last is used first, as it has had the
    // least time to be dropped by the server.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->first->GetExecutor() != ex) continue;
      auto c = std::move(it->first);
      // A reverse iterator's base() points one element past it, hence the step to the next one
      // before converting for erase.
      idle_.erase(std::next(it).base());
      return c;
    }
    return nullptr;
  }
  void Track(const net::ConnPtr& c) {
    std::lock_guard lk(mu_);
    // Expired references are swept on each new connection, which keeps the list from growing with
    // every connection ever dialled.
    std::erase_if(all_, [](const auto& w) { return w.expired(); });
    all_.push_back(c);
  }

  DialRawFunc dial_;
  WrapTLSFunc wrap_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::pair<net::ConnPtr, std::chrono::steady_clock::time_point>> idle_;
  std::vector<std::weak_ptr<net::Conn>> all_;
};

// Reads and parses the response head, then sets up the body reader that Read needs. If a kept
// connection yields no head, the saved request is sent once more on a new connection; the attempt
// counter makes a second failure final.
Task<Result<Exchange::Head>> H1Exchange::WaitResponse() {
  for (int attempt = 0;; attempt++) {
    auto head = co_await http1::ReadHead(*conn_, kMaxResponseHead);
    if (!head && reused_ && attempt == 0 && !streamed_) {
      // A kept connection the server closed meanwhile: once more on a new one.
      (void)conn_->Close();
      auto fresh = co_await t_->Connect(task::Context::Background());
      if (!fresh) co_return Fail(fresh.error());
      conn_ = *fresh;
      auto w = co_await conn_->Write(net::AsBytes(bytes_));
      if (!w) co_return Fail(w.error());
      continue;
    }
    if (!head) co_return Fail(head.error());
    NIMBRA_CO_TRY(auto resp, http1::ParseResponse(head->text));
    NIMBRA_CO_TRY(auto framing, h1::ResponseFraming(resp));
    // A body that runs to the end of the connection uses that connection up, so only the other
    // framings allow it to be kept, and only if the server did not announce a close.
    keep_ = !streamed_ && !http1::EqualFold(resp.header.Get("Connection"), "close") &&
            framing.first != h1::Framing::kToEOF;
    // Bytes that arrived together with the head already belong to the body, so they go to the
    // reader first.
    body_ = std::make_shared<h1::BodyReader>(conn_, std::move(head->rest), framing.first, framing.second);
    bytes_.clear();
    co_return Head{resp.status, resp.Status()};
  }
}

// Returns the connection to the transport only when the body was read to its end and no bytes are
// left over; otherwise the next response would start in the middle of old data. The flag makes the
// later call from the destructor do nothing.
Result<> H1Exchange::Close() {
  if (closed_) return Ok();
  closed_ = true;
  if (keep_ && body_ && body_->Done()) {
    if (auto rest = body_->TakeRest(); rest.Len() == 0) {
      t_->PutIdle(conn_);
      return Ok();
    }
  }
  return conn_->Close();
}

// One request on an HTTP/2 or HTTP/3 stream.
template <typename StreamPtr>
class StreamExchange final : public Exchange {
 public:
  explicit StreamExchange(StreamPtr st) : st_(std::move(st)) {}
  ~StreamExchange() override { (void)st_->Close(); }
  Executor GetExecutor() const override { return st_->GetExecutor(); }
  Task<Result<size_t>> Read(net::MutableBytes buf) override { return st_->Read(buf); }
  Task<Result<size_t>> Write(net::ConstBytes buf) override { return st_->Write(buf); }
  Task<Result<Head>> WaitResponse() override {
    auto r = co_await st_->WaitResponse();
    if (!r) co_return Fail(r.error());
    co_return Head{r->status, fmt::format("{} {}", r->status, http1::StatusText(r->status))};
  }
  Result<> Close() override { return st_->Close(); }
  Result<> CloseWrite() override { return st_->CloseWrite(); }
  net::Addr LocalAddr() const override { return st_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return st_->RemoteAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return st_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return st_->SetWriteDeadline(t); }

 private:
  StreamPtr st_;
};
using H2Exchange = StreamExchange<http2::StreamPtr>;
using H3Exchange = StreamExchange<http3::RequestStreamPtr>;

bool HopByHop(std::string_view lower) {
  return lower == "host" || lower == "connection" || lower == "transfer-encoding" || lower == "keep-alive" ||
         lower == "upgrade" || lower == "proxy-connection" || lower == "te";
}

// The request head on HTTP/2 or HTTP/3: lower-case names, no hop-by-hop
// fields, the length of a body sent whole.
template <typename Req>
Req RequestHead(const Request& r, bool streamed) {
  Req q;
  q.method = r.method;
  q.authority = r.host;
  q.path = r.Target();
  // Tells the stream whether body bytes will follow the head. This must agree with SendBody, which
  // writes nothing for an empty body.
  q.body = streamed || (r.has_body && !r.body.empty());
  for (const auto& [k, v] : r.header.Fields()) {
    std::string name = k;
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Host travels as the authority, and the other names skipped here describe a single HTTP/1.1
    // connection. The test expects the lower-case name made just above.
    if (HopByHop(name)) continue;
    q.headers.push_back({std::move(name), v});
  }
  if (!streamed && r.has_body) q.headers.push_back({"content-length", std::to_string(r.body.size())});
  return q;
}

// A body that is not streamed goes out whole after the head.
template <typename StreamPtr>
Task<Result<>> SendBody(StreamPtr st, const Request& r, bool streamed) {
  if (streamed || !r.has_body || r.body.empty()) co_return Ok();
  auto w = co_await st->Write(net::AsBytes(r.body));
  if (!w) co_return Fail(w.error());
  // Closing the write side marks the end of the request body. A streamed body leaves it open for
  // the caller to end.
  co_return st->CloseWrite();
}

class H2Transport final : public RoundTripper {
 public:
  H2Transport(DialRawFunc dial, WrapTLSFunc wrap, http2::Options o)
      : t_(std::make_shared<http2::Transport>(
            [dial = std::move(dial), wrap = std::move(wrap)](task::Context ctx) {
              return DialAndWrap(dial, wrap, std::move(ctx), true);
            },
            o)) {}

  Task<Result<ExchangePtr>> Start(task::Context ctx, const Request& r, bool streamed) override {
    auto q = RequestHead<http2::Request>(r, streamed);
    auto st = co_await t_->Open(ctx, std::move(q));
    if (!st) co_return Fail(st.error());
    // The exchange is made before the body is sent, so if sending fails its destructor closes the
    // stream.
    auto ex = std::make_shared<H2Exchange>(*st);
    auto sent = co_await SendBody(*st, r, streamed);
    if (!sent) co_return Fail(sent.error());
    co_return ExchangePtr(ex);
  }
  void Close() override { t_->Close(); }

 private:
  http2::TransportPtr t_;
};

class H3Transport final : public RoundTripper {
 public:
  H3Transport(DialQUICFunc dial, quic::TransportConfig tc)
      : t_(std::make_shared<http3::ClientTransport>(
            [dial = std::move(dial), tc](task::Context ctx) { return dial(std::move(ctx), tc); }, http3::Options{})) {}

  Task<Result<ExchangePtr>> Start(task::Context ctx, const Request& r, bool streamed) override {
    auto q = RequestHead<http3::Request>(r, streamed);
    auto st = co_await t_->Open(ctx, std::move(q));
    if (!st) co_return Fail(st.error());
    auto ex = std::make_shared<H3Exchange>(*st);
    auto sent = co_await SendBody(*st, r, streamed);
    if (!sent) co_return Fail(sent.error());
    co_return ExchangePtr(ex);
  }
  void Close() override { t_->Close(); }

 private:
  http3::ClientTransportPtr t_;
};

}  // namespace

bool UsesH3(const std::vector<std::string>& alpn) { return alpn.size() == 1 && alpn[0] == "h3"; }
// Everything that is not one of the two exact single-entry lists counts as HTTP/2, so an empty
// list and {"h2", "http/1.1"} both give true.
bool UsesH2(const std::vector<std::string>& alpn) {
  return !(alpn.size() == 1 && alpn[0] == "http/1.1") && !UsesH3(alpn);
}

// Chooses the protocol from the ALPN list alone. HTTP/3 uses only dialQUIC, and the other two use
// only dial and wrap.
RoundTripperPtr NewTransport(DialRawFunc dial, WrapTLSFunc wrap, const std::vector<std::string>& alpn,
                             std::chrono::seconds keepAlive, DialQUICFunc dialQUIC) {
  if (UsesH3(alpn)) {
    if (!dialQUIC)
      dialQUIC = [](task::Context, quic::TransportConfig) -> Task<Result<quic::ConnectionPtr>> {
        co_return Fail(Error::New("xhttp: no QUIC dial for HTTP/3"));
      };
    quic::TransportConfig tc;
    // The server opens no request streams of its own.
    tc.max_incoming_streams = 0;
    tc.max_idle_timeout = kIdleClose;
    if (keepAlive.count() > 0) tc.keep_alive_period = keepAlive;
    else if (keepAlive.count() == 0) tc.keep_alive_period = kDefaultQuicKeepAlive;
    else tc.keep_alive_period = std::chrono::milliseconds(0);
    return std::make_shared<H3Transport>(std::move(dialQUIC), tc);
  }
  if (!UsesH2(alpn)) return std::make_shared<H1Transport>(std::move(dial), std::move(wrap));
  http2::Options o;
  o.idle_timeout = kIdleClose;
  if (keepAlive.count() > 0) o.ping_interval = keepAlive;
  else if (keepAlive.count() == 0) o.ping_interval = kDefaultPing;
  return std::make_shared<H2Transport>(std::move(dial), std::move(wrap), o);
}

// --- reuse -------------------------------------------------------------------

namespace {

// One caller's use of a shared entry. Closing it gives back that use and leaves the transport open
// for others, and the atomic flag makes an explicit Close followed by the destructor count once.
class ReuseHandle final : public RoundTripper {
 public:
  explicit ReuseHandle(std::shared_ptr<ReuseManager::Entry> e) : e_(std::move(e)) {}
  ~ReuseHandle() override { Close(); }
  Task<Result<ExchangePtr>> Start(task::Context ctx, const Request& r, bool streamed) override {
    return e_->transport->Start(std::move(ctx), r, streamed);
  }
  void Close() override {
    if (!removed_.exchange(true)) e_->Release();
  }

 private:
  std::shared_ptr<ReuseManager::Entry> e_;
  std::atomic<bool> removed_{false};
};

}  // namespace

// Release, GetTransport and the manager's Close can all get here for the same entry; the exchange
// lets only the first one close the transport.
void ReuseManager::Entry::Shut() {
  if (!closed.exchange(true)) transport->Close();
}

// Gives one use back. While others remain nothing happens; the last one shuts the entry if its
// uses, its reuse count or its time have run out. An unset unreusable_at means no time limit.
void ReuseManager::Entry::Release() {
  if (--open < 0) open = 0;
  if (open > 0) return;
  const bool expired = unreusable_at != std::chrono::steady_clock::time_point{} &&
                       std::chrono::steady_clock::now() > unreusable_at;
  if (left <= 0 || (max_reuse > 0 && reuse >= max_reuse) || expired) Shut();
}

Result<std::shared_ptr<ReuseManager>> ReuseManager::New(const std::shared_ptr<ReuseConfig>& cfg, TransportMaker maker) {
  // No configuration is a success with a null pointer, so callers must test the pointer as well as
  // the result.
  if (!cfg) return std::shared_ptr<ReuseManager>();
  NIMBRA_TRY(auto mgr, cfg->ResolveManagerConfig());
  NIMBRA_TRY(auto entry, cfg->ResolveEntryConfig());
  auto m = std::make_shared<ReuseManager>();
  // These two limits are drawn once and hold for the manager's life. The three ranges below are
  // stored as they are and drawn anew for each entry.
  m->max_concurrency_ = mgr.first.Rand();
  m->max_connections_ = mgr.second.Rand();
  m->reuse_times_ = entry[0];
  m->request_times_ = entry[1];
  m->reusable_secs_ = entry[2];
  m->maker_ = std::move(maker);
  return m;
}

// Drops finished entries, then takes the least used one that is within its limits or makes a new
// one. maker_ runs with mu_ held, so it must not call back into this manager.
RoundTripperPtr ReuseManager::GetTransport() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Entry>> keep;
  for (auto& e : entries_) {
    if (e->closed) continue;
    const bool expired = e->unreusable_at != std::chrono::steady_clock::time_point{} && now > e->unreusable_at;
    // Only an entry nobody uses is shut here. A spent one still in use stays listed, counts
    // towards max_connections_, and is left for Release to shut.
    if (e->open == 0 && (e->left <= 0 || expired)) {
      e->Shut();
      continue;
    }
    keep.push_back(e);
  }
  entries_.swap(keep);
  std::shared_ptr<Entry> pick;
  // With max_connections_ at 3, the first three calls each create an entry and later ones share.
  // If no entry has room, a new one is made even beyond that number.
  const bool create = entries_.empty() ||
                      (max_connections_ > 0 && static_cast<int64_t>(entries_.size()) < max_connections_);
  if (!create) {
    for (auto& e : entries_) {
      if (e->closed || e->left <= 0) continue;
      if (e->max_reuse > 0 && e->reuse >= e->max_reuse) continue;
      if (max_concurrency_ > 0 && e->open >= max_concurrency_) continue;
      if (!pick || e->open < pick->open) pick = e;
    }
  }
  if (pick) {
    // The creating use is not counted as a reuse, so a max_reuse of 2 lets an entry serve three
    // handles in all.
    pick->reuse++;
  } else {
    pick = std::make_shared<Entry>();
    pick->transport = maker_();
    pick->left = request_times_.Max < 1 ? kUnlimitedRequests : static_cast<int32_t>(request_times_.Rand());
    if (reusable_secs_.Max > 0) pick->unreusable_at = now + std::chrono::seconds(reusable_secs_.Rand());
    if (reuse_times_.Max > 0) pick->max_reuse = static_cast<int32_t>(reuse_times_.Rand());
    entries_.push_back(pick);
  }
  pick->open++;
  // A use is taken per handle, not per Start. With left drawn as 1, the first handle brings it to
  // 0 and the entry is not picked again.
  if (pick->left > 0) pick->left--;
  return std::make_shared<ReuseHandle>(pick);
}

void ReuseManager::Close() {
  std::lock_guard lk(mu_);
  for (auto& e : entries_) e->Shut();
  entries_.clear();
}

size_t ReuseManager::Entries() const {
  std::lock_guard lk(mu_);
  // May include entries that Release has already shut, since they leave the list only at the next
  // GetTransport.
  return entries_.size();
}

}  // namespace nimbra::xhttp
