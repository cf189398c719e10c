// The tunnel client: a session opened by one GET, uplink bytes gathered and
// POSTed, downlink bytes read from long GETs (stream: raw, poll: base64
// lines), or one WebSocket. Requests share one pool of kept-alive HTTP
// connections per client.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cctype>
#include <cstring>
#include <deque>
#include <random>

#include "common/http1/http1.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "component/tls/uclient.h"
#include "transport/sudoku/sudoku.h"
#include "transport/vmess/websocket.h"
#include "transport/xhttp/transport.h"
#include "transport/xhttp/xhttp.h"

namespace nimbra::sudoku::tunnel {

using namespace asio::experimental::awaitable_operators;

namespace {

// Counted in chunks, not bytes, for each direction.
constexpr size_t kQueue = 64;
constexpr size_t kMaxPushRaw = 512 * 1024;
// Limits the encoded body of a poll POST. Full pieces reach the raw limit first: 32 of them make
// 512 KiB raw and 699168 characters. One-byte writes cost 5 characters each, so there this limit
// comes first.
constexpr size_t kMaxPollText = 1024 * 1024;
constexpr size_t kPollPiece = 16384;
constexpr size_t kMaxPollLine = 65536;
constexpr size_t kAnswerLimit = 4096;
// Retries after the first try. With NextPause the waits run 10, 20, 40, 80, 160 and then 250 ms,
// about 2 seconds in all for 12 retries, besides the time the requests take.
constexpr int kMaxRetries = 12;


// The timer's error comes back as a value and is dropped, so a cancelled sleep does not throw from
// the timer itself.
Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Waits for the event or the time, whichever comes first.
Task<void> WaitFor(task::Event e, std::chrono::milliseconds d) {
  auto a = e.Wait();
  auto b = Sleep(d);
  co_await (std::move(a) || std::move(b));
}

// Does not say which event fired, so callers loop and look at their state again under the lock.
// The events are passed by value: the code relies on copies standing for the same event.
Task<void> WaitAny3(task::Event a, task::Event b, task::Event c) {
  auto wa = a.Wait();
  auto wb = b.Wait();
  auto wc = c.Wait();
  co_await (std::move(wa) || std::move(wb) || std::move(wc));
}

// A context's callback may run on any thread: the close goes to the
// connection's executor.
template <class C>
std::function<void()> CloseOn(std::shared_ptr<C> c) {
  // The callback holds a shared pointer, so the connection stays alive until the close has run.
  return [c] { asio::post(c->GetExecutor(), [c] { (void)c->Close(); }); };
}

// A cancelled or expired context would fail the next try as well, so these two errors are final.
bool Retryable(const Error& e) { return !e.Is(ErrCanceled) && !e.Is(ErrDeadlineExceeded); }

struct HTTPStatusError {
  int code = 0;
  std::string text;
};

std::chrono::milliseconds NextPause(std::chrono::milliseconds p) {
  return std::min(p * 2, std::chrono::milliseconds(250));
}

}  // namespace

// Works out three names: server_name has no port or brackets, url_host always has the port, and
// header_host drops it when it is the scheme's default. The override changes these names only; the
// dial function is given by the caller separately. For TLS, server "a:8443" with override "b:443"
// gives "b", "b:443" and "b".
Result<ClientTarget> NormalizeTarget(std::string_view server, bool tls, std::string_view override_host) {
  const auto colon = server.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    return Fail(Error::New(fmt::format("invalid server address \"{}\": missing port in address", server)));
  std::string host(server.substr(0, colon)), port(server.substr(colon + 1));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  ClientTarget t;
  t.scheme = tls ? "https" : "http";
  std::string uh = host, up = port;
  if (!TrimView(override_host).empty()) {
    std::string o(TrimView(override_host));
    const auto oc = o.rfind(':');
    // Just one colon, with text after it, means host and port. Several colons mean an IPv6
    // literal, which can carry a port only in the bracketed form handled next. An override without
    // a port keeps the server's port.
    const bool has_port = oc != std::string::npos && o.find(':') == oc && oc + 1 < o.size();
    if (has_port) {
      uh = o.substr(0, oc);
      up = o.substr(oc + 1);
    } else if (o.starts_with('[') && o.find("]:") != std::string::npos) {
      uh = o.substr(1, o.find("]:") - 1);
      up = o.substr(o.find("]:") + 2);
    } else {
      uh = o.starts_with('[') && o.ends_with(']') ? o.substr(1, o.size() - 2) : o;
    }
  }
  t.server_name = uh;
  // Brackets go back on when the host holds a colon, or its last group could be read as a port.
  const std::string bracketed = uh.find(':') != std::string::npos ? "[" + uh + "]" : uh;
  t.url_host = bracketed + ":" + up;
  const bool default_port = (tls && up == "443") || (!tls && up == "80");
  t.header_host = default_port ? bracketed : t.url_host;
  return t;
}

// The connection core of both HTTP forms: 64-chunk queues each way.
class TunnelConn final : public net::Conn {
 public:
  TunnelConn(Executor ex, std::shared_ptr<Client::Impl> impl, std::string mode, std::string root, std::string token,
             AuthPtr auth)
      : ex_(std::move(ex)), impl_(std::move(impl)), mode_(std::move(mode)), root_(std::move(root)),
        token_(std::move(token)), auth_(std::move(auth)) {
    // The context hangs off Background, not the dial's context, so an opened connection lives on
    // when the dial's context ends.
    std::tie(ctx_, cancel_) = task::Context::WithCancel(task::Context::Background());
  }
  // Both loops hold a shared pointer to the connection, so once started it is destroyed only after
  // they have finished. Dropping the last outside pointer does not end them; Close does.
  ~TunnelConn() override { cancel_(); }

