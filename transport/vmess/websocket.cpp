/*
 * Carries a stream over WebSocket frames, or over a bare HTTP upgrade that has no framing after
 * the 101 answer, for both client and server. Clients enter at StreamWebsocketConn, which runs
 * Handshake at once or, with early data, on the first write through EarlyDataConn. Servers enter
 * at ServeWebsocket, or at StreamUpgradedWebsocketConn with a parsed request. Bytes read past an
 * HTTP head are passed on at each step, since the peer may send data right behind it.
 * WebsocketConn keeps read progress in cur_, remaining_ and pending_, and writing_ keeps frames
 * from interleaving.
 */
#include "transport/vmess/websocket.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <openssl/rand.h>

#include "common/net/relay.h"
#include "common/net/wrappers.h"
#include "common/netedge/context_conn.h"
#include "common/netedge/websocket.h"
#include "common/task/spawn.h"
#include "component/tls/client.h"
#include "component/tls/fingerprint.h"
#include "component/tls/uclient.h"

namespace nimbra::vmess {

namespace {

constexpr std::string_view kDefaultUserAgent = "Go-http-client/1.1";
// Payload limit for one frame in WriteFrame, chosen so that header room and payload together fill
// a buffer of 65536 bytes.
constexpr size_t kMaxPiece = 65536 - kWebsocketHeadroom;

uint32_t RandomMask() {
  // One generator per thread, seeded once, so connections on different threads draw masks without
  // a lock.
  thread_local std::mt19937 gen(std::random_device{}());
  return static_cast<uint32_t>(gen());
}

// Returns -1 for anything but a hex digit; callers must test the sign before they combine two
// digits.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component unescaping ("+" is a space); nullopt on a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must exist: "%4" has size 2 and fails at i = 0, while "%41" has size 3 and
      // gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int h = Unhex(s[i + 1]), l = Unhex(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  // Walks unsigned chars because isalnum is undefined for negative values and a byte such as 0xE9
  // must print as %E9. "a/b c" becomes "a%2Fb+c".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A URL reference split as the carrier needs it.
struct PathParts {
  std::string path, query, fragment;
  // Tells "/ws?" from "/ws": the query text is empty in both, but the first keeps its "?" in the
  // request target.
  bool has_query = false;
};

// Cuts the fragment before the query, so a "?" behind "#" stays in the fragment: "/ws?x=1#a?b" has
// the query "x=1" and the fragment "a?b". Escapes in the path are checked but not decoded, so the
// path goes out as it was written.
Result<PathParts> ParsePath(std::string_view text) {
  // The path ends up in the request line, where a CR or LF would end the line early.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return Failf("parse \"{}\": net/url: invalid control character in URL", text);
  PathParts p;
  std::string_view rest = text;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    p.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    p.has_query = true;
    rest = rest.substr(0, q);
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') continue;
    if (i + 2 >= rest.size() || Unhex(rest[i + 1]) < 0 || Unhex(rest[i + 2]) < 0)
      return Failf("parse \"{}\": invalid URL escape \"{}\"", text, rest.substr(i, std::min<size_t>(3, rest.size() - i)));
  }
  p.path = std::string(rest);
  return p;
}

// Strips one leading "+", which from_chars does not accept, then demands that the whole text is
// used: "+5" gives 5, "5x" and an overflowing number fail. Use out only on true, since "5x" has
// already stored 5 in it.
bool ParseInt(std::string_view s, int& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

Result<tls::ConfigPtr> ClientTlsConfig(const WebsocketConfig& cfg) {
  tls::ConfigPtr c = cfg.TLSConfig;
  if (!c) {
    auto fresh = std::make_shared<tls::Config>();
    fresh->NextProtos = {"http/1.1"};
    c = fresh;
  }
  // The name is filled in on a copy, because the caller's config may be shared with other
  // connections. With verification off an empty name stays empty.
  if (c->ServerName.empty() && !c->InsecureSkipVerify) {
    auto copy = std::make_shared<tls::Config>(*c);
    copy->ServerName = cfg.Host;
    c = copy;
  }
  return c;
}

Result<> CheckUpgradeAnswer(const http1::Response& resp) {
  // Connection is compared as a whole value here, not as a token list, so the answer must say just
  // "upgrade" in any case.
  if (resp.status != 101 || !http1::EqualFold(resp.header.Get("Connection"), "upgrade") ||
      !http1::EqualFold(resp.header.Get("Upgrade"), "websocket"))
    return Failf("unexpected status: {}", resp.Status());
  return Ok();
}

// The fast-open HTTP-upgrade stream: the answer is read and checked by the
// first read; bytes after it come first.
class FastOpenConn final : public net::WrapperConn {
 public:
  explicit FastOpenConn(net::ConnPtr c) : WrapperConn(std::move(c)) {}

  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    if (!checked_) {
      // Set before the answer is read, so the head is read at most once. A failure is kept in err_
      // and every later read returns it.
      checked_ = true;
      auto head = co_await http1::ReadHead(*conn_);
      if (!head) {
        err_ = head.error();
      } else if (auto resp = http1::ParseResponse(head->text); !resp) {
        err_ = resp.error();
      } else if (auto ok = CheckUpgradeAnswer(*resp); !ok) {
        err_ = ok.error();
      } else {
        rest_ = std::move(head->rest);
      }
    }
    if (err_) co_return Fail(*err_);
    // Bytes that came with the answer go out before the socket is read again: with 100 left and a
    // 60-byte buffer, two reads return 60 and then 40.
    if (!rest_.Empty()) {
      size_t n = std::min(buf.size(), rest_.Len());
      std::memcpy(buf.data(), rest_.Content().data(), n);
      rest_.Advance(n);
      if (rest_.Empty()) rest_.Release();
      co_return n;
    }
    co_return co_await conn_->Read(buf);
  }
  bool NeedHandshake() const override { return !checked_; }
  // The request was sent before this object was made, so writes need nothing from this layer.
  bool WriterReplaceable() const override { return true; }
  // Going around this layer sooner would hand the HTTP answer to the reader as data, or lose what
  // is still in rest_.
  bool ReaderReplaceable() const override { return checked_ && !err_ && rest_.Empty(); }
  std::optional<pool::Buffer> ReadCached() override {
    if (!checked_ || rest_.Empty()) return std::nullopt;
    return std::move(rest_);
  }

 private:
  bool checked_ = false;
  std::optional<Error> err_;
  pool::Buffer rest_;
};

// Sends the upgrade request and checks the answer.
Task<Result<net::ConnPtr>> Exchange(net::ConnPtr conn, http1::Request req, const WebsocketConfig& cfg, std::string key,
                                    bool wrap) {
  std::string wire = http1::Serialize(req);
  NIMBRA_CO_TRY_VOID(co_await conn->Write(net::AsBytes(wire)));
  // Returns with the answer still unread; FastOpenConn checks it on the first read, so a refusal
  // shows up there and not in the dial.
  if (cfg.V2rayHttpUpgrade && cfg.V2rayHttpUpgradeFastOpen) co_return net::ConnPtr(std::make_shared<FastOpenConn>(conn));
  NIMBRA_CO_TRY(auto head, co_await http1::ReadHead(*conn));
  NIMBRA_CO_TRY(auto resp, http1::ParseResponse(head.text));
  NIMBRA_CO_TRY_VOID(CheckUpgradeAnswer(resp));
  // This variant sent no key, so there is no accept value to check, and the bytes behind the head
  // are already stream data.
  if (cfg.V2rayHttpUpgrade) co_return http1::PutBack(conn, std::move(head.rest));
  // Checked at every log level: a wrong answer means the peer is not the
  // server we asked.
  std::string_view accept = resp.header.Get("Sec-Websocket-Accept");
  // The accept value is the Base64 of a 20-byte SHA-1 digest, and 20 bytes make 28 characters with
  // padding.
  if (accept.size() != 28) co_return Failf("unexpected Sec-Websocket-Accept length: {}", accept.size());
  if (accept != net::GetWebSocketSecAccept(key)) co_return Failf("unexpected Sec-Websocket-Accept");
  // The server may send frames right behind its answer; they are in head.rest and must be parsed
  // before anything new from the socket.
  net::ConnPtr ws = std::make_shared<WebsocketConn>(conn, true, std::move(head.rest));
  if (wrap) ws = net::NewDeadlineConn(ws);
  co_return ws;
}

// The handshake proper; `early` holds the early-data text when the first
// write carries it. `wrap` adds read-deadline emulation to the result.
Task<Result<net::ConnPtr>> Handshake(task::Context ctx, net::ConnPtr conn, const WebsocketConfig& cfg,
                                     std::optional<std::string> early, bool wrap) {
  auto parts = ParsePath(cfg.Path);
  if (!parts) co_return Fail(parts.error().Wrapf("parse url {} error", cfg.Path));

  if (cfg.TLS) {
    NIMBRA_CO_TRY(auto tcfg, ClientTlsConfig(cfg));
    auto [id, found] = tls::GetFingerprint(cfg.ClientFingerprint);
    std::optional<tls::HelloIdentity> fp;
    // With no fingerprint found, fp stays empty and the TLS client is called without one.
    if (found) fp = id;
    auto tc = co_await tls::ClientWithFingerprint(ctx, conn, tcfg, fp, /*http11=*/true, cfg.ECHConfig);
    if (!tc) co_return Fail(tc.error());
    conn = *tc;
  }

  std::string path = parts->path;
  if (path.empty() || path.front() != '/') path.insert(0, "/");

  http1::Request req;
  req.method = "GET";
  // Works on a copy, so cfg stays as given. Host and User-Agent are taken out of it because they
  // are added by hand below and would otherwise be sent twice.
  http1::Header table = cfg.Headers;
  std::string host = cfg.Host;
  // A Host header changes only the HTTP request; a TLS server name that had to be filled in came
  // from cfg.Host.
  if (auto h = table.Get("Host"); !h.empty()) host = std::string(h);
  table.Del("Host");
  std::string ua(kDefaultUserAgent);
  // Tests for presence and not for text, so a User-Agent configured as empty is sent empty and
  // does not fall back to the default.
  if (table.Has("User-Agent")) {
    ua = std::string(table.Get("User-Agent"));
    table.Del("User-Agent");
  }
  // Set after the configured headers are copied, so these values win over configured ones of the
  // same name.
  table.Set("Connection", "Upgrade");
  table.Set("Upgrade", "websocket");
  std::string key;
  if (!cfg.V2rayHttpUpgrade) {
    // 16 random bytes give a 24-character key. Exchange gets the same text to work out the accept
    // value it expects.
    std::array<unsigned char, 16> raw{};
    if (RAND_bytes(raw.data(), raw.size()) != 1) co_return Fail(Error::New("rand failure").Wrap("rand read error"));
    key = http1::Base64Encode(net::ConstBytes(reinterpret_cast<const std::byte*>(raw.data()), raw.size()), false, true);
    table.Set("Sec-Websocket-Version", "13");
    table.Set("Sec-Websocket-Key", key);
  }
  if (early) {
    if (!cfg.EarlyDataHeaderName.empty()) table.Set(http1::CanonicalKey(cfg.EarlyDataHeaderName), *early);
    else path += *early;
  }
  req.target = path;
  if (parts->has_query) req.target += "?" + parts->query;
  // Host and User-Agent first, then the fields in key order, as HTTP
  // clients commonly send them.
  std::vector<http1::Header::Field> fields = table.Fields();
  // Stable, so repeated fields with one name keep their relative order.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  req.header.Add("Host", host);
  req.header.Add("User-Agent", ua);
  for (auto& [k, v] : fields) req.header.Add(k, v);

  auto bound = net::SetupContextForConn(ctx, conn);
  auto exchange = Exchange(conn, std::move(req), cfg, std::move(key), wrap);
  Result<net::ConnPtr> result = co_await std::move(exchange);
  co_await bound.Done(result);
  co_return result;
}

// A client stream whose handshake waits for the first write, which carries
// the early data.
class EarlyDataConn final : public net::Conn {
 public:
  EarlyDataConn(net::ConnPtr underlay, WebsocketConfig cfg) : underlay_(std::move(underlay)), cfg_(std::move(cfg)) {
    // The context is the object's own and not the dialer's: the handshake runs at the first write,
    // when the dial call has long returned. Only Close cancels it.
    auto [c, cancel] = task::Context::WithCancel(task::Context::Background());
    ctx_ = c;
    cancel_ = cancel;
  }

