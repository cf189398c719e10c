/*
 * Carries proxy traffic over a QUIC connection for both ends. The client logs in with an HTTP/3
 * POST, picks a send rate from the answer, then opens TCP streams or UDP sessions. On the server,
 * Handle does the login and passes other requests to the masquerade, while the unknown_frame hook
 * turns streams into proxy streams once ConnState says the connection is logged in. UdpMux serves
 * both sides: one loop reads datagrams and sorts them by session id into the queues that
 * UdpSession::Receive drains. A session owns its mux while the mux holds it weakly, so dropping
 * the last reference ends the session.
 */
#include "transport/hysteria2/hysteria2.h"

#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <deque>
#include <optional>

#include "common/net/wrappers.h"
#include "common/task/spawn.h"
#include "log/log.h"
#include "transport/hysteria/congestion/brutal.h"

namespace nimbra::hysteria2 {

using namespace boost::asio::experimental::awaitable_operators;

// ---------------------------------------------------------------- UDP

class UdpMux : public std::enable_shared_from_this<UdpMux> {
 public:
  using OnNew = std::function<void(UdpSessionPtr, std::string)>;
  // A null on_new makes this the client's side, where Loop drops ids it does not know; otherwise
  // an unknown id creates a session.
  UdpMux(quic::ConnectionPtr conn, OnNew on_new, size_t mtu = 0)
      : conn_(std::move(conn)), on_new_(std::move(on_new)), mtu_(mtu) {}

  // The mux must already be owned by a shared_ptr. The reference passed to Loop keeps it alive
  // until ReceiveDatagram fails, even when nobody else holds it.
  void Start() { task::Spawn(conn_->GetExecutor(), Loop(shared_from_this()), "hysteria2 datagrams"); }

  UdpSessionPtr Open() {
    std::lock_guard lock(mu_);
    return Add(next_id_++);
  }

  Task<Result<>> Send(uint32_t id, std::string_view address, ByteView payload) {
    UdpMessage m;
    m.session_id = id;
    m.address = std::string(address);
    m.payload = payload;
    size_t max = conn_->MaxDatagramSize();
    if (max == 0) co_return Fail(ErrUdpDisabled);
    // The limit can only shrink: with a connection maximum of 1200, an mtu_ of 1000 gives 1000 and
    // an mtu_ of 1400 still gives 1200.
    if (mtu_ > 0) max = std::min(max, mtu_);
    // randombytes_uniform(65535) yields 0 to 65534, so the id lies in 1 to 65535 and is never 0.
    auto packet_id = static_cast<uint16_t>(1 + randombytes_uniform(65535));
    auto frags = FragmentUdpMessage(m, max, packet_id);
    if (!frags) co_return Fail(frags.error());
    // The fragments are of use only together: queued all or none.
    std::vector<net::ConstBytes> group;
    group.reserve(frags->size());
    // The spans point into frags, which must therefore outlive the co_await below.
    for (auto& f : *frags) group.push_back(std::as_bytes(std::span(f)));
    auto w = co_await conn_->SendDatagrams(group);
    if (!w) co_return Fail(w.error().Wrap("hysteria2 udp"));
    co_return Ok();
  }

  void Forget(uint32_t id) {
    std::lock_guard lock(mu_);
    // The entry may already belong to a successor. If session 7 loses its last reference and Loop
    // takes mu_ before this call does, lock() fails there and Add stores a new session 7. That
    // entry is not expired, so it stays; erasing by id alone would cut the new session off.
    auto it = sessions_.find(id);
    if (it != sessions_.end() && it->second.expired()) sessions_.erase(it);
  }

  quic::Connection& Connection() { return *conn_; }

 private:
  // Caller holds mu_.
  UdpSessionPtr Add(uint32_t id) {
    // Plain new, because the constructor is private and make_shared could not reach it; UdpMux is
    // a friend.
    UdpSessionPtr s(new UdpSession(shared_from_this(), id));
    sessions_[id] = s;
    return s;
  }