  void Start(std::chrono::milliseconds idle);

  Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    for (;;) {
      task::Event wake;
      // The deadline event is fetched anew in each round, before the state is checked.
      auto dl = rd_.Wait();
      {
        std::lock_guard l(mu_);
        // Queued bytes come before the close error and the deadline, so what arrived before the
        // end can still be read. A chunk larger than the buffer is read in parts: 10 bytes into a
        // buffer of 4 come out as 4, 4 and 2.
        if (!rx_.empty()) {
          auto& front = rx_.front();
          const size_t n = std::min(buf.size(), front.size() - rx_off_);
          std::memcpy(buf.data(), front.data() + rx_off_, n);
          rx_off_ += n;
          if (rx_off_ == front.size()) {
            rx_.pop_front();
            rx_off_ = 0;
            // Setting the old event wakes a Deliver that waits for room. The fresh one replaces it
            // under the same lock, so a later wait does not see the old signal.
            rx_space_.Set();
            rx_space_ = task::Event();
          }
          co_return n;
        }
        if (closed_) co_return Fail(close_err_);
        if (dl.IsSet()) co_return Fail(Error(ErrTimeout).Wrap("read tunnel"));
        // Stored under the lock that found the queue empty, so a Deliver right after it finds the
        // event and sets it. There is one slot, so only one reader may wait at a time.
        rx_wake_ = wake;
      }
      co_await WaitAny3(wake, closed_ev_, dl);
    }
  }
  // Returns once the chunk is copied into the queue, not when it has been sent. A later push
  // failure closes the connection and shows up as the error of a following call. A write is taken
  // whole or not at all, and a full queue holds the caller back until PushLoop empties it.
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (buf.empty()) co_return size_t(0);
    for (;;) {
      task::Event space;
      auto dl = wr_.Wait();
      {
        std::lock_guard l(mu_);
        if (closed_) co_return Fail(close_err_);
        if (write_closed_) co_return Fail(ErrClosedPipe);
        if (dl.IsSet()) co_return Fail(Error(ErrTimeout).Wrap("write tunnel"));
        if (tx_.size() < kQueue) {
          tx_.emplace_back(reinterpret_cast<const char*>(buf.data()), buf.size());
          tx_wake_.Set();
          co_return buf.size();
        }
        space = tx_space_;
      }
      co_await WaitAny3(space, closed_ev_, dl);
      std::lock_guard l(mu_);
      if (write_closed_ && !closed_) co_return Fail(ErrClosedPipe);
    }
  }
  // Ends the sending side only. PushLoop sends what is queued, then the "fin" request, while reads
  // go on. A second call does nothing.
  Result<> CloseWrite() override {
    {
      std::lock_guard l(mu_);
      if (write_closed_) return Ok();
      write_closed_ = true;
    }
    write_closed_ev_.Set();
    tx_wake_.Set();
    return Ok();
  }
  Result<> Close() override {
    CloseWith(ErrClosedPipe);
    return Ok();
  }
  void CloseWith(Error e);
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Result<> SetReadDeadline(net::TimePoint t) override {
    rd_.Set(t);
    return Ok();
  }
  Result<> SetWriteDeadline(net::TimePoint t) override {
    wr_.Set(t);
    return Ok();
  }

 private:
  friend struct ClientOps;
  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  // Queues a received chunk, waiting for room; false once closed.
  Task<bool> Deliver(std::string chunk) {
    for (;;) {
      task::Event space;
      {
        std::lock_guard l(mu_);
        if (closed_) co_return false;
        if (rx_.size() < kQueue) {
          rx_.push_back(std::move(chunk));
          // The slot is emptied after use; the reader stores a new event before it sleeps again.
          if (rx_wake_) rx_wake_->Set();
          rx_wake_.reset();
          co_return true;
        }
        space = rx_space_;
      }
      // There is no deadline on this side, so the third place just repeats the first. While this
      // waits PullLoop does not read on, which passes a slow reader's pace back to the server.
      co_await WaitAny3(space, closed_ev_, space);
    }
  }
  static Task<void> PullLoop(std::shared_ptr<TunnelConn> self, std::chrono::milliseconds idle);
  static Task<void> PushLoop(std::shared_ptr<TunnelConn> self);
  static Task<void> SendControl(std::shared_ptr<Client::Impl> impl, std::string mode, std::string root,
                                std::string token, AuthPtr auth, std::string flag);
  Task<std::optional<Error>> Flush(std::string& body);

  Executor ex_;
  std::shared_ptr<Client::Impl> impl_;
  std::string mode_, root_, token_;
  AuthPtr auth_;
  task::Context ctx_;
  task::CancelFunc cancel_;
  // Guards the queues, rx_off_, both closed flags and close_err_, and the swapping of the wake and
  // space events.
  std::mutex mu_;
  std::deque<std::string> rx_, tx_;
  // Bytes of the front chunk already handed to Read; back to 0 when that chunk is popped.
  size_t rx_off_ = 0;
  std::optional<task::Event> rx_wake_;
  task::Event rx_space_, tx_space_, tx_wake_;
  bool closed_ = false, write_closed_ = false;
  Error close_err_;
  task::Event closed_ev_, write_closed_ev_;
  net::deadline::PipeDeadline rd_, wr_;
};

