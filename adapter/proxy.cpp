/*
 * Measures how long a HEAD request takes through a wrapped outbound adapter and remembers the
 * outcome. URLTest turns the URL into a dial target with UrlToMetadata, dials, adds TLS for https,
 * sends the request and hands the result to Record on success and failure alike. Record updates an
 * overall state and one kept per test URL; the query methods and MarshalJSON read copies of these.
 * Mutexes guard the histories and the per-URL map, and the alive flags are atomic, so queries may
 * run while a test is in progress.
 */
#include "adapter/proxy.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "common/json/json.h"
#include "common/pool/pool.h"
#include "component/ca/ca.h"
#include "component/tls/client.h"
#include "log/log.h"

namespace nimbra::adapter {

namespace {
std::atomic<bool> g_unified_delay{false};
DelayResultHookFn g_hook;
// Counted from the end of the dial: it covers the TLS handshake and the HEAD exchanges, not the
// dial itself.
constexpr auto kRequestLimit = std::chrono::seconds(30);
constexpr auto kTLSHandshakeLimit = std::chrono::seconds(10);
constexpr std::string_view kTestUserAgent = "Go-http-client/1.1";
}  // namespace

void SetUnifiedDelay(bool on) { g_unified_delay.store(on); }
bool UnifiedDelay() { return g_unified_delay.load(); }
void SetDelayResultHook(DelayResultHookFn hook) { g_hook = std::move(hook); }

ProxyPtr NewProxy(constant::ProxyAdapterPtr adapter) { return std::make_shared<Proxy>(std::move(adapter)); }

// ---------------------------------------------------------------------------
// Histories

void Proxy::History::Put(constant::DelayHistory h) {
  std::lock_guard lk(mu);
  // The newest entry goes to the back, where Last looks; an eleventh pushes the first one out.
  items.push_back(h);
  while (items.size() > kDefaultHistoriesNum) items.pop_front();
}

std::vector<constant::DelayHistory> Proxy::History::Copy() const {
  std::lock_guard lk(mu);
  return {items.begin(), items.end()};
}

std::optional<constant::DelayHistory> Proxy::History::Last() const {
  std::lock_guard lk(mu);
  if (items.empty()) return std::nullopt;
  return items.back();
}

// Creates the state on first use. Entries are never erased, and the shared pointer lets callers
// use the state after extra_mu_ is released.
std::shared_ptr<Proxy::State> Proxy::StateFor(const std::string& url) {
  std::lock_guard lk(extra_mu_);
  auto& s = extra_[url];
  if (!s) s = std::make_shared<State>();
  return s;
}

std::shared_ptr<Proxy::State> Proxy::FindState(std::string_view url) const {
  std::lock_guard lk(extra_mu_);
  auto it = extra_.find(url);
  return it == extra_.end() ? nullptr : it->second;
}

bool Proxy::AliveForTestUrl(std::string_view url) const {
  // A URL that has not been tested yet takes the overall liveness.
  if (auto s = FindState(url)) return s->alive.load();
  return alive_.load();
}

std::vector<constant::DelayHistory> Proxy::DelayHistory() const { return history_.Copy(); }

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  std::lock_guard lk(extra_mu_);
  // Copy takes each history's mutex while extra_mu_ is held, so code holding a History mutex must
  // not ask for extra_mu_, or two threads could deadlock.
  for (const auto& [url, s] : extra_) out[url] = constant::ProxyState{s->alive.load(), s->history.Copy()};
  return out;
}

uint16_t Proxy::LastDelayForTestUrl(std::string_view url) const {
  auto s = FindState(url);
  if (!s || !s->alive.load()) return constant::kMaxDelay;
  auto last = s->history.Last();
  // Record stores a failure as 0, which must not pass for the fastest result.
  if (!last || last->Delay == 0) return constant::kMaxDelay;
  return last->Delay;
}

// ok means the exchange completed, satisfied that its status was an expected one. With ok true,
// satisfied false and t 80, the overall state becomes alive with delay 80 while the URL's own
// state becomes not alive with delay 0.
void Proxy::Record(const std::string& url, uint16_t t, bool ok, bool satisfied) {
  // Called before any state changes, so a hook that queries this proxy still sees the previous
  // result.
  if (g_hook) g_hook(url, Name(), t);
  auto now = std::chrono::system_clock::now();
  alive_.store(ok);
  history_.Put({now, ok ? t : uint16_t(0)});
  auto s = StateFor(url);
  bool good = ok && satisfied;
  s->alive.store(good);
  s->history.Put({now, good ? t : uint16_t(0)});
}

