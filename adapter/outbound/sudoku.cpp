/*
 * Turns the options of a Sudoku proxy into a protocol config and opens TCP and UDP flows through
 * the server with it. NewSudoku checks and merges the options once into base_conf_, and starts the
 * tunnel client when the HTTP mask is on in a mode other than "legacy". A flow copies that config
 * with its own target, gets a handshaken connection from DialAndHandshake and writes a KIP message
 * that tells the server what it will carry. With multiplexing on, TCP dials share the session in
 * mux_ instead, guarded by mux_mu_, while UDP flows still take a connection each.
 */
#include "adapter/outbound/sudoku.h"

#include "adapter/outbound/http.h"
#include "adapter/outbound/stream_dial.h"
#include "common/net/packet/packet.h"

namespace nimbra::outbound {

void SudokuHTTPMaskOption::Describe(structure::Fields<SudokuHTTPMaskOption>& f) {
  using T = SudokuHTTPMaskOption;
  f("Disable", &T::Disable, R"(proxy:"disable,omitempty")");
  f("Mode", &T::Mode, R"(proxy:"mode,omitempty")");
  f("TLS", &T::TLS, R"(proxy:"tls,omitempty")");
  f("Host", &T::Host, R"(proxy:"host,omitempty")");
  f("PathRoot", &T::PathRoot, R"(proxy:"path-root,omitempty")");
  f("Multiplex", &T::Multiplex, R"(proxy:"multiplex,omitempty")");
}

void SudokuOption::Describe(structure::Fields<SudokuOption>& f) {
  using T = SudokuOption;
  DescribeServerKeys(f);
  f("Key", &T::Key, R"(proxy:"key")");
  f("AEADMethod", &T::AEADMethod, R"(proxy:"aead-method,omitempty")");
  f("PaddingMin", &T::PaddingMin, R"(proxy:"padding-min,omitempty")");
  f("PaddingMax", &T::PaddingMax, R"(proxy:"padding-max,omitempty")");
  f("TableType", &T::TableType, R"(proxy:"table-type,omitempty")");
  f("EnablePureDownlink", &T::EnablePureDownlink, R"(proxy:"enable-pure-downlink,omitempty")");
  f("HTTPMask", &T::HTTPMask, R"(proxy:"http-mask,omitempty")");
  f("HTTPMaskMode", &T::HTTPMaskMode, R"(proxy:"http-mask-mode,omitempty")");
  f("HTTPMaskTLS", &T::HTTPMaskTLS, R"(proxy:"http-mask-tls,omitempty")");
  f("HTTPMaskHost", &T::HTTPMaskHost, R"(proxy:"http-mask-host,omitempty")");
  f("PathRoot", &T::PathRoot, R"(proxy:"path-root,omitempty")");
  f("HTTPMaskMultiplex", &T::HTTPMaskMultiplex, R"(proxy:"http-mask-multiplex,omitempty")");
  // The nested block sits under "httpmask", the plain switch under "http-mask". Both may be
  // present; NewSudoku then lets the block win.
  f("HTTPMaskOpts", &T::HTTPMaskOpts, R"(proxy:"httpmask,omitempty")");
  f("CustomTable", &T::CustomTable, R"(proxy:"custom-table,omitempty")");
  f("CustomTables", &T::CustomTables, R"(proxy:"custom-tables,omitempty")");
}

Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption o) {
  if (o.Server.empty()) return Fail(Error::New("server is required"));
  // Ports 1 and 65535 pass, 0 and 65536 fail. The key below must hold more than blanks, but is
  // stored untrimmed.
  if (o.Port <= 0 || o.Port > 65535) return Fail(Error::New(fmt::format("invalid port: {}", o.Port)));
  if (sudoku::TrimSpace(o.Key).empty()) return Fail(Error::New("key is required"));
  sudoku::ProtocolConfig c;
  NIMBRA_TRY(auto table_type, sudoku::NormalizeTableType(o.TableType));
  std::tie(c.PaddingMin, c.PaddingMax) = sudoku::ResolvePadding(o.PaddingMin, o.PaddingMax);
  if (o.EnablePureDownlink) c.EnablePureDownlink = *o.EnablePureDownlink;
  // Only an explicit false turns the mask off; an absent key leaves it on.
  c.DisableHTTPMask = o.HTTPMask.has_value() && !*o.HTTPMask;
  c.HTTPMaskMode = o.HTTPMaskMode.empty() ? "legacy" : o.HTTPMaskMode;
  c.HTTPMaskTLSEnabled = o.HTTPMaskTLS;
  c.HTTPMaskHost = o.HTTPMaskHost;
  c.HTTPMaskPathRoot = sudoku::TrimSpace(o.PathRoot);
  c.HTTPMaskMultiplex = o.HTTPMaskMultiplex.empty() ? "off" : o.HTTPMaskMultiplex;
  // The block replaces the flat switch, TLS, host and multiplex values even where it leaves them
  // out: "http-mask-multiplex: on" beside a block without "multiplex" ends as "off". The path root
  // and the mode are the exceptions, where an empty value keeps the flat one.
  if (o.HTTPMaskOpts) {
    const auto& h = *o.HTTPMaskOpts;
    c.DisableHTTPMask = h.Disable;
    c.HTTPMaskTLSEnabled = h.TLS;
    c.HTTPMaskHost = h.Host;
    if (!sudoku::TrimSpace(h.PathRoot).empty()) c.HTTPMaskPathRoot = sudoku::TrimSpace(h.PathRoot);
    c.HTTPMaskMultiplex = sudoku::TrimSpace(h.Multiplex).empty() ? "off" : h.Multiplex;
    if (!h.Mode.empty()) c.HTTPMaskMode = h.Mode;
  }
  const auto addr = ServerAddr(o.Server, o.Port);
  c.ServerAddress = addr;
  c.Key = o.Key;
  auto tables = sudoku::NewTablesWithCustomPatterns(sudoku::ClientAEADSeed(o.Key), table_type, o.CustomTable,
                                                    o.CustomTables);
  if (!tables) return Fail(tables.error().Wrap("build table(s) failed"));
  // A single table goes to Table, several go to Tables; just one of the two fields is filled here.
  if (tables->size() == 1)
    c.Table = tables->front();
  else
    c.Tables = std::move(*tables);
  if (!o.AEADMethod.empty()) c.AEADMethod = o.AEADMethod;
  auto s = o.Basic.Settings(o.Name, addr, constant::AdapterType::Sudoku);
  s.UDP = true;
  // Worked out before c is moved into the adapter on the next line.
  const bool tunnel = !c.DisableHTTPMask && sudoku::tunnel::NormalizeMode(c.HTTPMaskMode) != "legacy";
  auto p = std::make_shared<Sudoku>(s, std::move(o), std::move(c));
  // Needs the built adapter, since the tunnel client dials through it. A failure here fails the
  // whole load.
  if (tunnel) NIMBRA_TRY_VOID(p->StartTunnel());
  return p;
}