  Executor GetExecutor() const override { return underlay_->GetExecutor(); }

  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    // The acquire pairs with the release store below: whoever sees true also sees conn_ set.
    if (dialed_flag_.load(std::memory_order_acquire)) co_return co_await conn_->Write(buf);
    if (ctx_.IsDone()) co_return Fail(ErrClosedPipe);
    // With a limit of 2048, a write of 5000 bytes sends 2048 inside the handshake and the other
    // 2952 as frames after it. A negative limit counts as 0.
    size_t n = std::min<size_t>(buf.size(), static_cast<size_t>(std::max(cfg_.MaxEarlyData, 0)));
    std::string early = http1::Base64Encode(buf.first(n), true, false);
    // Passes false for wrap because StreamWebsocketConn has already put the deadline layer around
    // this whole object.
    auto r = co_await Handshake(ctx_, underlay_, cfg_, std::move(early), false);
    if (!r) {
      (void)Close();
      co_return Fail(r.error().Wrap("failed to dial WebSocket"));
    }
    // The order matters: conn_ first, then the flag, then the event. A reader woken earlier would
    // find conn_ still null.
    conn_ = *r;
    dialed_flag_.store(true, std::memory_order_release);
    dialed_.Set();
    if (n < buf.size()) NIMBRA_CO_TRY_VOID(co_await conn_->Write(buf.subspan(n)));
    co_return buf.size();
  }

  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    if (!dialed_flag_.load(std::memory_order_acquire)) {
      using namespace asio::experimental::awaitable_operators;
      auto d = dialed_.Wait();
      auto c = ctx_.Wait();
      // A read before the first write waits for the handshake or for Close, whichever comes first;
      // the flag then tells which of them it was.
      co_await (std::move(d) || std::move(c));
      if (!dialed_flag_.load(std::memory_order_acquire)) co_return Fail(ErrClosedPipe);
    }
    if (ctx_.IsDone()) co_return Fail(ErrClosedPipe);
    co_return co_await conn_->Read(buf);
  }

  Result<> Close() override {
    // Cancels first, so that a handshake in progress and a waiting Read end, then closes the layer
    // that is in use.
    cancel_();
    if (dialed_flag_.load(std::memory_order_acquire)) return conn_->Close();
    return underlay_->Close();
  }

  net::Addr LocalAddr() const override { return Current().LocalAddr(); }
  net::Addr RemoteAddr() const override { return Current().RemoteAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override {
    if (dialed_flag_.load(std::memory_order_acquire)) return conn_->SetReadDeadline(t);
    return Ok();
  }
  Result<> SetWriteDeadline(net::TimePoint t) override {
    if (dialed_flag_.load(std::memory_order_acquire)) return conn_->SetWriteDeadline(t);
    return Ok();
  }
  net::Conn* Upstream() const override { return underlay_.get(); }
  bool NeedHandshake() const override { return !dialed_flag_.load(std::memory_order_acquire); }

 private:
  const net::Conn& Current() const {
    return dialed_flag_.load(std::memory_order_acquire) ? *conn_ : *underlay_;
  }

  net::ConnPtr underlay_;
  WebsocketConfig cfg_;
  net::ConnPtr conn_;
  // Turns true once, when conn_ is set, and never goes back.
  std::atomic<bool> dialed_flag_{false};
  task::Event dialed_;
  task::Context ctx_;
  task::CancelFunc cancel_;
};

}  // namespace