// Shared by the client and its HTTP tunnel connections, so it outlives the Client object while a
// connection still sends or reads.
struct Client::Impl {
  ClientTarget target;
  DialFunc dial;
  WrapTLSFunc wrap;
  std::mutex mu;
  xhttp::RoundTripperPtr rt;  // once chosen
  // Set while one caller picks the transport; the others wait on it.
  std::optional<task::Event> choosing;
  bool closed = false;

  // The pool's transport: plain HTTP/1.1, or under TLS whichever protocol
  // the server picked on the first connection.
  Task<Result<xhttp::RoundTripperPtr>> Transport(task::Context ctx) {
    // The first caller chooses and the rest wait, then look again. If the choice failed, rt is
    // still empty and one of the waiters tries with its own context, so one caller's failure is
    // not handed to the others.
    for (;;) {
      std::optional<task::Event> wait;
      task::Event mine;
      {
        std::lock_guard l(mu);
        if (closed) co_return Fail(Error(ErrClosedPipe, "tunnel client closed"));
        if (rt) co_return rt;
        if (choosing) wait = *choosing;
        else choosing = mine;
      }
      if (wait) {
        co_await wait->Wait();
        continue;
      }
      auto chosen = co_await Choose(ctx);
      {
        std::lock_guard l(mu);
        if (chosen) rt = *chosen;
        choosing.reset();
      }
      // Comes after choosing is reset; a waiter woken sooner could find the same event still in
      // place and go round for nothing.
      mine.Set();
      co_return chosen;
    }
  }

  // Without TLS there is nothing to negotiate, so HTTP/1.1 is used and the TLS step returns the
  // connection unchanged. With TLS one connection is opened first to see which protocol the server
  // picks, because the transport must be built for one or the other.
  Task<Result<xhttp::RoundTripperPtr>> Choose(task::Context ctx) {
    auto d = dial;
    auto w = wrap;
    xhttp::DialRawFunc raw = d;
    if (target.scheme != "https") {
      xhttp::WrapTLSFunc none = [](task::Context, net::ConnPtr c, bool) -> Task<Result<net::ConnPtr>> { co_return c; };
      co_return xhttp::NewTransport(std::move(raw), std::move(none), {"http/1.1"}, std::chrono::seconds(-1));
    }
    auto first = co_await d(ctx);
    if (!first) co_return Fail(first.error());
    auto tls = co_await w(ctx, *first, true);
    if (!tls) {
      (void)(*first)->Close();
      co_return Fail(tls.error());
    }
    // The probe is closed here and not reused. Later connections pass false to the TLS step, where
    // the probe passed true.
    if (tls::GetTLSConnectionState(tls->get()).NegotiatedProtocol != "h2") {
      (void)(*tls)->Close();
      xhttp::WrapTLSFunc h1 = [w](task::Context c, net::ConnPtr conn, bool) { return w(std::move(c), std::move(conn), false); };
      co_return xhttp::NewTransport(std::move(raw), std::move(h1), {"http/1.1"}, std::chrono::seconds(-1));
    }
    // The connection that told is the HTTP/2 session's first.
    auto probe = std::make_shared<net::ConnPtr>(*tls);
    xhttp::DialRawFunc again = [d, probe](task::Context c) -> Task<Result<net::ConnPtr>> {
      if (*probe) co_return *probe;
      co_return co_await d(std::move(c));
    };
    xhttp::WrapTLSFunc h2 = [w, probe](task::Context c, net::ConnPtr conn, bool) -> Task<Result<net::ConnPtr>> {
      // The probe has already been through TLS, so a second handshake on it would fail. Clearing
      // the pointer makes the next dial open a new connection, which then takes the full path
      // below.
      if (*probe == conn) {
        probe->reset();
        co_return conn;
      }
      auto t = co_await w(std::move(c), conn, true);
      if (!t) co_return Fail(t.error());
      // This transport speaks HTTP/2 only, so a connection on which the server picked something
      // else is closed and reported, not used.
      if (tls::GetTLSConnectionState(t->get()).NegotiatedProtocol != "h2") {
        (void)(*t)->Close();
        co_return Fail(Error::New("http2: the server no longer offers h2"));
      }
      co_return *t;
    };
    co_return xhttp::NewTransport(std::move(again), std::move(h2), {"h2"}, std::chrono::seconds(0));
  }