  Task<void> Loop(std::shared_ptr<UdpMux> /*keep*/) {
    for (;;) {
      auto d = co_await conn_->ReceiveDatagram();
      // A failed receive is the loop's only way out, and it leads to the closing of the sessions
      // below.
      if (!d) break;
      auto content = d->Content();
      auto m = ParseUdpMessage(ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
      if (!m) continue;  // malformed messages are dropped silently
      UdpSessionPtr s;
      bool fresh = false;
      {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(m->session_id);
        if (it != sessions_.end()) s = it->second.lock();
        // Also reached when the id is in the map but its session has expired: the server then
        // starts a new session under the same id.
        if (!s && on_new_) {
          s = Add(m->session_id);
          fresh = true;
        }
      }
      if (!s) continue;  // a client drops sessions it does not know
      // A session is handed over on its first message even when that is a
      // fragment: the handler's reference keeps the reassembly going.
      if (auto whole = s->defrag_.Feed(*m))
        (void)s->in_.try_send(boost::system::error_code{}, UdpSession::Packet{std::move(*whole), m->address});
      // Called after the first message was fed, so a message that came whole has already been
      // offered to the queue. It also runs without mu_: a handler that drops sessions reaches
      // Forget, which locks mu_ itself.
      if (fresh) on_new_(s, m->address);
    }
    // A session dropped here forgets itself under mu_: close them unlocked.
    std::vector<UdpSessionPtr> open;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, w] : sessions_)
        if (auto s = w.lock()) open.push_back(std::move(s));
      sessions_.clear();
    }
    // Wakes a pending Receive, which then reports ErrSessionClosed.
    for (auto& s : open) s->in_.close();
  }

  quic::ConnectionPtr conn_;
  OnNew on_new_;
  size_t mtu_;
  std::mutex mu_;
  std::unordered_map<uint32_t, std::weak_ptr<UdpSession>> sessions_;
  uint32_t next_id_ = 1;
};

// The queue holds 128 packets. Loop uses try_send and ignores the result, so a slow reader loses
// messages instead of stalling the other sessions.
UdpSession::UdpSession(std::shared_ptr<UdpMux> mux, uint32_t id)
    : mux_(std::move(mux)), id_(id), in_(mux_->Connection().GetExecutor(), 128) {}

// Forget locks mu_, so the last reference to a session must not be dropped while mu_ is held.
UdpSession::~UdpSession() { mux_->Forget(id_); }

Executor UdpSession::GetExecutor() const { return mux_->Connection().GetExecutor(); }

// Both arguments are views: the caller keeps their bytes alive until the task has finished.
Task<Result<>> UdpSession::Send(std::string_view address, ByteView payload) {
  return mux_->Send(id_, address, payload);
}

Task<Result<UdpSession::Packet>> UdpSession::Receive() {
  auto [ec, p] = co_await in_.async_receive(use_nothrow);
  if (ec) co_return Fail(ErrSessionClosed);
  co_return std::move(p);
}

// Ends receiving only. Send does not look at the queue, and the id stays in the mux's map until
// the session is destroyed.
void UdpSession::Close() { in_.close(); }

// ---------------------------------------------------------------- client

namespace {


// Installs Brutal at `rate` bytes per second; 0 keeps the local controller.
uint64_t ApplyRate(quic::Connection& conn, uint64_t rate) {
  if (rate == 0) return 0;
  auto b = hysteria::NewBrutalSender(static_cast<int64_t>(rate));
  // Returning 0 here too lets callers fall back to their congestion hook just as if no rate had
  // been asked for.
  if (!b) return 0;
  conn.SetCongestionController(std::move(*b));
  return rate;
}

// Reads a head (request or response) with `parse` from c; the bytes after
// it stay in `rest`.
template <typename Parse>
Task<Result<>> ReadHead(net::Conn& c, Bytes& rest, Parse parse) {
  constexpr size_t kMaxHead = 16 + kMaxAddressLength + kMaxPaddingLength;
  for (;;) {
    // Parsing comes before reading, because rest may already hold the complete head; waiting for
    // more bytes could then block forever. A parse result of 0 means the head is still incomplete.
    if (!rest.empty()) {
      auto n = parse(ByteView(rest));
      if (!n) co_return Fail(n.error());
      if (*n > 0) {
        rest.erase(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(*n));
        co_return Ok();
      }
    }
    // Bounds what a peer can make us buffer for an unfinished head. The check precedes the read,
    // so rest can reach kMaxHead plus 4096 bytes before it is refused.
    if (rest.size() > kMaxHead) co_return Fail(ErrBadPaddingLength);
    uint8_t buf[4096];
    auto r = co_await c.Read(std::as_writable_bytes(std::span(buf)));
    if (!r) co_return Fail(r.error());
    rest.insert(rest.end(), buf, buf + *r);
  }
}

// Holds the flag and not the Client, so this task does not keep a Client alive until the
// connection ends.
Task<void> WatchEnd(quic::ConnectionPtr conn, std::shared_ptr<std::atomic<bool>> alive) {
  auto why = co_await conn->Done();
  alive->store(false);
  log::Debugln("[Hysteria2] connection to %s ended: %s", conn->RemoteAddr().String(), why.Message());
}

}  // namespace