// Turns "/ws?ed=2048&x=1" into the path "/ws?x=1" with MaxEarlyData 2048 and the early data in
// Sec-WebSocket-Protocol. If the path does not parse, or has no ed with a whole number, cfg is
// left untouched.
void ApplyEarlyDataPath(WebsocketConfig& cfg) {
  auto parts = ParsePath(cfg.Path);
  if (!parts || !parts->has_query) return;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view q = parts->query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    auto k = QueryUnescape(item.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1));
    // An item with a bad escape is skipped, so it is also gone from the query when that is rebuilt
    // below.
    if (!k || !v) continue;
    pairs.emplace_back(std::move(*k), std::move(*v));
  }
  auto ed = std::find_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "ed"; });
  int n = 0;
  if (ed == pairs.end() || ed->second.empty() || !ParseInt(ed->second, n)) return;
  // Zero or a negative number is stored as well; StreamWebsocketConn then takes the plain
  // handshake, with ed already removed from the path.
  cfg.MaxEarlyData = n;
  cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  // The first ed gave the value, but all of them are removed.
  std::erase_if(pairs, [](const auto& p) { return p.first == "ed"; });
  // The rebuilt query is ordered by key: "b=1&ed=5&a" becomes "a=&b=1", and an item without "="
  // gains one.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : pairs) {
    if (!query.empty()) query += '&';
    query += QueryEscape(k) + "=" + QueryEscape(v);
  }
  std::string path = parts->path;
  if (!query.empty()) path += "?" + query;
  if (!parts->fragment.empty()) path += "#" + parts->fragment;
  cfg.Path = std::move(path);
}