  // Builds a request with a newly stamped token, sent both as a header and as the "auth" query
  // field. Callers build a new request for each try, so a retry does not carry an old time.
  xhttp::Request NewRequest(std::string method, std::string_view mode, std::string path, AuthPtr auth,
                            std::string_view root, std::vector<std::pair<std::string, std::string>> query) const {
    xhttp::Request r;
    r.method = method;
    r.host = target.header_host;
    r.path = JoinRoot(root, path);
    for (auto& [k, v] : BrowserHeaders()) r.header.Set(k, v);
    r.header.Set("Cache-Control", "no-cache");
    r.header.Set("Pragma", "no-cache");
    r.header.Set("Connection", "keep-alive");
    r.header.Set("X-Sudoku-Tunnel", std::string(mode));
    r.header.Set("X-Sudoku-Version", "1");
    if (auth) {
      // Signed over the path without the root, although the request itself goes to the joined
      // path. The checking side has to strip the root before it calls Verify.
      const auto tok = auth->Token(mode, method, path, Clock::System()->UnixSeconds());
      r.header.Set("Authorization", "Bearer " + tok);
      query.emplace_back("auth", tok);
    }
    r.query = xhttp::EncodeQuery(query);
    return r;
  }
  static std::string JoinRoot(std::string_view root, std::string_view path) { return JoinPathRoot(root, path); }
  // One request with a whole body; the status, and up to 4 KiB of the
  // answer's body.
  Task<Result<std::pair<HTTPStatusError, std::string>>> RoundTrip(task::Context ctx, const xhttp::Request& r) {
    // An error result means the exchange itself failed. A bad HTTP status is still a result here,
    // and the caller judges it.
    auto t = co_await Transport(ctx);
    if (!t) co_return Fail(t.error());
    auto ex = co_await (*t)->Start(ctx, r, false);
    if (!ex) co_return Fail(ex.error());
    auto exch = *ex;
    // Ending the context closes the exchange, which is what breaks off the waits below.
    auto reg = ctx.AfterFunc(CloseOn(exch));
    auto head = co_await exch->WaitResponse();
    if (!head) {
      (void)exch->Close();
      co_return Fail(head.error());
    }
    std::string body;
    std::vector<std::byte> buf(kAnswerLimit);
    // Each read asks only for the room that is left, so the body stays within 4096 bytes. A longer
    // answer is cut there and the rest is dropped with the exchange.
    while (body.size() < kAnswerLimit) {
      auto n = co_await exch->Read(net::MutableBytes(buf.data(), kAnswerLimit - body.size()));
      if (!n) {
        if (!n.error().Is(ErrEOF)) {
          (void)exch->Close();
          co_return Fail(n.error());
        }
        break;
      }
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    (void)exch->Close();
    co_return std::pair{HTTPStatusError{head->status, head->text}, std::move(body)};
  }
};

// The first error is kept and is what later reads and writes return. The flag is set before the
// event fires, so a woken waiter finds it. cancel_ then breaks off the requests in flight.
void TunnelConn::CloseWith(Error e) {
  {
    std::lock_guard l(mu_);
    if (!closed_) {
      closed_ = true;
      close_err_ = std::move(e);
    }
  }
  closed_ev_.Set();
  cancel_();
  task::Spawn(ex_, SendControl(impl_, mode_, root_, token_, auth_, "close"), "sudoku tunnel close");
}

// Static and fed with copies, so it does not need the connection. It runs under its own 5-second
// context, since the connection's context is already cancelled when "close" is sent. The flag
// becomes a query field such as "close=1" or "fin=1". The outcome is ignored.
Task<void> TunnelConn::SendControl(std::shared_ptr<Client::Impl> impl, std::string mode, std::string root,
                                   std::string token, AuthPtr auth, std::string flag) {
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(5));
  auto r = impl->NewRequest("POST", mode, "/api/v1/upload", auth, root,
                            {{"token", token}, {flag, "1"}});
  r.has_body = true;
  (void)co_await impl->RoundTrip(ctx, r);
  cancel();
}

// Needs an object already owned by a shared_ptr, so it cannot run from the constructor. DialHTTP
// calls it once, right after make_shared.
void TunnelConn::Start(std::chrono::milliseconds idle) {
  auto self = std::static_pointer_cast<TunnelConn>(shared_from_this());
  task::Spawn(ex_, PullLoop(self, idle), "sudoku tunnel pull");
  task::Spawn(ex_, PushLoop(self), "sudoku tunnel push");
}

