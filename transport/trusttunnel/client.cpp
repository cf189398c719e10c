/*
 * Opens tunnels as CONNECT requests over HTTP/2 or HTTP/3 and spreads them over a pool of clients.
 * PoolClient picks a Client by its open-tunnel count; that Client raises the count, opens a
 * request stream and returns it wrapped in a TunnelConn, which lowers the count again when it
 * closes. The server's answer is not awaited while dialling but in the tunnel's first read. An
 * answer of 200 also moves last_answer_ forward, which postpones the background health check.
 */
#include "transport/trusttunnel/client.h"

#include "common/net/wrapper.h"
#include "common/task/spawn.h"
#include "log/log.h"
#include "transport/trusttunnel/protocol.h"

#ifndef NIMBRA_VERSION
// Stands in the user agent when the build defines no version.
#define NIMBRA_VERSION "unknown"
#endif

namespace nimbra::trusttunnel {

namespace {

constexpr std::string_view kOS = "windows";

// Idle connections go after 30 seconds.
http2::Options TransportOptions() {
  http2::Options o;
  o.idle_timeout = std::chrono::seconds(30);
  return o;
}

// Raw clock ticks fit an atomic integer; HealthLoop turns them back into a time point.
int64_t Now() { return net::Clock::now().time_since_epoch().count(); }

// The status of a request's final answer, on HTTP/2 or HTTP/3.
template <typename StreamPtr>
Task<Result<int>> StatusOf(StreamPtr st) {
  auto head = co_await st->WaitResponse();
  if (!head) co_return Fail(head.error());
  co_return head->status;
}

// A tunnel's client end: writes are the request body from the start; the
// first read waits for the answer (at most kAnswerTimeout) and a refusal
// fails that read and every later one. Closing gives the slot back.
class TunnelConn final : public net::WrapperConn {
 public:
  TunnelConn(net::ConnPtr s, std::function<Task<Result<int>>()> status, std::shared_ptr<std::atomic<int64_t>> count,
             std::function<void()> answered, std::string what)
      : WrapperConn(s), stream_(std::move(s)), status_(std::move(status)), count_(std::move(count)),
        answered_cb_(std::move(answered)), what_(std::move(what)),
        answer_by_(net::Clock::now() + kAnswerTimeout) {
    (void)stream_->SetReadDeadline(answer_by_);
  }
  // A tunnel that is dropped without Close still ends its stream and gives its slot back.
  ~TunnelConn() override { (void)Close(); }

  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    if (!answered_.load(std::memory_order_acquire)) {
      auto a = co_await Answer();
      if (!a) co_return Fail(a.error());
    }
    auto r = co_await stream_->Read(buf);
    co_return r;
  }

  Result<> SetReadDeadline(net::TimePoint t) override {
    std::lock_guard lk(mu_);
    user_deadline_ = t;
    // Until the answer, the earlier of the two holds.
    if (!answered_.load(std::memory_order_acquire)) return stream_->SetReadDeadline(std::min(t, answer_by_));
    return stream_->SetReadDeadline(t);
  }

  Result<> Close() override {
    auto r = stream_->Close();
    // Close runs at least once more from the destructor, so the exchange makes sure the count
    // drops by one and not by two.
    if (!released_.exchange(true)) count_->fetch_sub(1);
    return r;
  }

 private:
  // Runs at the start of each read until a 200 has arrived. A failure is kept in err_ and returned
  // again without another wait. err_ is not guarded by mu_, so reads must come one at a time.
  Task<Result<>> Answer() {
    if (err_) co_return Fail(*err_);
    auto head = co_await status_();
    if (!head) {
      // A timeout at or after answer_by_ is reported as the exceeded answer limit; an earlier one
      // comes from the caller's own deadline and keeps its error.
      err_ = head.error().Is(ErrTimeout) && net::Clock::now() >= answer_by_
                 ? Error(ErrDeadlineExceeded).WithText("context deadline exceeded")
                 : head.error();
      co_return Fail(*err_);
    }
    if (*head != 200) {
      err_ = Error(ErrUnexpectedStatus, fmt::format("unexpected status code: {}", *head));
      (void)stream_->Close();
      // The dial was reported before the answer came: say why it ends.
      log::Warnln("[TrustTunnel] %s: %s", what_, err_->Message());
      co_return Fail(*err_);
    }
    {
      // The flag and the deadline change under one lock. A SetReadDeadline running at the same
      // time either stores its value before this block applies it, or sees the flag and sets the
      // stream itself; without the lock the answer limit could stay in force on an open tunnel.
      std::lock_guard lk(mu_);
      answered_.store(true, std::memory_order_release);
      (void)stream_->SetReadDeadline(user_deadline_);
    }
    if (answered_cb_) answered_cb_();
    co_return Ok();
  }