Task<Result<net::ConnPtr>> StreamWebsocketConn(task::Context ctx, net::ConnPtr conn, WebsocketConfig cfg) {
  ApplyEarlyDataPath(cfg);
  if (cfg.MaxEarlyData <= 0) co_return co_await Handshake(std::move(ctx), std::move(conn), cfg, std::nullopt, true);
  // Nothing is sent yet. A handshake that fails is reported by the first write and not by this
  // call.
  co_return net::NewDeadlineConn(std::make_shared<EarlyDataConn>(std::move(conn), std::move(cfg)));
}

// The missing key marks the variant without frames: Handshake sends a key only when
// V2rayHttpUpgrade is off.
bool IsV2rayHttpUpdate(const http1::Request& req) {
  return req.header.Get("Upgrade") == kWebsocketUpgrade && !req.header.Has("Sec-WebSocket-Key");
}

namespace {

// Whether `token` is one of the comma-separated tokens of the header's
// fields, in any case, however many fields carry them.
bool HasToken(const http1::Header& h, std::string_view name, std::string_view token) {
  // "keep-alive, Upgrade" contains the token upgrade: each field is cut at its commas and each
  // piece trimmed of spaces and tabs before the comparison.
  for (std::string_view v : h.Values(name)) {
    while (!v.empty()) {
      const auto comma = v.find(',');
      std::string_view t = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (http1::EqualFold(t, token)) return true;
    }
  }
  return false;
}

}  // namespace