// Builds two TLS steps and the tunnel client that chooses between them for each connection through
// offer_h2. It has to run before the first dial, because DialAndHandshake takes the tunnel path
// only once tunnel_ is set.
Result<> Sudoku::StartTunnel() {
  const auto& c = base_conf_;
  CarrierSettings ts;
  ts.network = "tcp";
  ts.server = option_.Server;
  ts.port = option_.Port;
  ts.tls = c.HTTPMaskTLSEnabled;
  NIMBRA_TRY(auto target, sudoku::tunnel::NormalizeTarget(c.ServerAddress, c.HTTPMaskTLSEnabled, c.HTTPMaskHost));
  ts.server_name = target.server_name;
  // Copied after the server name is set and before the ALPN lists differ, so the two steps vary in
  // ALPN alone.
  auto h2 = ts;
  ts.alpn = {"http/1.1"};
  h2.alpn = {"h2", "http/1.1"};
  NIMBRA_TRY(tls_, Carrier::New(std::move(ts)));
  NIMBRA_TRY(tls_h2_, Carrier::New(std::move(h2)));
  // The adapter outlives its client (Close ends the client first).
  auto h1_step = tls_, h2_step = tls_h2_;
  sudoku::tunnel::DialFunc dial = [this](task::Context ctx) { return DialServer(std::move(ctx)); };
  sudoku::tunnel::WrapTLSFunc wrap = [h1_step, h2_step](task::Context ctx, net::ConnPtr conn, bool offer_h2) {
    return (offer_h2 ? h2_step : h1_step)->Wrap(std::move(ctx), std::move(conn));
  };
  NIMBRA_TRY(tunnel_, sudoku::tunnel::Client::New(c.ServerAddress, c.HTTPMaskTLSEnabled, c.HTTPMaskHost,
                                                  std::move(dial), std::move(wrap)));
  return Ok();
}

namespace {
// The ordinary client handshake inside a tunnel (no disguise of its own).
Task<Result<net::ConnPtr>> TunnelHandshake(sudoku::ProtocolConfig conf, net::ConnPtr c) {
  // conf is this coroutine's own copy, so the change does not reach the config of the caller.
  conf.DisableHTTPMask = true;
  co_return co_await sudoku::ClientHandshake(std::move(c), conf);
}
}  // namespace