  net::ConnPtr stream_;
  std::function<Task<Result<int>>()> status_;
  std::shared_ptr<std::atomic<int64_t>> count_;
  std::function<void()> answered_cb_;
  std::string what_;  // server and target, for the log
  const net::TimePoint answer_by_;
  std::mutex mu_;
  net::TimePoint user_deadline_ = net::kNoDeadline;
  std::atomic<bool> answered_{false};
  std::atomic<bool> released_{false};
  std::optional<Error> err_;
};

}  // namespace

std::string TCPUserAgent() {
  static const std::string ua = std::string(kOS) + " " + std::string(kAppName) + "/" + NIMBRA_VERSION;
  return ua;
}

// Exactly one of transport_ and h3_ is set, depending on DialQUIC, and Open relies on that. The
// counter is shared with the tunnels so that one closed after the client is gone can still lower
// it.
Client::Client(const ClientOptions& o)
    : server_(o.Server),
      auth_(BasicAuth(o.Username, o.Password)),
      transport_(o.DialQUIC ? nullptr : std::make_shared<http2::Transport>(o.Dial, TransportOptions())),
      h3_(o.DialQUIC ? std::make_shared<http3::ClientTransport>(o.DialQUIC, http3::Options{}) : nullptr),
      health_check_(o.HealthCheck),
      count_(std::make_shared<std::atomic<int64_t>>(0)) {}

Client::~Client() { Close(); }

void Client::Close() {
  // The health loop tests this flag when it wakes; Close does not wait for it.
  closed_ = true;
  if (transport_) transport_->Close();
  if (h3_) h3_->Close();
}

void Client::Touch() { last_answer_.store(Now()); }

void Client::Start(const Executor& ex) {
  if (!health_check_) return;
  // The first Dial or ListenPacket starts the loop, on its own executor. Touch comes first because
  // last_answer_ is still 0, and a due time counted from there would not be 7 seconds from now.
  // weak_from_this needs the Client to be held by a shared_ptr.
  std::call_once(start_, [&] {
    Touch();
    task::Spawn(ex, HealthLoop(weak_from_this(), ex), "trusttunnel health check");
  });
}

// Holds only a weak reference while it sleeps, so the loop does not keep an abandoned client
// alive.
Task<void> Client::HealthLoop(std::weak_ptr<Client> weak, Executor ex) {
  asio::steady_timer timer(ex);
  for (;;) {
    net::TimePoint due;
    {
      auto self = weak.lock();
      if (!self || self->closed_) co_return;
      due = net::TimePoint(net::Clock::duration(self->last_answer_.load())) + kHealthInterval;
    }
    if (net::Clock::now() < due) {
      timer.expires_at(due);
      co_await timer.async_wait(use_nothrow);
      // The due time is worked out again after waking. If the last answer came at second 0 and a
      // tunnel was answered at second 5, the loop wakes at 7, finds 12 as the new due time and
      // sleeps on.
      continue;
    }
    auto self = weak.lock();
    if (!self || self->closed_) co_return;
    auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), kHealthInterval);
    // A failed check changes nothing: the transport drops a dead connection.
    (void)co_await self->HealthCheck(ctx);
    cancel();
  }
}

// A CONNECT request head, the same on HTTP/2 and HTTP/3.
template <typename Request>
Request ConnectRequest(std::string authority, std::string agent, const std::string& auth, bool body) {
  Request req;
  req.method = "CONNECT";
  req.authority = std::move(authority);
  req.headers = {{"user-agent", std::move(agent)}, {"proxy-authorization", auth}};
  req.body = body;
  return req;
}

// Both branches send the same head; Opened hides which HTTP version carries it. A success here
// says nothing yet about the server's status, which the caller gets by running status.
Task<Result<Client::Opened>> Client::Open(task::Context ctx, std::string authority, std::string agent, bool body) {
  if (h3_) {
    auto req = ConnectRequest<http3::Request>(std::move(authority), std::move(agent), auth_, body);
    auto st = co_await h3_->Open(std::move(ctx), std::move(req));
    if (!st) co_return Fail(st.error());
    http3::RequestStreamPtr s = *st;
    Opened out{s, [s] { return StatusOf(s); }};
    co_return out;
  }
  auto req = ConnectRequest<http2::Request>(std::move(authority), std::move(agent), auth_, body);
  auto st = co_await transport_->Open(std::move(ctx), std::move(req));
  if (!st) co_return Fail(st.error());
  http2::StreamPtr s = *st;
  Opened out{s, [s] { return StatusOf(s); }};
  co_return out;
}

Task<Result<net::ConnPtr>> Client::Dial(task::Context ctx, std::string address) {
  auto ex = co_await asio::this_coro::executor;
  Start(ex);
  // Counted before the wait, so GetClient already sees a tunnel that is still being opened. If
  // Open fails, the slot is given back here; after that the TunnelConn does it.
  count_->fetch_add(1);
  // Built before address is moved into Open.
  std::string what = server_ + " to " + address;
  auto st = co_await Open(std::move(ctx), std::move(address), TCPUserAgent(), true);
  if (!st) {
    count_->fetch_sub(1);
    co_return Fail(st.error());
  }
  // The callback holds the client weakly, so an open tunnel does not keep it alive.
  std::weak_ptr<Client> weak = weak_from_this();
  co_return net::ConnPtr(std::make_shared<TunnelConn>(std::move(st->stream), std::move(st->status), count_, [weak] {
    if (auto c = weak.lock()) c->Touch();
  }, std::move(what)));
}