bool IsUpgradeRequest(const http1::Request& req) {
  // Every client of both variants names the upgrade in Connection; a
  // request without it is no upgrade, whatever else it carries.
  if (req.method != "GET" || !http1::EqualFold(req.header.Get("Upgrade"), kWebsocketUpgrade) ||
      !HasToken(req.header, "Connection", "upgrade"))
    return false;
  // Without a key it is the HTTP-upgrade variant; a key is one value that
  // decodes to 16 bytes.
  const auto keys = req.header.Values("Sec-WebSocket-Key");
  if (keys.empty()) return true;
  if (keys.size() != 1) return false;
  auto key = http1::Base64Decode(keys[0], false);
  return key && key->size() == 16;
}

Task<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(net::ConnPtr conn, const http1::Request& req) {
  // Checked before anything else is written: once the 101 is out, an HTTP error can no longer be
  // sent.
  if (!IsUpgradeRequest(req)) {
    // A plain request to the path learns nothing more than one elsewhere.
    (void)co_await conn->Write(net::AsBytes(std::string_view(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
        "Connection: close\r\n\r\nBad Request\n")));
    co_return Fail(Error::New("websocket: not an upgrade request"));
  }
  bool raw = IsV2rayHttpUpdate(req);
  http1::Response resp;
  resp.status = 101;
  resp.reason = "Switching Protocols";
  resp.header.Add("Connection", "upgrade");
  if (!raw) resp.header.Add("Sec-Websocket-Accept", net::GetWebSocketSecAccept(req.header.Get("Sec-WebSocket-Key")));
  resp.header.Add("Upgrade", "websocket");
  std::string wire = http1::Serialize(resp);
  auto w = co_await conn->Write(net::AsBytes(wire));
  if (!w) co_return Fail(w.error().Wrap("flush response"));

  // Early data: standard or URL-safe Base64, padded or not; text that does
  // not decode is no early data.
  std::string early;
  if (std::string_view proto = req.header.Get("Sec-WebSocket-Protocol"); !proto.empty()) {
    std::string t(proto);
    // Brings every form to one alphabet without padding before decoding: "ab+/cQ==" becomes
    // "ab-_cQ".
    std::replace(t.begin(), t.end(), '+', '-');
    std::replace(t.begin(), t.end(), '/', '_');
    std::erase(t, '=');
    if (auto d = http1::Base64Decode(t, true)) early = std::move(*d);
  }
  net::ConnPtr out;
  if (raw) {
    // Without frames the stream is conn itself, and bytes cached in it are read from there as
    // data.
    out = conn;
  } else {
    // Bytes the caller read past the head sit in a cached layer; the frame
    // reader takes them over so that it sits right on the socket.
    pool::Buffer pending;
    // The cached bytes must be taken before the layer is peeled off below, or the first frames
    // would be lost with it.
    if (auto cached = conn->ReadCached()) pending = std::move(*cached);
    net::ConnPtr base = conn;
    if (auto* cc = dynamic_cast<net::CachedConn*>(conn.get())) base = cc->Wrapped();
    out = net::NewDeadlineConn(std::make_shared<WebsocketConn>(base, false, std::move(pending)));
  }
  // Goes on the outside, because early data came in the request head without a frame and has to be
  // read before the first frame's payload.
  if (!early.empty()) out = net::NewCachedConn(out, net::AsBytes(early));
  co_return out;
}

Task<Result<net::ConnPtr>> ServeWebsocket(net::ConnPtr conn, std::string_view path) {
  NIMBRA_CO_TRY(auto head, co_await http1::ReadHead(*conn));
  auto req = http1::ParseRequest(head.text);
  // Text that does not parse gets a 400 and the parser's error; a good request for another path
  // gets a 404 and ErrNoRoute.
  if (!req || req->Path() != path) {
    std::string_view answer = req ? "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                    "Content-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n"
                                  : "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)co_await conn->Write(net::AsBytes(answer));
    if (!req) co_return Fail(req.error());
    co_return Fail(ErrNoRoute);
  }
  // Bytes behind the head are put back as a cached layer, which is where
  // StreamUpgradedWebsocketConn looks for them.
  co_return co_await StreamUpgradedWebsocketConn(http1::PutBack(conn, std::move(head.rest)), *req);
}

// ---- framing ---------------------------------------------------------------

WebsocketConn::WebsocketConn(net::ConnPtr c, bool client, pool::Buffer pending)
    : WrapperConn(std::move(c)), client_(client), pending_(std::move(pending)) {}