// ---------------------------------------------------------------------------
// URL test

Result<constant::Metadata> UrlToMetadata(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return Fail(Error::New(fmt::format("parse \"{}\": {}", url, u.error().message())));
  std::string scheme(u->scheme());
  for (auto& ch : scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  std::string port(u->port());
  if (port.empty()) {
    if (scheme == "http") port = "80";
    else if (scheme == "https") port = "443";
    else return Failf("{} scheme not Support", url);
  }
  std::string host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->encoded_host_address())
                                                                   : std::string(u->host());
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  constant::Metadata m;
  NIMBRA_TRY_VOID(m.SetRemoteAddress(net::JoinHostPort(host, port)));
  return m;
}

namespace {

// One HEAD request over c; the response's status code. The head is read whole
// (a HEAD response has no body), so the connection can carry another request.
Task<Result<int>> HeadRequest(net::Conn& c, const std::string& request) {
  auto w = co_await c.Write(net::AsBytes(request));
  if (!w) co_return Fail(w.error());
  pool::Buffer buf(4096);
  buf.Reset();
  size_t end = std::string_view::npos;
  while (end == std::string_view::npos) {
    if (buf.Free().empty()) co_return Fail(Error::New("net/http: response head too long"));
    auto r = co_await c.Read(buf.Free());
    // A close before the blank line means a truncated response, so a plain EOF is turned into an
    // unexpected one.
    if (!r) co_return Fail(r.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : r.error());
    buf.Extend(*r);
    // Searches from the start of the buffer each time, so a terminator split between two reads is
    // still found.
    end = net::AsText(buf.Content()).find("\r\n\r\n");
  }
  auto text = net::AsText(buf.Content());
  auto line = text.substr(0, text.find("\r\n"));
  // For "HTTP/1.1 204 No Content" sp is 8 and the digits sit at 9 to 11, so the line needs at
  // least 12 characters; the loop below builds 2, 20, 204.
  auto sp = line.find(' ');
  if (!line.starts_with("HTTP/1.") || sp == std::string_view::npos || line.size() < sp + 4)
    co_return Fail(Error::New(fmt::format("malformed HTTP response {:?}", std::string(line))));
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') co_return Fail(Error::New("malformed HTTP status code"));
    code = code * 10 + (line[i] - '0');
  }
  co_return code;
}

uint16_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // A delay beyond 16 bits is not representable: capped.
  return static_cast<uint16_t>(std::min<int64_t>(ms, constant::kMaxDelay));
}

}  // namespace