// Works like Dial, but the request names the fixed UDP host: one stream carries the datagrams for
// many destinations, since each frame has its own address. The false marks the client's side of
// the framing.
Task<Result<net::PacketConnPtr>> Client::ListenPacket(task::Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  Start(ex);
  count_->fetch_add(1);
  auto st = co_await Open(std::move(ctx), std::string(kUDPHost), std::string(kOS) + " " + std::string(kUDPHost), true);
  if (!st) {
    count_->fetch_sub(1);
    co_return Fail(st.error());
  }
  std::weak_ptr<Client> weak = weak_from_this();
  auto conn = std::make_shared<TunnelConn>(std::move(st->stream), std::move(st->status), count_, [weak] {
    if (auto c = weak.lock()) c->Touch();
  }, server_ + " " + std::string(kUDPHost));
  co_return net::PacketConnPtr(std::make_shared<PacketConn>(std::move(conn), false));
}

Task<Result<>> Client::HealthCheck(task::Context ctx) {
  auto st = co_await Open(ctx, std::string(kCheckHost), std::string(kOS), false);
  // Touched even when Open failed. Otherwise the due time would stay in the past and HealthLoop
  // would retry without a pause.
  Touch();
  if (!st) co_return Fail(st.error());
  auto stream = st->stream;
  // Closing the stream when ctx ends is what breaks off the wait for the status below. The lambda
  // keeps its own reference to the stream.
  auto reg = ctx.AfterFunc([stream] { (void)stream->Close(); });
  auto head = co_await st->status();
  reg.Stop();
  (void)stream->Close();
  Touch();
  // Checked before head, so that a check that ran out of time reports the context's error and not
  // that of the stream closed by the callback.
  if (auto err = ctx.Err()) co_return Fail(*err);
  if (!head) co_return Fail(head.error());
  if (*head != 200) {
    co_return Fail(Error(ErrUnexpectedStatus, fmt::format("unexpected status code: {}", *head)));
  }
  co_return Ok();
}

PoolClient::PoolClient(ClientOptions o) : options_(std::move(o)) {
  max_connections_ = options_.MaxConnections;
  min_streams_ = options_.MinStreams;
  max_streams_ = options_.MaxStreams;
  // With no limit given, the pool grows to 8 clients and adds one only when each has at least 5
  // tunnels.
  if (max_connections_ == 0 && min_streams_ == 0 && max_streams_ == 0) {
    max_connections_ = 8;
    min_streams_ = 5;
  }
  clients_.push_back(std::make_shared<Client>(options_));
}

// Takes the client with the fewest tunnels, the earlier one on a tie, and then decides whether it
// may take another. With limits 8 and 5, a least count of 4 reuses that client, 5 adds a new one,
// and once there are 8 clients the least loaded is used whatever its count. max_streams_ matters
// only without a connection limit: at 3, counts of 3 and 2 reuse the second, 3 and 3 add a client.
ClientPtr PoolClient::GetClient() {
  std::lock_guard lk(mu_);
  ClientPtr best;
  for (const auto& c : clients_) {
    if (!best || c->Count() < best->Count()) best = c;
  }
  // Changes clients_, so it must run with mu_ held.
  auto fresh = [this] {
    auto c = std::make_shared<Client>(options_);
    clients_.push_back(c);
    return c;
  };
  if (!best) return fresh();
  const int64_t n = best->Count();
  if (n == 0) return best;
  if (max_connections_ > 0) {
    if (clients_.size() >= size_t(max_connections_) || n < min_streams_) return best;
    return fresh();
  }
  if (max_streams_ > 0 && n < max_streams_) return best;
  return fresh();
}

size_t PoolClient::Clients() const {
  std::lock_guard lk(mu_);
  return clients_.size();
}

Task<Result<net::ConnPtr>> PoolClient::Dial(task::Context ctx, std::string address) {
  // The local reference keeps the client alive during the dial, even if the pool lets go of it
  // meanwhile.
  auto c = GetClient();
  auto r = co_await c->Dial(std::move(ctx), std::move(address));
  co_return r;
}

Task<Result<net::PacketConnPtr>> PoolClient::ListenPacket(task::Context ctx) {
  auto c = GetClient();
  auto r = co_await c->ListenPacket(std::move(ctx));
  co_return r;
}

Result<> PoolClient::Close() {
  std::vector<ClientPtr> old;
  {
    std::lock_guard lk(mu_);
    // The list is emptied under the lock, but the clients are closed after it is released, so
    // other pool calls do not wait for the connections to shut down.
    old.swap(clients_);
  }
  for (auto& c : old) c->Close();
  return Ok();
}

}  // namespace nimbra::trusttunnel