// Keeps one long GET open after another and queues what they bring. A GET that ends normally is
// followed by the next; the loop stops on close, on status 410 or on an error that is not retried.
Task<void> TunnelConn::PullLoop(std::shared_ptr<TunnelConn> self, std::chrono::milliseconds idle) {
  auto& impl = *self->impl_;
  const bool poll = self->mode_ == "poll";
  const std::string m = self->mode_;
  int retries = 0;
  auto pause = std::chrono::milliseconds(10);
  std::vector<std::byte> buf(32768);
  while (!self->Closed()) {
    auto r = impl.NewRequest("GET", m, "/stream", self->auth_, self->root_, {{"token", self->token_}});
    auto t = co_await impl.Transport(self->ctx_);
    if (!t) {
      self->CloseWith(t.error().Wrap(poll ? "poll pull request failed" : "stream pull request failed"));
      co_return;
    }
    auto ex = co_await (*t)->Start(self->ctx_, r, false);
    // Starts as a failure, so the checks after the exchange also hold when no exchange was opened.
    Result<xhttp::Exchange::Head> head = Fail(Error::New("no exchange"));
    if (ex) {
      auto exch = *ex;
      auto reg = self->ctx_.AfterFunc(CloseOn(exch));
      head = co_await exch->WaitResponse();
      if (head && head->status == 200) {
        bool got = false;
        std::string line;
        std::optional<Error> fail;
        for (;;) {
          // An idle limit, not a total one: a long download goes on.
          (void)exch->SetReadDeadline(net::Clock::now() + idle);
          auto n = co_await exch->Read(buf);
          if (!n) {
            const auto& e = n.error();
            // A timeout here is the idle limit and closes the tunnel. Other errors that may be
            // retried count as the end of this GET, and the outer loop opens the next.
            if (!e.Is(ErrEOF) && (e.Is(ErrTimeout) || !Retryable(e)))
              fail = e;
            break;
          }
          got = true;
          if (!poll) {
            if (!co_await self->Deliver(std::string(reinterpret_cast<const char*>(buf.data()), *n))) co_return;
            continue;
          }
          // A read may end in the middle of a line. After "QUI=\nQ0" the first line gives "AB" and
          // "Q0" stays; a following "Q=\n" completes "Q0Q=", which gives "CD".
          line.append(reinterpret_cast<const char*>(buf.data()), *n);
          size_t start = 0;
          for (;;) {
            const auto nl = line.find('\n', start);
            if (nl == std::string::npos) break;
            std::string_view l(line.data() + start, nl - start);
            start = nl + 1;
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            if (l.empty()) continue;
            auto d = http1::Base64Decode(l, false);
            if (!d) {
              (void)exch->Close();
              self->CloseWith(d.error().Wrap("poll pull decode failed"));
              co_return;
            }
            if (d->empty()) continue;
            if (!co_await self->Deliver(std::move(*d))) co_return;
          }
          line.erase(0, start);
          // Finished lines are already erased, so this measures only the line still being
          // received. It bounds the memory used when no newline comes.
          if (line.size() > kMaxPollLine) {
            fail = Error::New("token too long");
            break;
          }
        }
        (void)exch->Close();
        if (fail) {
          self->CloseWith(fail->Wrap(poll ? "poll pull scan failed" : "stream pull read failed"));
          co_return;
        }
        // A 200 answer restores the full retry budget, so only failures in a row count.
        retries = 0;
        pause = std::chrono::milliseconds(10);
        // A stream answer without any data would otherwise make the loop send GETs without a
        // break.
        if (!got && !poll) co_await Sleep(std::chrono::milliseconds(25));
        continue;
      }
      (void)exch->Close();
    }
    if (self->Closed()) co_return;
    if (!ex || !head) {
      const Error e = !ex ? ex.error() : head.error();
      if (Retryable(e) && retries < kMaxRetries) {
        // Waits on the close event too, so closing the tunnel cuts the pause short.
        co_await WaitFor(self->closed_ev_, pause);
        retries++;
        pause = NextPause(pause);
        continue;
      }
      self->CloseWith(e.Wrap(poll ? "poll pull request failed" : "stream pull request failed"));
      co_return;
    }
    const int st = head->status;
    if (st == 410) {
      // The server's side of the stream ended: an orderly end of stream.
      self->CloseWith(Error(ErrEOF));
      co_return;
    }
    // These answers pass with time. They use a fixed pause and do not count towards kMaxRetries.
    if (st == 408 || st == 429 || st >= 500) {
      co_await WaitFor(self->closed_ev_, std::chrono::milliseconds(10));
      continue;
    }
    self->CloseWith(Error::New(fmt::format("{} pull bad status: {}", poll ? "poll" : "stream", head->text)));
    co_return;
  }
}