Task<Result<net::ConnPtr>> Sudoku::DialTunnel(task::Context ctx, const sudoku::ProtocolConfig& conf) {
  sudoku::tunnel::DialOptions o;
  o.mode = conf.HTTPMaskMode;
  o.path_root = conf.HTTPMaskPathRoot;
  o.auth_key = sudoku::ClientAEADSeed(conf.Key);
  // The closures copy conf, which is only a reference here, and so do not depend on how long the
  // caller's config lives.
  o.upgrade = [conf](net::ConnPtr c) { return TunnelHandshake(conf, std::move(c)); };
  // With a shared session per tunnel ("auto") the handshake runs inside;
  // otherwise the hellos ride in the opening request.
  if (sudoku::LowerTrim(conf.HTTPMaskMultiplex) != "auto" || sudoku::tunnel::NormalizeMode(o.mode) == "ws") {
    auto early = co_await sudoku::NewClientEarlyHandshake(conf);
    if (!early) co_return Fail(early.error());
    o.early = *early;
    o.renew_early = [conf] { return sudoku::NewClientEarlyHandshake(conf); };
  }
  auto c = co_await tunnel_->Dial(ctx, std::move(o));
  // This path does not go through DialServerThen, so the server's address is put into the error
  // here, in the same form.
  if (!c) co_return Fail(c.error().WithText(fmt::format("{} connect error: {}", addr_, c.error().Message())));
  co_return c;
}