// Has three outcomes: a frame, nullopt with bad false when more bytes are needed, and nullopt with
// bad true when the length is invalid. It consumes nothing; the caller skips f.header bytes
// itself.
std::optional<WebsocketConn::Frame> WebsocketConn::ParseHeader(net::ConstBytes b, bool& bad) {
  bad = false;
  if (b.size() < 2) return std::nullopt;
  Frame f;
  uint8_t b0 = static_cast<uint8_t>(b[0]), b1 = static_cast<uint8_t>(b[1]);
  f.fin = b0 & 0x80;
  f.opcode = b0 & 0x0f;
  f.masked = b1 & 0x80;
  uint64_t len = b1 & 0x7f;
  size_t h = 2;
  // 126 and 127 are not lengths but say that 2 or 8 length bytes follow, high byte first: 82 7e 01
  // 00 is a binary frame of 256 bytes with a 4-byte header.
  if (len == 126) {
    if (b.size() < 4) return std::nullopt;
    len = (uint64_t(b[2]) << 8) | uint64_t(b[3]);
    h = 4;
  } else if (len == 127) {
    if (b.size() < 10) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | uint64_t(b[2 + i]);
    h = 10;
    // The protocol requires the top bit of a 64-bit length to be zero.
    if (len >> 63) {
      bad = true;
      return std::nullopt;
    }
  }
  if (f.masked) {
    if (b.size() < h + 4) return std::nullopt;
    std::memcpy(&f.key, b.data() + h, 4);  // lowest byte first, as MaskWebSocket takes it
    h += 4;
  }
  f.len = len;
  f.header = h;
  return f;
}

// Needs room for up to 2 + 8 + 4 = 14 bytes in out. The final bit is set on every frame, and key
// is written only on the client side. A client's binary frame of 300 bytes starts 82 fe 01 2c,
// then 4 mask bytes, so h is 8.
size_t WebsocketConn::BuildHeader(std::byte* out, uint8_t opcode, size_t len, uint32_t* key) {
  uint8_t mask = client_ ? 0x80 : 0;
  out[0] = std::byte(0x80 | opcode);
  size_t h;
  if (len <= 125) {
    out[1] = std::byte(mask | len);
    h = 2;
  } else if (len <= 65535) {
    out[1] = std::byte(mask | 126);
    out[2] = std::byte(len >> 8);
    out[3] = std::byte(len);
    h = 4;
  } else {
    out[1] = std::byte(mask | 127);
    for (int i = 0; i < 8; ++i) out[2 + i] = std::byte(uint64_t(len) >> (56 - 8 * i));
    h = 10;
  }
  if (client_) {
    *key = RandomMask();
    std::memcpy(out + h, key, 4);
    h += 4;
  }
  return h;
}

// Appends bytes to be parsed later. b must not point into pending_, whose storage can be released
// or replaced before b is copied.
void WebsocketConn::Stash(net::ConstBytes b) {
  if (b.empty()) return;
  if (pending_.Empty()) pending_.Release();
  if (pending_.Cap() == 0) {
    // Starts with at least 256 bytes, so a header that arrives in small parts does not cause an
    // allocation for each part.
    pending_ = pool::Buffer(std::max<size_t>(b.size(), 256));
    pending_.Reset();
  } else if (pending_.Free().size() < b.size()) {
    pool::Buffer grown(pending_.Len() + b.size());
    grown.Reset();
    grown.Write(pending_.Content());
    pending_ = std::move(grown);
  }
  pending_.Write(b);
}

Task<Result<size_t>> WebsocketConn::ReadRaw(net::MutableBytes buf) {
  // Kept bytes came off the socket earlier and so go first. The two sources are not mixed in one
  // call, so a short read is normal.
  if (!pending_.Empty()) {
    size_t n = std::min(buf.size(), pending_.Len());
    std::memcpy(buf.data(), pending_.Content().data(), n);
    pending_.Advance(n);
    if (pending_.Empty()) pending_.Release();
    co_return n;
  }
  co_return co_await conn_->Read(buf);
}

Task<Result<>> WebsocketConn::ReadRawFull(net::MutableBytes buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await ReadRaw(buf.subspan(got));
    // The frame header promised these bytes, so an end of stream here is a cut and not a normal
    // close.
    if (!r) co_return Fail(r.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : r.error());
    got += *r;
  }
  co_return Ok();
}

Task<Result<>> WebsocketConn::HandleControl(const Frame& f) {
  // The protocol caps control payloads at 125 bytes, and the fixed array below relies on it.
  if (f.len > 125) co_return Failf("websocket error: control frame of {} bytes", f.len);
  std::array<std::byte, 125> payload{};
  auto body = net::MutableBytes(payload.data(), f.len);
  NIMBRA_CO_TRY_VOID(co_await ReadRawFull(body));
  if (f.masked) net::MaskWebSocket(f.key, body);
  switch (f.opcode) {
    case 0x9: {  // ping: the same payload back
      // Goes through the write lock, so a pong waits for a data write in progress and holds up
      // this read meanwhile.
      auto w = co_await WriteFrame(0xA, body);
      if (!w) co_return Fail(w.error());
      co_return Ok();
    }
    case 0x8: {  // close: echo the status code, then end of stream
      // 1005 is the protocol's code for a close frame without a status; it is used in the error
      // text only. A payload of 03 e8 gives 1000.
      int code = 1005;
      std::string reason;
      if (f.len >= 2) {
        code = (int(payload[0]) << 8) | int(payload[1]);
        reason.assign(reinterpret_cast<const char*>(payload.data() + 2), f.len - 2);
      }
      (void)co_await WriteFrame(0x8, body.first(std::min<size_t>(f.len, 2)));
      // Built on ErrEOF, so callers see a close frame as the end of the stream. Keeping it in
      // read_err_ makes later reads return the same.
      Error e = Error(ErrEOF).WithText(fmt::format("websocket: close {} {}", code, reason));
      read_err_ = e;
      co_return Fail(e);
    }
    default:  // pong and reserved control frames
      co_return Ok();
  }
}