// A status other than kAuthStatus closes the connection here; the earlier failures return without
// closing it, which leaves that to the caller.
Task<Result<std::shared_ptr<Client>>> Client::Connect(quic::ConnectionPtr conn, ClientOptions opt) {
  std::shared_ptr<Client> c(new Client());
  c->conn_ = conn;
  http3::Options ho;
  auto h3 = co_await http3::Session::Client(conn, std::move(ho));
  if (!h3) co_return Fail(h3.error().Wrap("hysteria2 auth"));
  c->h3_ = *h3;
  http3::Request req;
  req.method = "POST";
  req.authority = std::string(kAuthAuthority);
  req.path = std::string(kAuthPath);
  req.body = false;
  req.headers = {{std::string(kHeaderAuth), opt.auth},
                 {std::string(kHeaderCcRx), std::to_string(opt.down)},
                 {std::string(kHeaderPadding), RandomPadding(256, 2048)}};
  auto st = co_await c->h3_->Open(std::move(req));
  if (!st) co_return Fail(st.error().Wrap("hysteria2 auth"));
  auto resp = co_await (*st)->WaitResponse();
  if (!resp) co_return Fail(resp.error().Wrap("hysteria2 auth"));
  if (resp->status != kAuthStatus) {
    (void)conn->CloseWithError(kCloseProtocolError, "");
    co_return Fail(Error(ErrAuthFailed, fmt::format("authentication failed, status code: {}", resp->status)));
  }
  (void)(*st)->Close();
  c->udp_ = ParseBool(http3::Find(resp->headers, kHeaderUdp));
  std::string_view rx = http3::Find(resp->headers, kHeaderCcRx);
  if (rx != "auto") {
    uint64_t tx = ParseRate(rx);
    // The lower of the two limits wins, and 0 from the server means no limit. With opt.up at
    // 5,000,000, an announced 1,000,000 gives 1,000,000 and an announced 0 gives 5,000,000. With
    // opt.up at 0 the result is 0, so Brutal is not installed.
    if (tx == 0 || tx > opt.up) tx = opt.up;
    c->send_rate_ = ApplyRate(*conn, tx);
  }
  if (c->send_rate_ == 0 && opt.congestion) opt.congestion(*conn);
  if (c->udp_) {
    c->udp_mux_ = std::make_shared<UdpMux>(conn, nullptr, opt.udp_mtu);
    c->udp_mux_->Start();
  }
  task::Spawn(conn->GetExecutor(), WatchEnd(conn, c->alive_), "hysteria2 watch");
  co_return c;
}

Client::~Client() = default;

Task<Result<net::ConnPtr>> Client::DialTcp(std::string address) {
  auto s = co_await conn_->OpenStream();
  if (!s) co_return Fail(s.error().Wrap("hysteria2 tcp"));
  net::ConnPtr stream = *s;
  // The second argument ranges from 64 to 511.
  Bytes req = EncodeTcpRequest(address, 64 + randombytes_uniform(448));
  auto w = co_await stream->Write(std::as_bytes(std::span(req)));
  if (!w) co_return Fail(w.error().Wrap("hysteria2 tcp"));
  Bytes rest;
  bool ok = false;
  std::string msg;
  auto h = co_await ReadHead(*stream, rest, [&](ByteView in) { return ParseTcpResponse(in, ok, msg); });
  if (!h) {
    (void)stream->Close();
    co_return Fail(h.error().Wrap("hysteria2 tcp response"));
  }
  if (!ok) {
    (void)stream->Close();
    co_return Fail(Error(ErrTcpRefused).Wrap(msg));
  }
  // Bytes left in rest are proxied data that arrived along with the response head. They are gone
  // from the stream, so the returned connection has to carry them.
  if (rest.empty()) co_return stream;
  co_return net::ConnPtr(net::NewCachedConn(stream, std::as_bytes(std::span(rest))));
}

Result<UdpSessionPtr> Client::ListenUdp() {
  if (!udp_mux_) return Fail(ErrUdpDisabled);
  return udp_mux_->Open();
}

void Client::Close() { (void)conn_->CloseWithError(kCloseNoError, ""); }

// ---------------------------------------------------------------- server