Sudoku::Sudoku(const BaseSettings& s, SudokuOption o, sudoku::ProtocolConfig conf)
    : Base(s), option_(std::move(o)), base_conf_(std::move(conf)) {
  // Only "on" makes this adapter share a session. "auto" leaves mux_on_ false and is acted on in
  // DialTunnel.
  mux_on_ = sudoku::LowerTrim(base_conf_.HTTPMaskMultiplex) == "on";
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

constant::ProxyInfo Sudoku::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

// The shared session goes first, since with a tunnel mode its connection runs through tunnel_.
// Without such a mode tunnel_ is null.
Result<> Sudoku::Close() {
  ResetMux();
  if (tunnel_) tunnel_->Close();
  return Ok();
}

// Takes the session out under the lock but closes it after the lock is released, so mux_mu_ is not
// held during Close.
void Sudoku::ResetMux() {
  sudoku::multiplex::SessionPtr s;
  {
    std::lock_guard l(mux_mu_);
    s = std::move(mux_);
  }
  if (s) s->Close();
}

// Hands back the open session or makes one, with one dial at a time doing the making. The lock is
// held only in the short inner blocks, never across a co_await. If A dials while B and C wait and
// A fails, A returns its error; B and C then loop, one of them becomes the next maker and the
// other waits again.
Task<Result<sudoku::multiplex::SessionPtr>> Sudoku::MuxSession(task::Context ctx) {
  for (;;) {
    std::optional<task::Event> wait;
    task::Event mine;
    {
      std::lock_guard l(mux_mu_);
      if (mux_ && !mux_->IsClosed()) co_return mux_;
      if (mux_creating_) {
        // The waiter keeps its own copy, as the maker resets mux_creating_ before it signals.
        wait = *mux_creating_;
      } else {
        mux_creating_ = mine;
      }
    }
    if (wait) {
      co_await wait->Wait();
      continue;
    }
    // This dial makes the session; the others wait for it.
    auto c = co_await DialAndHandshake(ctx, base_conf_);
    Result<sudoku::multiplex::SessionPtr> out = Fail(Error::New("multiplex session is closed"));
    if (!c) {
      out = Fail(c.error());
    } else {
      // The server must be told that the connection is multiplexed before the session starts to
      // use it.
      auto w = co_await sudoku::WriteKIPMessage(**c, sudoku::kKIPTypeStartMux, {});
      if (!w) {
        (void)(*c)->Close();
        out = Fail(w.error().Wrap("write mux start failed"));
      } else {
        out = sudoku::multiplex::Session::New(*c, true);
      }
    }
    {
      // The session is published and the marker cleared under one lock, and before the event is
      // set. A waiter that woke with the marker still there would pick up the same finished event
      // again. The marker is cleared after a failure too, or later dials would wait for a maker
      // that is gone.
      std::lock_guard l(mux_mu_);
      if (out) mux_ = *out;
      mux_creating_.reset();
    }
    mine.Set();
    co_return out;
  }
}

// The target is encoded first, so a bad address fails without touching the session. Only a failed
// Open is retried; an error from MuxSession ends the dial.
Task<Result<net::ConnPtr>> Sudoku::DialMultiplex(task::Context ctx, const std::string& target) {
  auto addr = sudoku::EncodeAddress(target);
  if (!addr) co_return Fail(addr.error().Wrap("encode target address failed"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto s = co_await MuxSession(ctx);
    if (!s) co_return Fail(s.error());
    // A dial cancelled while it waited for the session stops here instead of opening a stream.
    if (auto err = ctx.Err()) co_return Fail(*err);
    auto st = (*s)->Open(*addr);
    if (st) co_return net::ConnPtr(*st);
    // A broken session is replaced once within the same dial.
    ResetMux();
  }
  co_return Fail(Error::New("multiplex open stream failed"));
}

// Works on a copy of base_conf_, so flows running at once do not see each other's target.
Result<sudoku::ProtocolConfig> Sudoku::BuildConfig(const constant::Metadata& m) const {
  if (m.DstPort == 0 || !m.Valid()) return Fail(Error::New("invalid metadata for sudoku outbound"));
  auto c = base_conf_;
  c.TargetAddress = m.RemoteAddress();
  NIMBRA_TRY_VOID(c.ValidateClient());
  return c;
}

namespace {
Task<Result<net::ConnPtr>> Handshake(task::Context c, net::ConnPtr raw, const sudoku::ProtocolConfig& conf) {
  // A cancelled dial interrupts the handshake by closing the connection.
  auto reg = c.AfterFunc([raw] { (void)raw->Close(); });
  auto r = co_await sudoku::ClientHandshake(raw, conf);
  reg.Stop();
  // The context's error goes first: closing the connection makes the handshake fail as well, and
  // the caller should see the cancellation as the cause.
  if (auto err = c.Err()) co_return Fail(*err);
  co_return r;
}
}  // namespace

Task<Result<net::ConnPtr>> Sudoku::DialAndHandshake(task::Context ctx, const sudoku::ProtocolConfig& conf) {
  if (tunnel_) co_return co_await DialTunnel(std::move(ctx), conf);
  // conf may be held by reference because the step finishes within the co_await below, while the
  // caller, itself waiting, keeps the config alive.
  StreamStep step = [&conf](task::Context c, net::ConnPtr raw) { return Handshake(std::move(c), std::move(raw), conf); };
  ServerDial dial = [this](task::Context c) { return DialServer(std::move(c)); };
  co_return co_await DialServerThen(std::move(ctx), addr_, std::move(dial), std::move(step));
}

// In a shared session the target travels with the stream's Open; on a connection of its own it
// follows the handshake as an open-TCP message.
Task<Result<constant::ConnPtr>> Sudoku::DialContext(task::Context ctx, const constant::Metadata& m) {
  auto conf = BuildConfig(m);
  if (!conf) co_return Fail(conf.error());
  if (mux_on_) {
    auto st = co_await DialMultiplex(std::move(ctx), conf->TargetAddress);
    if (!st) co_return Fail(st.error());
    co_return NewConn(std::move(*st), *this);
  }
  auto c = co_await DialAndHandshake(std::move(ctx), *conf);
  if (!c) co_return Fail(c.error());
  auto conn = *c;
  auto target = sudoku::EncodeAddress(conf->TargetAddress);
  // The dial sequence closes a connection only when its own step fails. Past that point each
  // failure has to close it here.
  if (!target) {
    (void)conn->Close();
    co_return Fail(target.error().Wrap("encode target address failed"));
  }
  auto w = co_await sudoku::WriteKIPMessage(*conn, sudoku::kKIPTypeOpenTCP, *target);
  if (!w) {
    (void)conn->Close();
    co_return Fail(w.error().Wrap("send target address failed"));
  }
  co_return NewConn(std::move(conn), *this);
}

// Resolves on a copy, as ResolveUDP may change the metadata it gets. The start message has an
// empty payload, so it names no target.
Task<Result<constant::PacketConnPtr>> Sudoku::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  constant::Metadata m = md;
  auto rr = co_await ResolveUDP(ctx, m);
  if (!rr) co_return Fail(rr.error());
  auto conf = BuildConfig(m);
  if (!conf) co_return Fail(conf.error());
  auto c = co_await DialAndHandshake(std::move(ctx), *conf);
  if (!c) co_return Fail(c.error());
  auto conn = *c;
  auto w = co_await sudoku::WriteKIPMessage(*conn, sudoku::kKIPTypeStartUoT, {});
  if (!w) {
    (void)conn->Close();
    co_return Fail(w.error().Wrap("start uot failed"));
  }
  // Replies of several flows may be written at once: one frame at a time.
  auto pc = packet::NewThreadSafePacketConn(std::make_shared<sudoku::UoTPacketConn>(std::move(conn)));
  co_return NewPacketConn(std::move(pc), shared_from_this());
}

}  // namespace nimbra::outbound
