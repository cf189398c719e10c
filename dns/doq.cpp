#include "dns/doq.h"

#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/addr.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/tls/config.h"
#include "log/log.h"
#include "transport/quic/connection.h"

namespace nimbra::dns {

namespace {

// The application error code that ends a connection without a fault
// (DOQ_NO_ERROR).
constexpr uint64_t kDoQNoError = 0;

// RFC 9250 application codes.
constexpr uint64_t kDoQInternalError = 1;
constexpr int kMaxReconnects = 2;

class DoQClient final : public Client, public std::enable_shared_from_this<DoQClient> {
 public:
  DoQClient(std::string host, std::string port, PacketDialFunc dial, DoQOptions opts)
      : host_(std::move(host)), port_(std::move(port)), dial_(std::move(dial)), opts_(std::move(opts)) {}

  ~DoQClient() override { CloseConn(nullptr, kDoQNoError); }

  std::string Address() const override { return "quic://" + net::JoinHostPort(host_, port_); }

  void ResetConnection() override { CloseConn(nullptr, kDoQNoError); }

  Task<Result<msg::Msg>> ExchangeContext(task::Context ctx, const msg::Msg& m) override {
    using namespace asio::experimental::awaitable_operators;
    // One timeout bounds the whole query, dial included: a server that never
    // answers costs that and no more.
    auto [qctx, cancel] = task::Context::WithTimeout(ctx, kExchangeTimeout);
    auto state = std::make_shared<State>();
    auto ex = co_await asio::this_coro::executor;
    task::Spawn(ex, Run(shared_from_this(), qctx, m, state), "doq exchange");
    auto done = state->done.Wait();
    auto ctx_done = qctx.Wait();
    co_await (std::move(done) || std::move(ctx_done));
    cancel();
    if (state->done.IsSet()) co_return std::move(*state->result);
    // The stream in use fails at once, which ends the background exchange.
    state->Abort();
    auto err = qctx.Err();
    co_return std::unexpected(err ? *err : Error(ErrCanceled));
  }

 private:
  struct State {
    task::Event done;
    std::optional<Result<msg::Msg>> result;
    std::mutex mu;
    quic::StreamPtr stream;
    bool aborted = false;

    // False when the caller has already left.
    bool Use(quic::StreamPtr st) {
      std::lock_guard lock(mu);
      stream = std::move(st);
      return !aborted;
    }
    void Abort() {
      quic::StreamPtr st;
      {
        std::lock_guard lock(mu);
        aborted = true;
        st = stream;
      }
      if (st) (void)st->SetDeadline(net::Clock::now());
    }
  };

  static Task<void> Run(std::shared_ptr<DoQClient> self, task::Context ctx, msg::Msg m, std::shared_ptr<State> state) {
    auto r = co_await self->Exchange(ctx, std::move(m), *state);
    state->result = std::move(r);
    state->done.Set();
  }

  Task<Result<msg::Msg>> Exchange(task::Context ctx, msg::Msg m, State& state) {
    const uint16_t id = m.Id;
    m.Id = 0;
    auto packed = m.Pack();
    if (!packed) co_return std::unexpected(packed.error().Wrap("failed to pack DNS message for DoQ"));
    if (packed->size() > 0xFFFF) co_return Failf("DNS message is too large: {} > {}", packed->size(), 0xFFFF);
    std::vector<std::byte> out(packed->size() + 2);
    out[0] = static_cast<std::byte>(packed->size() >> 8);
    out[1] = static_cast<std::byte>(packed->size());
    std::memcpy(out.data() + 2, packed->data(), packed->size());

    const bool had_connection = Current() != nullptr;
    for (int attempt = 0;; ++attempt) {
      quic::ConnectionPtr conn;
      auto r = co_await ExchangeQUIC(ctx, out, state, conn);
      if (r) {
        // RFC 9250 answers carry id 0 too; anything else is not our answer.
        if (r->Id != 0) {
          CloseConn(conn, kDoQInternalError);
          co_return std::unexpected(Error(ErrIdMismatch));
        }
        r->Id = id;
        co_return r;
      }
      if (had_connection && attempt < kMaxReconnects && IsQUICRetryError(r.error()) && !ctx.Err()) {
        log::Debugln("[DNS] %s: re-creating the QUIC connection and retrying due to %s", Address(),
                     r.error().Message());
        CloseConn(conn, kDoQInternalError);
        continue;
      }
      // A failed query leaves no connection behind: the next one starts afresh.
      CloseConn(conn, kDoQInternalError);
      co_return r;
    }
  }