Task<void> NotFound(http3::RequestStreamPtr st) {
  http3::Response r;
  r.status = 404;
  r.headers = {{"content-type", "text/plain; charset=utf-8"}};
  auto w = co_await st->Respond(r);
  if (!w) co_return;
  (void)co_await st->Write(net::AsBytes("404 page not found\n"));
}

namespace {

// Shared by the tasks of one connection. conn, opt and on_login are set before the HTTP/3 session
// starts; mu guards the login state, the count and the queue.
struct ConnState {
  quic::ConnectionPtr conn;
  std::shared_ptr<const ServerOptions> opt;
  std::function<void()> on_login;
  std::mutex mu;
  bool authed = false;
  bool ended = false;
  std::string user;
  std::shared_ptr<UdpMux> udp;
  size_t unauthed_requests = 0;     // served now, under mu
  std::deque<task::Event> waiting;  // requests waiting their turn, under mu

  // Wakes every waiting request (the connection logged in or ended).
  void WakeAll() {
    std::deque<task::Event> all;
    {
      std::lock_guard lock(mu);
      // Swapped out so that Set runs without mu, which a woken request takes again in Wait.
      all.swap(waiting);
    }
    for (auto& e : all) e.Set();
  }
};

// A visitor's request: waits for one of the places served at once, and
// hands its place to the next in line when done. No wait once logged in.
class VisitorTurn {
 public:
  explicit VisitorTurn(std::shared_ptr<ConnState> cs) : cs_(std::move(cs)) {}
  VisitorTurn(const VisitorTurn&) = delete;
  VisitorTurn& operator=(const VisitorTurn&) = delete;
  ~VisitorTurn() {
    // Requests let through because the connection was logged in took no place, so they must not
    // lower the count.
    if (!counted_) return;
    std::optional<task::Event> next;
    {
      std::lock_guard lock(cs_->mu);
      cs_->unauthed_requests--;
      if (!cs_->waiting.empty()) {
        next = std::move(cs_->waiting.front());
        cs_->waiting.pop_front();
      }
    }
    if (next) next->Set();
  }
  // False when the connection ended meanwhile.
  Task<bool> Wait() {
    // Being woken grants nothing by itself: the loop checks the state again and may queue once
    // more. With a limit of 2, a third request waits until a place is free, or the connection logs
    // in or ends.
    for (;;) {
      task::Event e;
      {
        std::lock_guard lock(cs_->mu);
        if (cs_->ended) co_return false;
        if (cs_->authed) co_return true;
        if (cs_->unauthed_requests < cs_->opt->max_unauthenticated_requests) {
          cs_->unauthed_requests++;
          counted_ = true;
          co_return true;
        }
        // Queued under the same lock as the checks above, so a login or an end cannot slip in
        // between and leave this request unwoken.
        cs_->waiting.push_back(e);
      }
      co_await e.Wait();
    }
  }