// Sends the gathered body as one POST and empties it only after a 200. On failure it returns the
// error and leaves the body as it was. An empty body counts as sent and makes no request.
Task<std::optional<Error>> TunnelConn::Flush(std::string& body) {
  if (body.empty()) co_return std::nullopt;
  auto& impl = *impl_;
  auto pause = std::chrono::milliseconds(10);
  for (int retries = 0;; retries++) {
    auto r = impl.NewRequest("POST", mode_, "/api/v1/upload", auth_, root_, {{"token", token_}});
    r.header.Set("Content-Type", mode_ == "poll" ? "text/plain" : "application/octet-stream");
    r.body = body;
    r.has_body = true;
    // Each try gets its own 20 seconds, under the connection's context, so closing the tunnel also
    // ends a POST in flight.
    auto [ctx, cancel] = task::Context::WithTimeout(ctx_, std::chrono::seconds(20));
    auto res = co_await impl.RoundTrip(ctx, r);
    cancel();
    std::optional<Error> err;
    bool retry = false;
    if (!res) {
      err = res.error();
      retry = Retryable(*err);
    } else if (res->first.code != 200) {
      err = Error::New("bad status: " + res->first.text);
      const int c = res->first.code;
      retry = c == 408 || c == 429 || c >= 500;
    } else {
      body.clear();
      co_return std::nullopt;
    }
    if (!retry || retries >= kMaxRetries || Closed()) co_return err;
    co_await WaitFor(closed_ev_, pause);
    pause = NextPause(pause);
  }
}

// Gathers writes into one body and sends it when the interval is over or the body reaches its
// limit, so many small writes share a POST. The raw count is kept for poll mode only, where the
// body holds base64 and its size says little about the data.
Task<void> TunnelConn::PushLoop(std::shared_ptr<TunnelConn> self) {
  const bool poll = self->mode_ == "poll";
  const auto interval = std::chrono::milliseconds(poll ? 50 : 25);
  std::string body;
  size_t raw = 0;
  auto flush = [&]() -> Task<std::optional<Error>> {
    auto e = co_await self->Flush(body);
    if (!e) raw = 0;
    co_return e;
  };
  // Appends one chunk, flushing first when a request would grow too large.
  auto append = [&](std::string chunk) -> Task<std::optional<Error>> {
    if (!poll) {
      // A chunk is not split in stream mode. One of 600 KiB first flushes what was waiting, then
      // goes into a body by itself, above the limit.
      if (!body.empty() && body.size() + chunk.size() > kMaxPushRaw) {
        if (auto e = co_await flush()) co_return e;
      }
      body += chunk;
      co_return std::nullopt;
    }
    for (size_t off = 0; off < chunk.size(); off += kPollPiece) {
      const auto piece = std::string_view(chunk).substr(off, kPollPiece);
      // The size of padded base64 plus the newline: 16384 bytes give 5462 * 4 + 1 = 21849.
      const size_t enc = (piece.size() + 2) / 3 * 4 + 1;
      if (raw + piece.size() > kMaxPushRaw || body.size() + enc > kMaxPollText) {
        if (auto e = co_await flush()) co_return e;
      }
      body += http1::Base64Encode(net::AsBytes(piece), false, true);
      body += '\n';
      raw += piece.size();
    }
    co_return std::nullopt;
  };
  auto due = std::chrono::steady_clock::now() + interval;
  for (;;) {
    std::deque<std::string> take;
    bool closed = false, write_closed = false;
    task::Event wake;
    {
      std::lock_guard l(self->mu_);
      closed = self->closed_;
      write_closed = self->write_closed_;
      take.swap(self->tx_);
      if (!take.empty()) {
        self->tx_space_.Set();
        self->tx_space_ = task::Event();
      }
      // A new wake event is made only when the queue is found empty, under the lock Write uses to
      // add a chunk. A write after this point therefore sets the event waited on below and is not
      // missed.
      if (take.empty() && !closed && !write_closed) {
        self->tx_wake_ = task::Event();
        wake = self->tx_wake_;
      }
    }
    if (closed) co_return;
    std::optional<Error> err;
    for (auto& c : take) {
      if (c.empty()) continue;
      if ((err = co_await append(std::move(c)))) break;
      if ((poll ? raw : body.size()) >= kMaxPushRaw) {
        if ((err = co_await flush())) break;
        due = std::chrono::steady_clock::now() + interval;
      }
    }
    if (err) {
      self->CloseWith(err->Wrap(poll ? "poll push flush failed" : "stream push flush failed"));
      co_return;
    }
    if (write_closed) {
      {
        std::lock_guard l(self->mu_);
        if (!self->tx_.empty()) continue;
      }
      (void)co_await flush();
      const std::string fin = "fin";
      co_await SendControl(self->impl_, self->mode_, self->root_, self->token_, self->auth_, fin);
      co_return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= due) {
      if ((err = co_await flush())) {
        self->CloseWith(err->Wrap(poll ? "poll push flush failed" : "stream push flush failed"));
        co_return;
      }
      due = std::chrono::steady_clock::now() + interval;
      continue;
    }
    // After taking chunks the loop looks at the queue again at once, and waits only when it found
    // nothing.
    if (take.empty()) {
      // The cast drops the fraction, so one millisecond is added to keep the timer from firing
      // early: 7.6 ms left becomes 8.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + std::chrono::milliseconds(1);
      if (body.empty()) {
        // Nothing waits to go: sleep until a write, not on the timer.
        co_await WaitAny3(wake, self->closed_ev_, self->write_closed_ev_);
        // The interval restarts after an idle spell. With the old due time the first write would
        // be sent alone instead of waiting for others to join it.
        due = std::chrono::steady_clock::now() + interval;
      } else {
        co_await WaitFor(wake, left);
      }
    }
  }
}