// Each turn of the loop returns a kept error, hands out payload of the current frame, or takes the
// next header. Data comes back as a plain stream: message boundaries and the final bit are not
// reported.
Task<Result<size_t>> WebsocketConn::Read(net::MutableBytes buf) {
  for (;;) {
    if (read_err_) co_return Fail(*read_err_);
    if (remaining_ > 0) {
      // Never asks for more than the frame has left, so the next header cannot land in the
      // caller's data.
      size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, buf.size()));
      auto r = co_await ReadRaw(buf.first(want));
      if (!r) co_return Fail(r.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : r.error());
      // A payload may be read in parts, so the key is replaced by the one MaskWebSocket returns
      // for the next byte; reusing the old one after 3 bytes would unmask the rest wrongly.
      if (cur_.masked) cur_.key = net::MaskWebSocket(cur_.key, buf.first(*r));
      remaining_ -= *r;
      co_return *r;
    }
    bool bad = false;
    std::optional<Frame> f;
    if (pending_.Empty()) {
      // Read straight into the caller's area and take the header off the
      // front, so a data frame's payload is not copied.
      auto r = co_await conn_->Read(buf);
      // An end of stream between frames is passed on as it is; inside a header or payload it
      // becomes ErrUnexpectedEOF.
      if (!r) co_return Fail(r.error());
      auto got = buf.first(*r);
      f = ParseHeader(got, bad);
      if (bad) co_return Failf("websocket error: frame length out of range");
      if (!f) {
        Stash(got);
        continue;
      }
      if (f->opcode <= 2) {
        size_t avail = got.size() - f->header;
        size_t take = static_cast<size_t>(std::min<uint64_t>(f->len, avail));
        // Moving the payload down does not touch the tail that is stashed next, because the target
        // ends at take, before header + take. An unmasked 10-byte frame in a 20-byte read has
        // header 2 and take 10, and leaves 8 bytes to stash.
        std::memmove(buf.data(), buf.data() + f->header, take);
        Stash(got.subspan(f->header + take));
        cur_ = *f;
        remaining_ = f->len - take;
        // Nothing to hand out yet, for an empty frame or a header that came alone, so the loop
        // goes on and does not return 0.
        if (take == 0) continue;
        if (cur_.masked) cur_.key = net::MaskWebSocket(cur_.key, buf.first(take));
        co_return take;
      }
      // The payload of a control or reserved frame goes to pending_, where ReadRaw finds it in
      // HandleControl or in the skip loop.
      Stash(got.subspan(f->header));
    } else {
      for (;;) {
        f = ParseHeader(pending_.Content(), bad);
        if (bad) co_return Failf("websocket error: frame length out of range");
        if (f) break;
        // Not the whole header yet: read more behind what is kept.
        auto r = co_await conn_->Read(buf);
        if (!r) co_return Fail(r.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : r.error());
        Stash(buf.first(*r));
      }
      pending_.Advance(f->header);
      if (pending_.Empty()) pending_.Release();
    }
    // Control frames may stand between the fragments of a message; remaining_ is 0 at this point,
    // so no data frame is disturbed.
    if (f->opcode >= 8) {
      NIMBRA_CO_TRY_VOID(co_await HandleControl(*f));
      continue;
    }
    if (f->opcode <= 2) {
      cur_ = *f;
      remaining_ = f->len;
      continue;
    }
    // Reserved data opcodes: skip the payload.
    uint64_t skip = f->len;
    while (skip > 0) {
      auto r = co_await ReadRaw(buf.first(static_cast<size_t>(std::min<uint64_t>(skip, buf.size()))));
      if (!r) co_return Fail(r.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : r.error());
      skip -= *r;
    }
  }
}

// A lock that may be held across co_await: mu_ guards only the flag and the waiter list, and
// writing_ is what the owner holds. The waiter is added under the same lock as the check, so a
// release cannot slip in between.
Task<void> WebsocketConn::LockWrite() {
  for (;;) {
    task::Event ev;
    {
      std::lock_guard lock(mu_);
      if (!writing_) {
        writing_ = true;
        break;
      }
      write_waiters_.push_back(ev);
    }
    co_await ev.Wait();
  }
}