  // One query on a stream of its own; `used` is the connection it went to.
  Task<Result<msg::Msg>> ExchangeQUIC(task::Context ctx, std::span<const std::byte> out, State& state,
                                      quic::ConnectionPtr& used) {
    auto conn = co_await GetConnection(ctx, true);
    if (!conn) co_return std::unexpected(conn.error());
    used = *conn;
    auto st = co_await used->OpenStream();
    if (!st) {
      // The kept connection ended under us: open the stream on a new one.
      auto fresh = co_await GetConnection(ctx, false);
      if (!fresh) co_return std::unexpected(fresh.error());
      used = *fresh;
      st = co_await used->OpenStream();
      if (!st) co_return std::unexpected(st.error());
    }
    if (!state.Use(*st)) {
      (void)(*st)->Close();
      co_return std::unexpected(Error(ErrCanceled));
    }
    auto r = co_await OnStream(**st, out);
    state.Use(nullptr);
    (void)(*st)->Close();
    co_return r;
  }

  Task<Result<msg::Msg>> OnStream(quic::Stream& st, std::span<const std::byte> out) {
    (void)st.SetDeadline(net::Clock::now() + kExchangeTimeout);
    auto w = co_await st.Write(out);
    if (!w) co_return std::unexpected(w.error().Wrap("failed to write to a QUIC stream"));
    // The client says it has nothing more to send on this stream.
    if (auto c = st.CloseWrite(); !c) co_return std::unexpected(c.error().Wrap("failed to write to a QUIC stream"));
    const std::string server = Addr();
    auto r = co_await ReadDoQAnswer(st, server);
    co_return r;
  }

  std::string Addr() const { return net::JoinHostPort(host_, port_); }

  quic::ConnectionPtr Current() {
    std::lock_guard lock(access_);
    return conn_;
  }

  // The kept connection, or (none kept, or `reuse` false) a new one.
  Task<Result<quic::ConnectionPtr>> GetConnection(task::Context ctx, bool reuse) {
    if (auto c = Current()) {
      if (reuse) co_return c;
      CloseConn(c, kDoQNoError);
    }
    auto dialed = co_await Dial(ctx);
    if (!dialed) co_return std::unexpected(dialed.error());
    quic::ConnectionPtr fresh = *dialed, old;
    {
      std::lock_guard lock(access_);
      // Of two queries dialling at once the later one stays; the earlier
      // connection serves the queries that hold it until they end.
      old = std::exchange(conn_, fresh);
    }
    (void)old;
    task::Spawn(fresh->GetExecutor(), Watch(weak_from_this(), fresh), "doq watch");
    co_return fresh;
  }

  // Forgets `which` (null: whatever is kept) and closes it with `code`.
  void CloseConn(const quic::ConnectionPtr& which, uint64_t code) {
    quic::ConnectionPtr gone;
    {
      std::lock_guard lock(access_);
      if (conn_ && (!which || which == conn_)) gone = std::move(conn_);
    }
    if (which && which != gone) (void)which->CloseWithError(code, "");
    if (gone) (void)gone->CloseWithError(code, "");
  }