namespace {

// Early wrapping comes first, if it has no ready check or that check says yes; then upgrade; then
// the bare connection. A null result from either step means "keep the one given". On failure the
// connection is closed here, so callers need not do it.
Task<Result<net::ConnPtr>> FinishDial(net::ConnPtr c, const DialOptions& o) {
  const auto& e = o.early;
  if (e && e->wrap && (!e->ready || e->ready())) {
    auto w = e->wrap(c);
    if (!w) {
      (void)c->Close();
      co_return Fail(w.error());
    }
    co_return *w ? *w : c;
  }
  if (o.upgrade) {
    auto u = co_await o.upgrade(c);
    if (!u) {
      (void)c->Close();
      co_return Fail(u.error());
    }
    co_return *u ? *u : c;
  }
  co_return c;
}

}  // namespace

struct ClientOps {
  static Task<Result<net::ConnPtr>> DialHTTP(std::shared_ptr<Client::Impl> impl, task::Context ctx, std::string mode,
                                             DialOptions o, std::chrono::milliseconds idle) {
    // Null when the key is blank; NewRequest then leaves the token out.
    auto auth = Auth::New(o.auth_key);
    std::vector<std::pair<std::string, std::string>> query;
    if (o.early && !o.early->request.empty())
      query.emplace_back("ed", http1::Base64Encode(std::as_bytes(std::span(o.early->request)), true, false));
    std::optional<AuthorizeResponse> ans;
    // Up to three tries, 25 ms apart, for errors that may be retried and for 5xx answers. A 200
    // that cannot be parsed, or another status, fails at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto r = impl->NewRequest("GET", mode, "/session", auth, o.path_root, query);
      auto res = co_await impl->RoundTrip(ctx, r);
      const bool left = attempt < 2;
      if (!res) {
        if (left && Retryable(res.error()) && !ctx.IsDone()) {
          co_await Sleep(std::chrono::milliseconds(25));
          continue;
        }
        co_return Fail(res.error());
      }
      const auto& [st, body] = *res;
      if (st.code == 200) {
        auto a = ParseAuthorizeResponse(body);
        if (!a) co_return Fail(Error::New(fmt::format("{} authorize failed: \"{}\"", mode, TrimView(body))));
        ans = std::move(*a);
        break;
      }
      if (left && st.code >= 500) {
        co_await Sleep(std::chrono::milliseconds(25));
        continue;
      }
      co_return Fail(Error::New(fmt::format("{} authorize bad status: {} ({})", mode, st.text, TrimView(body))));
    }
    if (!ans) co_return Fail(Error::New(fmt::format("{} authorize failed", mode)));
    // Must come before FinishDial, which asks early->ready() whether the early wrapping can be
    // used.
    if (o.early && o.early->handle_response && !ans->early.empty()) {
      auto h = co_await o.early->handle_response(std::move(ans->early));
      if (!h) co_return Fail(h.error());
    }
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_shared<TunnelConn>(ex, impl, mode, o.path_root, ans->token, auth);
    c->Start(idle);
    co_return co_await FinishDial(c, o);
  }

  // Opens a connection of its own instead of using the pool, because after the upgrade the
  // connection belongs to the WebSocket.
  static Task<Result<net::ConnPtr>> DialWS(std::shared_ptr<Client::Impl> impl, task::Context ctx, DialOptions o) {
    auto raw = co_await impl->dial(ctx);
    if (!raw) co_return Fail(raw.error());
    net::ConnPtr c = *raw;
    if (impl->target.scheme == "https") {
      // Passes false, as the HTTP/1.1 transport does: the Upgrade request below is written as
      // HTTP/1.1 text.
      auto t = co_await impl->wrap(ctx, c, false);
      if (!t) {
        (void)c->Close();
        co_return Fail(t.error());
      }
      c = *t;
    }
    auto reg = ctx.AfterFunc(CloseOn(c));
    auto auth = Auth::New(o.auth_key);
    std::vector<std::pair<std::string, std::string>> query;
    if (o.early && !o.early->request.empty())
      query.emplace_back("ed", http1::Base64Encode(std::as_bytes(std::span(o.early->request)), true, false));
    http1::Request req;
    req.method = "GET";
    std::string path = Client::Impl::JoinRoot(o.path_root, "/ws");
    req.header.Add("Host", impl->target.header_host);
    req.header.Add("Upgrade", "websocket");
    req.header.Add("Connection", "Upgrade");
    std::array<std::byte, 16> key{};
    std::random_device rd;
    for (auto& b : key) b = std::byte(rd());
    req.header.Add("Sec-WebSocket-Key", http1::Base64Encode(key, false, true));
    req.header.Add("Sec-WebSocket-Version", "13");
    for (auto& [k, v] : BrowserHeaders()) req.header.Set(k, v);
    req.header.Set("Cache-Control", "no-cache");
    req.header.Set("Pragma", "no-cache");
    req.header.Set("X-Sudoku-Tunnel", "ws");
    req.header.Set("X-Sudoku-Version", "1");
    if (auth) {
      // Signed over "/ws" without the root, as in NewRequest.
      const auto tok = auth->Token("ws", "GET", "/ws", Clock::System()->UnixSeconds());
      req.header.Set("Authorization", "Bearer " + tok);
      query.emplace_back("auth", tok);
    }
    const auto q = xhttp::EncodeQuery(query);
    req.target = q.empty() ? path : path + "?" + q;
    const auto bytes = http1::Serialize(req);
    auto w = co_await c->Write(net::AsBytes(bytes));
    if (!w) {
      (void)c->Close();
      co_return Fail(w.error());
    }
    auto head = co_await http1::ReadHead(*c, 16384);
    if (!head) {
      (void)c->Close();
      co_return Fail(head.error().Wrap("websocket handshake"));
    }
    auto resp = http1::ParseResponse(head->text);
    if (!resp || resp->status != 101) {
      (void)c->Close();
      co_return Fail(Error::New(
          fmt::format("websocket handshake: bad status {}", resp ? resp->Status() : std::string("(unparsable)"))));
    }
    // Here the early answer comes in a header; the HTTP forms get it in the "ed=" line of the
    // body.
    const auto early = TrimView(resp->header.Get("X-Sudoku-Early"));
    if (!early.empty() && o.early && o.early->handle_response) {
      auto d = http1::Base64Decode(early, true);
      Result<> h = Ok();
      if (!d) h = Fail(d.error());
      else h = co_await o.early->handle_response(Bytes(d->begin(), d->end()));
      if (!h) {
        (void)c->Close();
        co_return Fail(h.error());
      }
    }
    // From here on the dial's context must not close the connection, which now belongs to the
    // caller.
    reg.Stop();
    // Bytes read beyond the response head are already WebSocket frames, so they are passed on;
    // dropping them would lose the start of the stream.
    net::ConnPtr ws = std::make_shared<vmess::WebsocketConn>(c, true, std::move(head->rest));
    co_return co_await FinishDial(ws, o);
  }
};