Task<Result<uint16_t>> Proxy::URLTest(task::Context ctx, std::string url, const utils::IntRanges<uint16_t>& expected) {
  // Read once, so switching the setting during a test does not change that test.
  bool unified = UnifiedDelay();
  auto m = UrlToMetadata(url);
  if (!m) {
    Record(url, 0, false, false);
    co_return Fail(m.error());
  }
  // The parsed URL only views url, which stays valid across the awaits because it is a by-value
  // parameter kept in the coroutine frame. UrlToMetadata has already parsed the same text, so this
  // parse succeeds.
  auto u = boost::urls::parse_uri_reference(url);
  std::string scheme(u->scheme());
  for (auto& ch : scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  tls::ConfigPtr tls_cfg;
  if (scheme == "https") {
    // The engine's default client settings: the certificate pool, nothing else.
    auto cfg = ca::GetTLSConfig(ca::Option{});
    if (!cfg) {
      Record(url, 0, false, false);
      co_return Fail(cfg.error());
    }
    tls_cfg = *cfg;
    tls_cfg->ServerName = m->Host.empty() ? constant::IPString(m->DstIP) : m->Host;
  }

  // The clock starts before the dial, so without unified delay the result includes connection
  // set-up, TLS and the first request.
  auto start = std::chrono::steady_clock::now();
  auto dialed = co_await adapter_->DialContext(ctx, *m);
  if (!dialed) {
    Record(url, 0, false, false);
    co_return Fail(dialed.error());
  }
  net::ConnPtr conn = *dialed;
  // The caller's context and the request limit both end the exchange.
  auto [rctx, cancel] = task::Context::WithTimeout(ctx, kRequestLimit);
  if (tls_cfg) {
    // Nested in rctx, so the handshake ends at whichever limit comes first.
    auto [hctx, hcancel] = task::Context::WithTimeout(rctx, kTLSHandshakeLimit);
    auto secured = co_await tls::Client(hctx, conn, tls_cfg);
    hcancel();
    if (!secured) {
      (void)conn->Close();
      cancel();
      Record(url, 0, false, false);
      co_return Fail(secured.error());
    }
    conn = std::move(*secured);
  }
  // Closing the connection is what ends a pending read or write when rctx expires. It is
  // registered after the TLS step so that it captures the final connection.
  auto reg = rctx.AfterFunc([conn] { (void)conn->Close(); });

  std::string target(u->encoded_target());
  if (target.empty()) target = "/";
  std::string request = "HEAD " + target + " HTTP/1.1\r\nHost: " + std::string(u->encoded_authority()) +
                        "\r\nUser-Agent: " + std::string(kTestUserAgent) + "\r\n\r\n";
  auto code = co_await HeadRequest(*conn, request);
  if (!code) {
    reg.Stop();
    (void)conn->Close();
    // Looked up before cancel(), which would itself end rctx and hide the real cause. An expired
    // limit is reported in place of the read error that the forced close produced.
    Error e = rctx.Err() ? *rctx.Err() : code.error();
    cancel();
    Record(url, 0, false, false);
    co_return Fail(e);
  }
  if (unified) {
    // Times a second request on the open connection, leaving set-up out: if set-up and the first
    // request take 180 ms and the second 40 ms, the result is 40. A failed second request does not
    // fail the test; the first response's status still counts.
    auto start2 = std::chrono::steady_clock::now();
    auto code2 = co_await HeadRequest(*conn, request);
    if (!code2) {
      if (url.starts_with("http://")) {
        log::Errorln("%s failed to get the second response from %s: %v", Name(), url, code2.error());
        log::Warnln(
            "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure better "
            "reliability. Due to some proxy providers hijacking test addresses and not being compatible with "
            "repeated HEAD requests, using HTTP may result in failed tests.");
      }
    } else {
      code = code2;
      start = start2;
    }
  }
  reg.Stop();
  (void)conn->Close();
  cancel();
  // An unexpected status is not an error to the caller, who still gets t; only the URL's own state
  // in Record turns not alive.
  bool satisfied = expected.Empty() || expected.Check(static_cast<uint16_t>(*code));
  auto t = ElapsedMs(start);
  Record(url, t, true, satisfied);
  co_return t;
}

// ---------------------------------------------------------------------------
// JSON

namespace {
boost::json::array HistoryJSON(const std::vector<constant::DelayHistory>& h) {
  boost::json::array a;
  for (const auto& e : h) {
    boost::json::object o;
    o["time"] = json::FormatTime(e.Time);
    o["delay"] = e.Delay;
    a.push_back(std::move(o));
  }
  return a;
}
}  // namespace

Result<std::string> Proxy::MarshalJSON() const {
  NIMBRA_TRY(auto inner, adapter_->MarshalJSON());
  boost::json::object obj;
  boost::system::error_code ec;
  auto v = boost::json::parse(inner, ec);
  // Anything but a JSON object from the adapter is dropped and obj starts empty. The keys set
  // below replace adapter keys of the same name.
  if (!ec && v.is_object()) obj = std::move(v.as_object());
  obj["history"] = HistoryJSON(DelayHistory());
  boost::json::object extra;
  for (const auto& [url, st] : ExtraDelayHistories()) {
    boost::json::object s;
    s["alive"] = st.Alive;
    s["history"] = HistoryJSON(st.History);
    extra[url] = std::move(s);
  }
  obj["extra"] = std::move(extra);
  obj["alive"] = alive_.load();
  obj["name"] = Name();
  obj["udp"] = SupportUDP();
  obj["uot"] = SupportUOT();
  auto info = ProxyInfo();
  obj["xudp"] = info.XUDP;
  obj["tfo"] = info.TFO;
  obj["mptcp"] = info.MPTCP;
  obj["smux"] = info.SMUX;
  obj["interface"] = info.Interface;
  obj["routing-mark"] = info.RoutingMark;
  obj["provider-name"] = info.ProviderName;
  obj["dialer-proxy"] = info.DialerProxy;
  json::EncodeOptions opts;
  opts.sort_keys = true;
  return json::Encode(boost::json::value(std::move(obj)), opts);
}

}  // namespace nimbra::adapter