 private:
  std::shared_ptr<ConnState> cs_;
  bool counted_ = false;
};

Task<void> ServeTcp(std::shared_ptr<ConnState> cs, quic::StreamPtr s, Bytes rest, std::string user) {
  std::string address;
  auto h = co_await ReadHead(*s, rest, [&](ByteView in) { return ParseTcpRequest(in, address); });
  if (!h) {
    (void)s->Close();
    co_return;
  }
  // The OK goes out before on_tcp learns the address, so it tells the client nothing about whether
  // the target can be reached.
  Bytes resp = EncodeTcpResponse(true, "Connected", 128 + randombytes_uniform(896));
  auto w = co_await s->Write(std::as_bytes(std::span(resp)));
  if (!w) {
    (void)s->Close();
    co_return;
  }
  net::ConnPtr c = s;
  if (!rest.empty()) c = net::NewCachedConn(s, std::as_bytes(std::span(rest)));
  cs->opt->on_tcp(std::move(c), std::move(address), std::move(user));
}

Task<void> Handle(std::shared_ptr<ConnState> cs, http3::RequestStreamPtr st) {
  const auto& req = st->GetRequest();
  const auto& opt = *cs->opt;
  if (req.method == "POST" && req.authority == kAuthAuthority && req.path == kAuthPath) {
    auto user = opt.authenticate ? opt.authenticate(http3::Find(req.headers, kHeaderAuth)) : std::nullopt;
    if (user) {
      bool first = false;
      {
        std::lock_guard lock(cs->mu);
        // A repeated login gets the same answer and updates user, but the setup below runs once
        // per connection.
        first = !cs->authed;
        cs->authed = true;
        cs->user = *user;
      }
      if (first) {
        // A client's connection from here on: no visitor's rules, no
        // place among the strangers held, no waiting in line.
        st->LiftIdleRule();
        if (cs->on_login) cs->on_login();
        cs->WakeAll();
        if (!opt.ignore_client_bandwidth) {
          uint64_t rate = ParseRate(http3::Find(req.headers, kHeaderCcRx));
          // A client asking for 8,000,000 with opt.tx at 5,000,000 gets 5,000,000. If the client
          // sends 0, ApplyRate returns 0 and the congestion hook decides.
          if (rate > 0 && opt.tx > 0 && rate > opt.tx) rate = opt.tx;
          if (ApplyRate(*cs->conn, rate) == 0 && opt.congestion) opt.congestion(*cs->conn);
        } else if (opt.congestion) {
          opt.congestion(*cs->conn);
        }
        if (opt.udp && opt.on_udp) {
          // Weak, because cs owns the mux and the mux owns this callback: a strong reference would
          // form a cycle.
          std::weak_ptr<ConnState> weak = cs;
          std::string u = *user;
          cs->udp = std::make_shared<UdpMux>(cs->conn, [weak, u](UdpSessionPtr s, std::string first_addr) {
            if (auto c = weak.lock()) c->opt->on_udp(std::move(s), std::move(first_addr), u);
          }, opt.udp_mtu);
          // Started before the response is sent, so the loop is in place when the client learns
          // that UDP is on.
          cs->udp->Start();
        }
      }
      http3::Response r;
      r.status = kAuthStatus;
      r.headers = {{std::string(kHeaderUdp), opt.udp && opt.on_udp ? "true" : "false"},
                   {std::string(kHeaderCcRx), opt.ignore_client_bandwidth ? "auto" : std::to_string(opt.rx)},
                   {std::string(kHeaderPadding), RandomPadding(256, 2048)}};
      (void)co_await st->Respond(r);
      co_return;
    }
  }
  // A wrong credential is answered exactly as any other request. A peer
  // that has not authenticated gets only so many requests served at once;
  // the others wait their turn.
  VisitorTurn turn(cs);
  // turn lives until Handle returns, so the place stays taken for as long as the masquerade runs.
  if (!co_await turn.Wait()) co_return;
  if (opt.masquerade) {
    co_await opt.masquerade(st);
  } else {
    co_await NotFound(st);
  }
}

}  // namespace

Task<Result<>> ServeConnection(quic::ConnectionPtr conn, std::shared_ptr<const ServerOptions> opt,
                               std::function<void()> on_login) {
  auto cs = std::make_shared<ConnState>();
  cs->conn = conn;
  cs->opt = std::move(opt);
  cs->on_login = std::move(on_login);
  http3::Options ho;
  if (cs->opt->auth_timeout.count() > 0) {
    ho.first_request = ho.idle = ho.head_timeout = cs->opt->auth_timeout;
    ho.max_half_sent_heads = 4;
  }
  std::weak_ptr<ConnState> weak = cs;
  // Returning false declines the stream, which is what happens before login and when no on_tcp is
  // set.
  ho.unknown_frame = [weak](uint64_t type, quic::StreamPtr s, Bytes rest) {
    auto c = weak.lock();
    if (!c || type != kTcpRequestType || !c->opt->on_tcp) return false;
    std::string user;
    {
      std::lock_guard lock(c->mu);
      if (!c->authed) return false;
      // Copied under mu, since a later login on the same connection may rewrite it.
      user = c->user;
    }
    // The head may still be incomplete and this callback cannot await, so reading it moves to a
    // task of its own.
    task::Spawn(c->conn->GetExecutor(), ServeTcp(c, std::move(s), std::move(rest), std::move(user)), "hysteria2 tcp");
    return true;
  };
  http3::Session::Handler handler = [cs](http3::RequestStreamPtr st) { return Handle(cs, std::move(st)); };
  auto h3 = co_await http3::Session::Server(conn, std::move(ho), std::move(handler));
  if (!h3) {
    (void)conn->CloseWithError(http3::kInternalError, "");
    co_return Fail(h3.error().Wrap("hysteria2 server"));
  }
  (void)co_await conn->Done();
  {
    std::lock_guard lock(cs->mu);
    // Set before WakeAll: woken requests then see it and give up instead of queueing again.
    cs->ended = true;
  }
  cs->WakeAll();
  co_return Ok();
}

}  // namespace nimbra::hysteria2