Result<std::shared_ptr<Client>> Client::New(std::string_view server, bool tls, std::string_view host_override,
                                            DialFunc dial, WrapTLSFunc wrap) {
  if (!dial) return Fail(Error::New("httpmask: DialContext is nil"));
  NIMBRA_TRY(auto target, NormalizeTarget(server, tls, host_override));
  auto c = std::make_shared<Client>();
  c->impl_ = std::make_shared<Impl>();
  auto& i = *c->impl_;
  i.target = target;
  i.dial = dial;
  i.wrap = wrap;
  if (tls && !wrap) return Fail(Error::New("httpmask: TLS without a TLS step"));
  return c;
}

Client::~Client() { Close(); }

// New HTTP requests fail once the flag is set. The transport is copied under the lock but closed
// outside it, so its Close does not run while mu is held.
void Client::Close() {
  if (!impl_) return;
  xhttp::RoundTripperPtr rt;
  {
    std::lock_guard l(impl_->mu);
    impl_->closed = true;
    rt = impl_->rt;
  }
  if (rt) rt->Close();
}

Task<Result<net::ConnPtr>> Client::Dial(task::Context ctx, DialOptions o) {
  const auto mode = NormalizeMode(o.mode);
  // Unknown mode names end up here too, since NormalizeMode turns them into "legacy".
  if (mode == "legacy") co_return Fail(Error::New("legacy mode does not use http tunnel"));
  if (mode == "ws") co_return co_await ClientOps::DialWS(impl_, ctx, o);
  const auto idle = mode == "poll" ? poll_idle : stream_idle;
  if (mode == "stream" || mode == "poll") co_return co_await ClientOps::DialHTTP(impl_, ctx, mode, o, idle);
  const std::string stream = "stream", poll = "poll";
  // auto: stream for 3 s, then poll.
  Error first;
  {
    auto [sctx, cancel] = task::Context::WithTimeout(ctx, std::chrono::seconds(3));
    auto s = co_await ClientOps::DialHTTP(impl_, sctx, stream, o, stream_idle);
    // Harmless to a tunnel that was opened: its connection runs on a context of its own, not on
    // sctx.
    cancel();
    if (s) co_return s;
    first = s.error();
  }
  // If the caller's own context has ended, the poll attempt is skipped; only the 3-second limit
  // leads on to it.
  if (auto err = ctx.Err()) co_return Fail(*err);
  // The stream attempt may already have sent the early payload, so the poll attempt gets a new one
  // when the caller can make it.
  if (o.early && o.renew_early) {
    auto fresh = co_await o.renew_early();
    if (!fresh) co_return Fail(fresh.error());
    o.early = *fresh;
  }
  auto p = co_await ClientOps::DialHTTP(impl_, ctx, poll, o, poll_idle);
  if (p) co_return p;
  co_return Fail(p.error().WithText(fmt::format("auto tunnel failed: stream: {}; poll: {}", first.Message(),
                                                p.error().Message())));
}

}  // namespace nimbra::sudoku::tunnel