void WebsocketConn::UnlockWrite() {
  std::vector<task::Event> waiters;
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    // Every waiter is woken and tries again; one gets the flag and the others queue anew with a
    // fresh event.
    waiters.swap(write_waiters_);
  }
  for (auto& e : waiters) e.Set();
}

Task<Result<>> WebsocketConn::WriteFrame(uint8_t opcode, net::ConstBytes payload) {
  co_await LockWrite();
  Result<> out = Ok();
  // Runs at least once, so an empty payload still sends a frame, as the answer to an empty ping
  // needs.
  do {
    size_t piece = std::min(payload.size(), kMaxPiece);
    pool::Buffer b(kWebsocketHeadroom + piece);
    uint32_t key = 0;
    size_t h = BuildHeader(b.Data(), opcode, piece, &key);
    // Copies because payload is read-only and masking changes the bytes. Each piece gets its own
    // header with the final bit set, so a large write goes out as several whole messages.
    std::memcpy(b.Data() + h, payload.data(), piece);
    auto body = std::span<std::byte>(b.Data() + h, piece);
    if (client_) net::MaskWebSocket(key, body);
    auto w = co_await conn_->Write(net::ConstBytes(b.Data(), h + piece));
    if (!w) {
      out = Fail(w.error());
      // Leaves the loop and not the method, so that UnlockWrite still runs.
      break;
    }
    payload = payload.subspan(piece);
  } while (!payload.empty());
  UnlockWrite();
  co_return out;
}

Task<Result<size_t>> WebsocketConn::Write(net::ConstBytes buf) {
  NIMBRA_CO_TRY_VOID(co_await WriteFrame(0x2, buf));
  co_return buf.size();
}

Task<Result<>> WebsocketConn::WriteBuffer(pool::Buffer b) {
  size_t len = b.Len();
  // Must agree with the sizes BuildHeader produces: 300 bytes from a client need 4 + 4 = 8. With
  // less room in front of the data, Write makes a copy.
  size_t need = (client_ ? 4 : 0) + (len <= 125 ? 2 : len <= 65535 ? 4 : 10);
  if (b.Start() < need) {
    auto w = co_await Write(b.Content());
    if (!w) co_return Fail(w.error());
    co_return Ok();
  }
  auto payload = b.Content();
  std::array<std::byte, kWebsocketHeadroom> hdr{};
  uint32_t key = 0;
  size_t h = BuildHeader(hdr.data(), 0x2, len, &key);
  // Masks in place, which is allowed because b is owned here, and before the header is put in
  // front, so the header stays unmasked. The whole buffer is one frame, whatever its size.
  if (client_) net::MaskWebSocket(key, payload);
  std::memcpy(b.ExtendHeader(h).data(), hdr.data(), h);
  co_await LockWrite();
  auto w = co_await conn_->Write(b.Content());
  UnlockWrite();
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

// The caller must already have set writing_; this releases it at the end. self keeps the object
// alive while the task runs.
Task<void> WebsocketConn::SendCloseAndClose(std::shared_ptr<WebsocketConn> self) {
  (void)self->conn_->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(5));
  // Exactly the largest case: 2 header bytes, 4 mask bytes and 2 for the status code, 0x03E8 =
  // 1000, normal closure.
  std::array<std::byte, 8> frame{};
  uint32_t key = 0;
  size_t h = self->BuildHeader(frame.data(), 0x8, 2, &key);
  frame[h] = std::byte(0x03);
  frame[h + 1] = std::byte(0xE8);
  if (self->client_) net::MaskWebSocket(key, std::span<std::byte>(frame.data() + h, 2));
  (void)co_await self->conn_->Write(net::ConstBytes(frame.data(), h + 2));
  (void)self->conn_->Close();
  // Released after the socket is closed, so writers that were waiting do not get a frame out
  // behind the close frame.
  self->UnlockWrite();
}

Result<> WebsocketConn::Close() {
  // A second call closes the socket at once and does not wait for the close frame.
  if (closed_.exchange(true)) return conn_->Close();
  bool free;
  {
    std::lock_guard lock(mu_);
    // Takes the write slot only if it is free. With a write in progress a close frame could land
    // inside another frame, so the socket is then closed without one.
    free = !writing_;
    if (free) writing_ = true;
  }
  auto self = std::static_pointer_cast<WebsocketConn>(weak_from_this().lock());
  if (!free || !self) {
    (void)conn_->Close();
    return Ok();
  }
  // Returns before the close frame is sent, and its outcome is not reported.
  task::Spawn(GetExecutor(), SendCloseAndClose(std::move(self)), "websocket close");
  return Ok();
}

}  // namespace nimbra::vmess