  Task<Result<quic::ConnectionPtr>> Dial(task::Context ctx) {
    auto pc = co_await dial_(ctx, Addr());
    if (!pc) co_return std::unexpected(pc.error().Wrap("failed to open a QUIC connection"));

    // Tickets outlive a connection: the next one resumes (without early
    // data: a query is sent once the handshake is done).
    auto cfg = DNSQuicConfig(pc->first, opts_.ServerName.empty() ? host_ : opts_.ServerName, opts_.SkipCertVerify,
                             "doq", sessions_, std::chrono::duration_cast<std::chrono::milliseconds>(kExchangeTimeout));
    if (!cfg) co_return Fail(cfg.error());
    quic::ClientConfig cc = std::move(*cfg);
    cc.transport.max_idle_timeout = opts_.IdleTimeout;
    auto conn = co_await quic::Dial(ctx, pc->first, pc->second, cc);
    if (!conn) co_return std::unexpected(conn.error().Wrapf("opening quic connection to {}", Addr()));
    if ((*conn)->Alpn() != "doq") {
      (void)(*conn)->CloseWithError(kDoQNoError, "");
      co_return Failf("opening quic connection to {}: the server did not agree on ALPN doq", Addr());
    }
    co_return *conn;
  }

  // Forgets the connection once it has ended, so that the next query dials.
  static Task<void> Watch(std::weak_ptr<DoQClient> self, quic::ConnectionPtr conn) {
    (void)co_await conn->Done();
    if (auto s = self.lock()) {
      std::lock_guard lock(s->access_);
      if (s->conn_ == conn) s->conn_ = nullptr;
    }
  }

  std::string host_, port_;
  PacketDialFunc dial_;
  DoQOptions opts_;
  std::mutex access_;
  quic::ConnectionPtr conn_;
  std::shared_ptr<tls::SessionCache> sessions_ = std::make_shared<tls::SessionCache>();
};

}  // namespace

Task<Result<std::pair<net::PacketConnPtr, net::AddrPort>>> DirectPacketDial(task::Context ctx, std::string address) {
  auto remote = net::AddrPort::Parse(address);
  if (!remote) co_return Failf("the server's host must be an IP address: {}", address);
  auto pc = co_await dialer::ListenPacket(ctx, "udp", "", *remote);
  if (!pc) co_return std::unexpected(pc.error());
  co_return std::make_pair(*pc, *remote);
}

Result<quic::ClientConfig> DNSQuicConfig(const net::PacketConnPtr& pc, std::string server_name, bool skip_verify,
                                         std::string alpn, std::shared_ptr<tls::SessionCache> sessions,
                                         std::chrono::milliseconds handshake_timeout) {
  auto base = std::make_shared<tls::Config>();
  base->ServerName = std::move(server_name);
  base->InsecureSkipVerify = skip_verify;
  base->NextProtos = {std::move(alpn)};
  base->ClientSessionCache = std::move(sessions);
  ca::Option opt;
  opt.TLSConfig = base;
  auto tcfg = ca::GetTLSConfig(opt);
  if (!tcfg) {
    (void)pc->Close();
    return Fail(tcfg.error());
  }
  quic::ClientConfig cc;
  cc.tls = *tcfg;
  cc.transport.keep_alive_period = std::chrono::seconds(20);
  cc.transport.handshake_timeout = handshake_timeout;
  return cc;
}

// Another query's failure closing the shared connection counts too.
bool IsQUICRetryError(const Error& e) {
  return e.Is(quic::ErrPeerClosed) || e.Is(quic::ErrIdleTimeout) || e.Is(quic::ErrStatelessReset) ||
         e.Is(quic::ErrLocallyClosed);
}

DoQOptions DoQOptionsFromParams(const std::map<std::string, std::string>& params) {
  DoQOptions o;
  if (auto it = params.find("skip-cert-verify"); it != params.end()) o.SkipCertVerify = it->second == "true";
  return o;
}

ClientPtr NewDoQClient(std::string address, PacketDialFunc dial, DoQOptions opts) {
  std::string host, port;
  if (auto hp = net::SplitHostPort(address)) std::tie(host, port) = *hp;
  if (!dial) dial = DirectPacketDial;
  return std::make_shared<DoQClient>(std::move(host), std::move(port), std::move(dial), std::move(opts));
}

}  // namespace nimbra::dns
