/*
 * Runs a small HTTP/1.1 rendezvous service: one side registers a realm with its addresses, another
 * asks to connect, and each gets the other's addresses with a shared nonce and obfs value.
 * ServeConn reads requests from a connection in turn and Route picks the handler. Register creates
 * a Session in State and returns the token that heartbeats, the event stream and answers must
 * carry. Connect files a channel under the nonce, queues a punch event, then waits for
 * ConnectAnswer, the session's end or a timer. State's mutex guards the shared maps and changing
 * session fields, and Reaper drops expired sessions.
 */
#include "listener/hysteria2_realm/realm.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/http1/http1.h"
#include "common/json/json.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "log/log.h"

namespace nimbra::realmserver {

using namespace boost::asio::experimental::awaitable_operators;

namespace detail {

using Clock = std::chrono::steady_clock;
using Addresses = std::vector<std::string>;

// Events writes kind and data as the "event:" and "data:" fields of a server-sent event, so
// neither may hold a raw line feed.
struct Event {
  std::string kind;
  std::string data;  // JSON text
};

// One registered realm. Register fills it before sharing it; token, digest, realm, events and
// client_ip stay fixed from then on, while addresses, expires, closed and pending change and need
// State::mu.
struct Session {
  std::string token, digest, realm;
  Addresses addresses;
  Clock::time_point expires;
  // Holds at most kEventQueue events, so when nobody reads the stream SendEvent starts to fail
  // instead of memory growing.
  std::shared_ptr<task::Channel<Event>> events;
  // Set by RemoveLocked; it wakes the event stream and the Connect calls still waiting on this
  // session.
  task::Event done;
  bool closed = false;
  std::string client_ip;
  // Connect attempts awaiting an answer, by nonce. An entry lasts until the answer, the cancel or
  // the session's end, whichever comes first.
  std::map<std::string, std::shared_ptr<task::Channel<Addresses>>> pending;
};
using SessionPtr = std::shared_ptr<Session>;

// Two lower-case digits a byte, high half first: 175 gives 175 >> 4 = 10 and 175 & 15 = 15, so
// "af".
std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

std::string Digest(std::string_view token) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), md);
  return Hex(md, sizeof md);
}

// Sizes are compared first because CRYPTO_memcmp reads the same length from both; after that the
// time does not depend on where the texts differ. Two empty texts are equal, so Register and
// Connect test for an empty configured token before calling this.
bool SafeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The 16 random bytes become 32 hex characters.
std::string RandToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) Fatal("rendezvous: no random bytes");
  return Hex(b, sizeof b);
}

}  // namespace detail

using namespace detail;

// Shared by the connections, the Listener and Reaper. A live session is in both realms and
// sessions and is counted once in ip_counts: Register adds all three under one lock and
// RemoveLocked takes them away together, so a change to one place needs the same change in the
// other.
class State {
 public:
  // Not recursive: apart from ValidRealm and RemoveLocked the methods below take it themselves, so
  // calling them while holding it would deadlock. It is not held across a co_await.
  std::mutex mu;
  std::map<std::string, SessionPtr> realms;
  std::map<std::string, SessionPtr> sessions;  // by the token's digest
  std::map<std::string, int> ip_counts;
  std::string token;
  // Zero or less turns the limit off.
  int max_realms = 0, max_per_ip = 0;
  std::string proxy_header;
  std::unique_ptr<re2::RE2> pattern;
  // Ends Reaper's wait.
  task::Event stop;

  // PartialMatch is unanchored: the pattern "ab" also accepts "xaby", so matching whole names
  // takes ^ and $ in the pattern.
  bool ValidRealm(const std::string& name) const { return !pattern || re2::RE2::PartialMatch(name, *pattern); }

  SessionPtr ByToken(std::string_view bearer) {
    std::lock_guard lock(mu);
    // The map is searched by hash, so its early-stopping comparisons do not run on the token
    // itself; SafeEqual then checks the token.
    auto it = sessions.find(Digest(bearer));
    if (it == sessions.end()) return nullptr;
    auto& s = it->second;
    // Expiry is tested here too, because Reaper wakes about once a second and may not have removed
    // the session yet. The exact instant of expires still counts as valid, as it does in Connect
    // and Reaper.
    if (!SafeEqual(s->token, bearer) || s->closed || Clock::now() > s->expires) return nullptr;
    return s;
  }

  // Caller holds mu.
  void RemoveLocked(const SessionPtr& s) {
    // Makes a second removal do nothing, for instance when Deregister and Reaper meet on one
    // session. The pointer passed in must not be an element of realms or sessions itself, since
    // the erases below would destroy it while it is still in use.
    if (s->closed) return;
    s->closed = true;
    s->done.Set();
    if (auto it = realms.find(s->realm); it != realms.end() && it->second == s) realms.erase(it);
    if (sessions.erase(s->digest) > 0) {
      // Entries that reach zero are erased, so the map does not keep growing with addresses that
      // have no session left.
      if (auto c = ip_counts.find(s->client_ip); c != ip_counts.end() && --c->second <= 0) ip_counts.erase(c);
    }
    // Closing the channel ends the async_receive in Connect with an error, which Connect answers
    // with 404.
    for (auto& [nonce, ch] : s->pending) ch->close();
    s->pending.clear();
  }
  void Remove(const SessionPtr& s) {
    std::lock_guard lock(mu);
    RemoveLocked(s);
  }

  std::shared_ptr<task::Channel<Addresses>> RegisterPending(const SessionPtr& s, const std::string& nonce,
                                                            const Executor& ex) {
    std::lock_guard lock(mu);
    // Null stands for three cases: the session has ended, kMaxPending attempts are already
    // waiting, or the nonce is in use. Connect answers 503 to them all.
    if (s->closed || s->pending.size() >= kMaxPending || s->pending.count(nonce)) return nullptr;
    // Room for one message lets DeliverPending succeed even if Connect has not started to receive
    // yet.
    auto ch = std::make_shared<task::Channel<Addresses>>(ex, 1);
    s->pending[nonce] = ch;
    return ch;
  }
  bool DeliverPending(const SessionPtr& s, const std::string& nonce, Addresses a) {
    std::lock_guard lock(mu);
    if (s->closed) return false;
    auto it = s->pending.find(nonce);
    if (it == s->pending.end()) return false;
    auto ch = it->second;
    // Erased before sending, so an attempt takes a single answer; a repeat finds no entry and
    // ConnectAnswer replies 404.
    s->pending.erase(it);
    (void)ch->try_send(boost::system::error_code{}, std::move(a));
    return true;
  }
  void CancelPending(const SessionPtr& s, const std::string& nonce, const std::shared_ptr<task::Channel<Addresses>>& ch) {
    std::lock_guard lock(mu);
    // The channel is compared as well as the nonce: once an answer has erased the entry, a new
    // Connect may reuse the nonce before the first one resumes, and the first must not remove the
    // newcomer's entry.
    if (auto it = s->pending.find(nonce); it != s->pending.end() && it->second == ch) s->pending.erase(it);
  }
  bool SendEvent(const SessionPtr& s, Event e) {
    std::lock_guard lock(mu);
    if (s->closed) return false;
    // Does not wait for room: a full queue gives false. Connect turns that into a 503, while
    // Heartbeat just logs it.
    return s->events->try_send(boost::system::error_code{}, std::move(e));
  }
};

namespace {

// --- requests and replies ---------------------------------------------------

struct Req {
  http1::Request head;
  std::vector<std::string> segs;  // path segments, decoded
  std::string body;
  std::string remote;  // the peer's address text
};

std::string ErrorBody(std::string_view code, std::string_view message) {
  json::Writer w;
  w.BeginObject().Key("error").String(code).Key("message").String(message).EndObject();
  return w.Take() + "\n";
}

struct Reply {
  int status = 200;
  std::string body;  // JSON text with its line feed; empty: no body
};

Reply Err(int status, std::string_view code, std::string_view message) { return {status, ErrorBody(code, message)}; }

Task<Result<>> Write(net::Conn& c, const Reply& r, bool keep) {
  http1::Response h;
  h.status = r.status;
  if (!r.body.empty()) h.header.Add("Content-Type", "application/json");
  h.header.Add("Content-Length", std::to_string(r.body.size()));
  if (!keep) h.header.Add("Connection", "close");
  // Head and body go out in one write. The text is a local of the coroutine, so the bytes stay
  // valid while the write is suspended.
  std::string out = http1::Serialize(h) + r.body;
  auto w = co_await c.Write(net::AsBytes(out));
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

std::string AddressesJson(const Addresses& a) {
  json::Writer w;
  w.BeginArray();
  for (const auto& s : a) w.String(s);
  w.EndArray();
  return w.Take();
}

// Serves both directions: the punch event carries the client's addresses to the realm's owner, and
// the reply to Connect carries the owner's addresses back, with the same nonce and obfs. Raw
// inserts the array as it is, since it is already JSON.
std::string PunchJson(const Addresses& a, std::string_view nonce, std::string_view obfs) {
  json::Writer w;
  w.BeginObject().Key("addresses").Raw(AddressesJson(a)).Key("nonce").String(nonce).Key("obfs").String(obfs);
  w.EndObject();
  return w.Take();
}

// Has no line feed because it is also used as event data; the heartbeat reply adds its own.
std::string TtlJson() { return fmt::format("{{\"ttl\":{}}}", kSessionTTL); }

// Decodes one path segment: "a%2Fb" gives "a/b", and a broken escape such as "%zz" gives nullopt.
// A plus sign is left alone.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be there: "%4" has size 2 and 0 + 2 >= 2 refuses it, while "%41" has size 3
    // and passes.
    if (i + 2 >= s.size()) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    if (ec != std::errc() || p != s.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(v));
    i += 2;
  }
  return out;
}

// An absent header or another scheme gives an empty text, which the handlers refuse like a wrong
// token.
std::string Bearer(const http1::Request& r) {
  auto v = r.header.Get("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (v.substr(0, kPrefix.size()) != kPrefix) return {};
  return std::string(v.substr(kPrefix.size()));
}

// Gives one spelling per address, with IPv4-mapped IPv6 turned into plain IPv4, so that a client
// reached both ways shares one entry in ip_counts. Text that is not an address gives an empty
// string.
std::string IpText(std::string_view host) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return {};
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_string();
  return ip.to_string();
}

// Cuts the port: "h:443" gives "h" and "[h]:443" gives "h" without brackets. Text with no colon
// comes back whole.
std::string_view HostPart(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return hostport;
  std::string_view host = hostport.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  if (host.find(':') != std::string_view::npos) return hostport;  // a bare IPv6 address
  return host;
}

// The key for the per-address limit. If a proxy header is configured, the text before its first
// comma is used, with spaces and port removed; when the header is absent or that text is no
// address, the peer's own address is used instead.
std::string ClientAddress(const State& st, const Req& r) {
  if (!st.proxy_header.empty()) {
    std::string_view v = r.head.header.Get(st.proxy_header);
    if (!v.empty()) {
      v = v.substr(0, v.find(','));
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      if (auto ip = IpText(HostPart(v)); !ip.empty()) return ip;
    }
  }
  std::string_view host = HostPart(r.remote);
  if (auto ip = IpText(host); !ip.empty()) return ip;
  return std::string(host);
}

// The body as an object, nullopt for anything else (or too long).
std::optional<boost::json::object> Object(const std::string& body) {
  // ServeConn cuts an oversized body to kMaxBody + 1 bytes, so this test is what refuses it.
  if (body.size() > kMaxBody) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

// "addresses" as texts; nullopt when it is not a list of texts; an absent
// or null key gives an empty optional inside.
std::optional<std::optional<Addresses>> AddressesOf(const boost::json::object& o) {
  auto it = o.find("addresses");
  if (it == o.end() || it->value().is_null()) return std::optional<Addresses>{};
  if (!it->value().is_array()) return std::nullopt;
  Addresses out;
  for (const auto& e : it->value().as_array()) {
    if (!e.is_string()) return std::nullopt;
    // The size is passed along so that a zero character inside the text does not cut it short.
    out.emplace_back(e.as_string().c_str(), e.as_string().size());
  }
  return std::optional<Addresses>{std::move(out)};
}

// Returns the complaint that goes to the caller in a 400, or nullopt when the list is fine. The
// count is tested before the entries are parsed, which bounds the work.
std::optional<std::string> CheckAddresses(const Addresses& a) {
  if (a.empty()) return "at least one address required";
  if (a.size() > kMaxAddresses) return fmt::format("too many addresses (max {})", kMaxAddresses);
  for (const auto& s : a)
    if (!net::AddrPort::Parse(s)) return "invalid address: " + s;
  return std::nullopt;
}

// Both letter cases pass and are not folded. Nonces are later matched as exact text, so an answer
// must repeat the nonce in the case Connect received.
std::optional<std::string> CheckHex(std::string_view name, std::string_view v, size_t len) {
  if (v.size() != len) return fmt::format("{} must be {} hex characters", name, len);
  for (char c : v)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return fmt::format("{} must be valid hex", name);
  return std::nullopt;
}

// Clears ok on a wrong type and does not set it, so one flag can cover several calls. An absent or
// null key gives an empty text with ok untouched; for nonce and obfs CheckHex then rejects the
// length.
std::string StringOf(const boost::json::object& o, std::string_view key, bool& ok) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_string()) {
    ok = false;
    return {};
  }
  return std::string(it->value().as_string().c_str(), it->value().as_string().size());
}

}  // namespace

// Gives the parsed body or the text of a 400 reply. A heartbeat may have no body at all, which
// means "keep the addresses".
std::variant<Body, std::string> ParseBody(BodyKind kind, const std::string& text) {
  Body b;
  if (kind == BodyKind::kHeartbeat && text.empty()) return b;
  auto o = Object(text);
  if (!o) return std::string("invalid json");
  auto a = AddressesOf(*o);
  bool ok = true;
  if (kind == BodyKind::kConnect) {
    b.nonce = StringOf(*o, "nonce", ok);
    b.obfs = StringOf(*o, "obfs", ok);
  }
  // Has to come before the dereference of a below, which needs the outer optional to be set.
  if (!a || !ok) return std::string("invalid json");
  b.has_addresses = a->has_value();
  if (b.has_addresses) b.addresses = **a;
  // A heartbeat without addresses skips the check, but one with an empty list is refused. For the
  // other kinds a missing list leaves b.addresses empty and fails here too.
  if (kind != BodyKind::kHeartbeat || b.has_addresses) {
    if (auto bad = CheckAddresses(b.addresses)) return *bad;
  }
  if (kind == BodyKind::kConnect) {
    if (auto bad = CheckHex("nonce", b.nonce, 32)) return *bad;
    if (auto bad = CheckHex("obfs", b.obfs, 64)) return *bad;
  }
  return b;
}

namespace {

// The body of a route, or its refusal.
std::optional<Body> BodyOf(BodyKind kind, const std::string& text, Reply& refused) {
  auto r = ParseBody(kind, text);
  if (auto* bad = std::get_if<std::string>(&r)) {
    refused = Err(400, "bad_request", *bad);
    return std::nullopt;
  }
  return std::get<Body>(std::move(r));
}

// --- handlers ---------------------------------------------------------------

Reply Register(State& st, const Req& r, const std::string& realm, const Executor& ex) {
  std::string ip = ClientAddress(st, r);
  if (st.token.empty() || !SafeEqual(Bearer(r.head), st.token)) {
    log::Debugln("[RealmServer] register unauthorized realm=%s remote=%s", realm, r.remote);
    return Err(401, "invalid_token", "invalid realm token");
  }
  Reply refused;
  auto body = BodyOf(BodyKind::kRegister, r.body, refused);
  if (!body) return refused;
  auto s = std::make_shared<Session>();
  {
    // The checks and the inserts share one lock; otherwise two requests for the same name could
    // both pass the check and the second would overwrite the first.
    std::lock_guard lock(st.mu);
    // An expired session still holds its name, and its place in both limits, until Reaper removes
    // it.
    if (st.realms.count(realm)) {
      log::Debugln("[RealmServer] register conflict realm=%s remote=%s", realm, r.remote);
      return Err(409, "realm_taken", "realm already registered");
    }
    // With a limit of 2, a third realm finds size 2 >= 2 and gets 429.
    if (st.max_realms > 0 && static_cast<int>(st.realms.size()) >= st.max_realms) {
      log::Debugln("[RealmServer] register rejected (global limit) realm=%s remote=%s", realm, r.remote);
      return Err(429, "realm_limit_reached", "global realm limit reached");
    }
    if (st.max_per_ip > 0) {
      auto c = st.ip_counts.find(ip);
      if (c != st.ip_counts.end() && c->second >= st.max_per_ip) {
        log::Debugln("[RealmServer] register rejected (per-ip limit) realm=%s remote=%s", realm, r.remote);
        return Err(429, "ip_limit_reached", "per-ip realm limit reached");
      }
    }
    s->token = RandToken();
    s->digest = Digest(s->token);
    s->realm = realm;
    s->addresses = std::move(body->addresses);
    s->expires = Clock::now() + std::chrono::seconds(kSessionTTL);
    s->events = std::make_shared<task::Channel<Event>>(ex, kEventQueue);
    s->client_ip = ip;
    st.realms[realm] = s;
    st.sessions[s->digest] = s;
    st.ip_counts[ip]++;
  }
  log::Debugln("[RealmServer] registered realm=%s remote=%s addresses=%d", realm, r.remote,
               static_cast<int>(s->addresses.size()));
  json::Writer w;
  // The token leaves the server here as session_id; the owner sends it as the bearer of its later
  // requests.
  w.BeginObject().Key("session_id").String(s->token).Key("ttl").Int(kSessionTTL).EndObject();
  return {200, w.Take() + "\n"};
}

// The token must belong to the realm in the path, so one owner cannot act on another's realm.
// Unknown, expired and mismatched tokens all give null, and the callers answer 401 without saying
// which it was.
SessionPtr SessionFor(State& st, const Req& r, const std::string& realm) {
  auto s = st.ByToken(Bearer(r.head));
  if (!s || s->realm != realm) return nullptr;
  return s;
}

Reply Deregister(State& st, const Req& r, const std::string& realm) {
  auto s = SessionFor(st, r, realm);
  if (!s) {
    log::Debugln("[RealmServer] deregister unauthorized realm=%s remote=%s", realm, r.remote);
    return Err(401, "invalid_token", "invalid session token");
  }
  // If the session was removed after SessionFor found it, this does nothing and the reply is still
  // 204.
  st.Remove(s);
  log::Debugln("[RealmServer] deregistered realm=%s remote=%s", realm, r.remote);
  return {204, ""};
}

Reply Heartbeat(State& st, const Req& r, const std::string& realm) {
  auto s = SessionFor(st, r, realm);
  if (!s) {
    log::Debugln("[RealmServer] heartbeat unauthorized realm=%s remote=%s", realm, r.remote);
    return Err(401, "invalid_token", "invalid session token");
  }
  Reply refused;
  auto body = BodyOf(BodyKind::kHeartbeat, r.body, refused);
  if (!body) return refused;
  std::optional<Addresses> fresh;
  if (body->has_addresses) fresh = std::move(body->addresses);
  {
    std::lock_guard lock(st.mu);
    // SessionFor has released the lock, so the session may have been removed since; renewing it
    // now would report success for a realm that is gone.
    if (s->closed) {
      log::Debugln("[RealmServer] heartbeat closed realm=%s remote=%s", realm, r.remote);
      return Err(401, "invalid_token", "invalid session token");
    }
    s->expires = Clock::now() + std::chrono::seconds(kSessionTTL);
    if (fresh) s->addresses = *fresh;
  }
  log::Debugln("[RealmServer] heartbeat realm=%s remote=%s updated=%s", realm, r.remote,
               fresh ? "true" : "false");
  // Called after the block above because SendEvent takes the mutex itself. A dropped
  // acknowledgement does not undo the renewal, so the reply stays 200.
  if (!st.SendEvent(s, {"heartbeat_ack", TtlJson()}))
    log::Debugln("[RealmServer] heartbeat ack dropped realm=%s remote=%s", realm, r.remote);
  return {200, TtlJson() + "\n"};
}

// The size line is in hex: 26 bytes are announced as "1a". The data must not be empty, as a chunk
// of size 0 marks the end of the stream.
Task<Result<>> WriteChunk(net::Conn& c, std::string_view data) {
  std::string out = fmt::format("{:x}\r\n", data.size());
  out.append(data).append("\r\n");
  auto w = co_await c.Write(net::AsBytes(out));
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

// The event stream: ends the connection when it ends.
Task<void> Events(State& st, const Req& r, const std::string& realm, net::Conn& c) {
  auto s = SessionFor(st, r, realm);
  if (!s) {
    log::Debugln("[RealmServer] events unauthorized realm=%s remote=%s", realm, r.remote);
    (void)co_await Write(c, Err(401, "invalid_token", "invalid session token"), false);
    co_return;
  }
  http1::Response h;
  h.header.Add("Content-Type", "text/event-stream");
  h.header.Add("Cache-Control", "no-cache");
  h.header.Add("Connection", "keep-alive");
  h.header.Add("Transfer-Encoding", "chunked");
  auto w = co_await c.Write(net::AsBytes(http1::Serialize(h)));
  if (!w) co_return;
  log::Debugln("[RealmServer] events connected realm=%s remote=%s", realm, r.remote);
  auto events = s->events;
  for (;;) {
    // Waits for the next event or the session's end, whichever is first, so removal also ends a
    // stream that has nothing to send.
    auto got = co_await (events->async_receive(use_nothrow) || s->done.Wait());
    if (got.index() == 1) {
      log::Debugln("[RealmServer] events closed realm=%s remote=%s", realm, r.remote);
      break;
    }
    auto [ec, e] = std::move(std::get<0>(got));
    if (ec) break;
    // The blank line at the end is what completes an event for the reader.
    auto ok = co_await WriteChunk(c, fmt::format("event: {}\ndata: {}\n\n", e.kind, e.data));
    if (!ok) {
      log::Debugln("[RealmServer] events disconnected realm=%s remote=%s", realm, r.remote);
      co_return;
    }
  }
  (void)co_await c.Write(net::AsBytes("0\r\n\r\n"));
}

// Asks the realm's owner for fresh addresses and falls back to the registered ones when no answer
// comes within kConnectWait seconds, so a silent owner still gives a 200.
Task<Reply> Connect(State& st, const Req& r, const std::string& realm) {
  if (st.token.empty() || !SafeEqual(Bearer(r.head), st.token)) {
    log::Debugln("[RealmServer] connect unauthorized realm=%s remote=%s", realm, r.remote);
    co_return Err(401, "invalid_token", "invalid realm token");
  }
  Reply refused;
  auto body = BodyOf(BodyKind::kConnect, r.body, refused);
  if (!body) co_return refused;
  Addresses client = std::move(body->addresses);
  const std::string nonce = body->nonce, obfs = body->obfs;
  SessionPtr s;
  Addresses registered;
  {
    std::lock_guard lock(st.mu);
    auto it = st.realms.find(realm);
    // Tests expiry itself, since Reaper may lag. The addresses are copied under the lock because a
    // heartbeat can replace them during the wait below.
    if (it != st.realms.end() && !it->second->closed && Clock::now() <= it->second->expires) {
      s = it->second;
      registered = s->addresses;
    }
  }
  if (!s) {
    log::Debugln("[RealmServer] connect realm not found realm=%s remote=%s", realm, r.remote);
    co_return Err(404, "realm_not_found", "realm not registered");
  }
  auto ex = co_await asio::this_coro::executor;
  // Registered before the event is sent: a quick answer would otherwise find no entry for its
  // nonce and be lost.
  auto pending = st.RegisterPending(s, nonce, ex);
  if (!pending) {
    log::Debugln("[RealmServer] connect rate limited (pending) realm=%s remote=%s", realm, r.remote);
    co_return Err(503, "rate_limited", "too many in-flight connect attempts");
  }
  if (!st.SendEvent(s, {"punch", PunchJson(client, nonce, obfs)})) {
    st.CancelPending(s, nonce, pending);
    log::Debugln("[RealmServer] connect rate limited realm=%s remote=%s", realm, r.remote);
    co_return Err(503, "rate_limited", "server event buffer full");
  }
  log::Debugln("[RealmServer] connect notified realm=%s remote=%s client_addresses=%d server_addresses=%d", realm,
               r.remote, static_cast<int>(client.size()), static_cast<int>(registered.size()));
  asio::steady_timer t(ex, std::chrono::seconds(kConnectWait));
  // Index 0 is an answer or a closed channel, 1 the session's end and 2 the timer. Removal closes
  // the channel and sets done, so either of the first two may report it; both lead to 404.
  auto got = co_await (pending->async_receive(use_nothrow) || s->done.Wait() || t.async_wait(use_nothrow));
  // Needed after the timer, where the entry would otherwise keep using up one of the kMaxPending
  // places. After an answer the entry is already gone.
  st.CancelPending(s, nonce, pending);
  Addresses answer = registered;
  if (got.index() == 0) {
    auto [ec, fresh] = std::move(std::get<0>(got));
    if (ec) {
      log::Debugln("[RealmServer] connect cancelled realm=%s remote=%s", realm, r.remote);
      co_return Err(404, "realm_not_found", "realm not registered");
    }
    log::Debugln("[RealmServer] connect got fresh addresses realm=%s remote=%s addresses=%d", realm, r.remote,
                 static_cast<int>(fresh.size()));
    if (!fresh.empty()) answer = std::move(fresh);
  } else if (got.index() == 1) {
    log::Debugln("[RealmServer] connect cancelled realm=%s remote=%s", realm, r.remote);
    co_return Err(404, "realm_not_found", "realm not registered");
  } else {
    log::Debugln("[RealmServer] connect response timed out realm=%s remote=%s", realm, r.remote);
  }
  co_return Reply{200, PunchJson(answer, nonce, obfs) + "\n"};
}

// The owner's reply to a punch event, with the nonce in the path. It hands the addresses to the
// Connect waiting in another request; after that attempt has timed out there is no entry and the
// reply is 404.
Reply ConnectAnswer(State& st, const Req& r, const std::string& realm, const std::string& nonce) {
  if (auto bad = CheckHex("nonce", nonce, 32)) return Err(400, "bad_request", *bad);
  auto s = SessionFor(st, r, realm);
  if (!s) {
    log::Debugln("[RealmServer] connect-response unauthorized realm=%s remote=%s", realm, r.remote);
    return Err(401, "invalid_token", "invalid session token");
  }
  Reply refused;
  auto body = BodyOf(BodyKind::kConnectAnswer, r.body, refused);
  if (!body) return refused;
  // Taken now because the list is moved away by the next call.
  size_t n = body->addresses.size();
  if (!st.DeliverPending(s, nonce, std::move(body->addresses))) {
    log::Debugln("[RealmServer] connect-response without attempt realm=%s remote=%s nonce=%s", realm, r.remote, nonce);
    return Err(404, "attempt_not_found", "no pending attempt for nonce");
  }
  log::Debugln("[RealmServer] connect-response delivered realm=%s remote=%s addresses=%d", realm, r.remote,
               static_cast<int>(n));
  return {204, ""};
}

// One request; false when the connection must end.
Task<bool> Route(State& st, Req& r, net::Conn& c, bool keep) {
  const auto& segs = r.segs;
  const std::string& m = r.head.method;
  // Two segments name the realm itself, three add heartbeat, events or connect, and four are
  // connects plus a nonce. ServeConn clears the segments of a malformed path, so that ends here as
  // a 404 as well.
  if (segs.size() < 2 || segs.size() > 4 || segs[0] != "v1" ||
      (segs.size() == 3 && segs[2] != "heartbeat" && segs[2] != "events" && segs[2] != "connect") ||
      (segs.size() == 4 && segs[2] != "connects")) {
    co_return (co_await Write(c, Err(404, "not_found", "unknown path"), keep)).has_value() && keep;
  }
  std::string kind = segs.size() == 2 ? "" : segs[2];
  // For the bare realm path DELETE is wanted if it was sent and POST otherwise, so a GET there
  // gets 405.
  std::string want = kind == "events" ? "GET" : (kind.empty() && m == "DELETE") ? "DELETE" : "POST";
  if (m != want) co_return (co_await Write(c, Err(405, "bad_request", "method not allowed"), keep)).has_value() && keep;
  const std::string& realm = segs[1];
  if (!st.ValidRealm(realm))
    co_return (co_await Write(c, Err(400, "bad_request", "invalid realm name"), keep)).has_value() && keep;
  Reply reply;
  if (kind == "events") {
    co_await Events(st, r, realm, c);
    co_return false;
  }
  if (kind == "connect") {
    reply = co_await Connect(st, r, realm);
  } else if (kind == "connects") {
    reply = ConnectAnswer(st, r, realm, segs[3]);
  } else if (kind == "heartbeat") {
    reply = Heartbeat(st, r, realm);
  } else if (m == "DELETE") {
    reply = Deregister(st, r, realm);
  } else {
    reply = Register(st, r, realm, co_await asio::this_coro::executor);
  }
  co_return (co_await Write(c, reply, keep)).has_value() && keep;
}

// Holds a strong pointer, so State outlives the Listener for as long as a connection is being
// served.
Task<void> ServeConn(std::shared_ptr<State> st, net::ConnPtr c) {
  std::string remote = c->RemoteAddr().String();
  pool::Buffer rest;
  // Reads go through this one, which after each head has the bytes read beyond it put back in
  // front; replies go straight to c.
  net::ConnPtr in = c;
  for (;;) {
    (void)c->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
    auto h = co_await http1::ReadHead(*in, 16 * 1024);
    if (!h) break;
    auto req = http1::ParseRequest(h->text);
    if (!req) {
      (void)co_await Write(*c, Err(400, "bad_request", "malformed request"), false);
      break;
    }
    Req r;
    r.head = std::move(*req);
    r.remote = remote;
    in = http1::PutBack(c, std::move(h->rest));
    // The body: cut after the limit, so a longer one fails to decode.
    bool keep = !http1::EqualFold(r.head.header.Get("Connection"), "close") && r.head.proto == "HTTP/1.1";
    // Bodies are measured by Content-Length alone. A chunked one would stay unread and be taken
    // for the next request, so the connection ends.
    if (r.head.header.Has("Transfer-Encoding")) {
      (void)co_await Write(*c, Err(400, "bad_request", "invalid json"), false);
      break;
    }
    uint64_t length = 0;
    if (auto cl = r.head.header.Get("Content-Length"); !cl.empty()) {
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
      // The whole value must be a number that fits: "12x" stops at the x and is refused, as is an
      // overflow.
      if (ec != std::errc() || p != cl.data() + cl.size()) {
        (void)co_await Write(*c, Err(400, "bad_request", "invalid json"), false);
        break;
      }
    }
    // One byte over the limit is enough for Object to refuse the body, and the declared length is
    // never allocated.
    if (length > kMaxBody) {
      keep = false;  // what is left of it is not read
      length = kMaxBody + 1;
    }
    r.body.resize(length);
    if (length > 0) {
      auto rd = co_await net::ReadFull(*in, net::MutableBytes(reinterpret_cast<std::byte*>(r.body.data()), length));
      if (!rd) break;
    }
    (void)c->SetReadDeadline(net::kNoDeadline);
    std::string_view path = r.head.Path();
    bool bad = false;
    // Starts after the leading slash and splits before decoding, so "/v1/a%2Fb/events" gives "v1",
    // "a/b" and "events". A trailing slash adds an empty segment, and a lone "/" gives none.
    size_t at = 1;
    while (at <= path.size() && path.size() > 1) {
      size_t slash = path.find('/', at);
      if (slash == std::string_view::npos) slash = path.size();
      auto seg = Unescape(path.substr(at, slash - at));
      if (!seg) bad = true;
      r.segs.push_back(seg.value_or(""));
      at = slash + 1;
    }
    if (bad || path.empty() || path[0] != '/') r.segs.clear();
    if (!co_await Route(*st, r, *c, keep)) break;
  }
  (void)c->Close();
}

// Takes a weak pointer and locks it briefly on each round, so the sweep does not keep State alive
// during its one-second waits. It ends when State is gone or stop is set.
Task<void> Reaper(std::weak_ptr<State> weak, Executor ex) {
  for (;;) {
    asio::steady_timer t(ex, std::chrono::seconds(1));
    task::Event stop;
    {
      auto st = weak.lock();
      if (!st) co_return;
      stop = st->stop;
    }
    auto r = co_await (t.async_wait(use_nothrow) || stop.Wait());
    if (r.index() == 1) co_return;
    auto st = weak.lock();
    if (!st) co_return;
    std::lock_guard lock(st->mu);
    auto now = Clock::now();
    // Collected first because RemoveLocked erases from sessions, which would break the loop over
    // it. The copies also keep the sessions alive for the log line.
    std::vector<SessionPtr> expired;
    for (auto& [d, s] : st->sessions)
      if (!s->closed && now > s->expires) expired.push_back(s);
    for (auto& s : expired) {
      st->RemoveLocked(s);
      log::Debugln("[RealmServer] session expired realm=%s", s->realm);
    }
  }
}

// True when each entry of the comma-separated list is a loopback address in numbers. Host names,
// an empty list, a trailing comma and ":443", whose host is empty, all give false.
bool LoopbackListen(std::string_view listen) {
  size_t at = 0;
  while (at <= listen.size()) {
    size_t comma = listen.find(',', at);
    if (comma == std::string_view::npos) comma = listen.size();
    std::string_view one = listen.substr(at, comma - at);
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(std::string(HostPart(one)), ec);
    if (ec || !ip.is_loopback()) return false;
    at = comma + 1;
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(const listener::config::Hysteria2RealmServer& config,
                                                constant::Tunnel& tunnel, inbound::Additions) {
  auto st = std::make_shared<State>();
  // An empty pattern accepts every name.
  const std::string& pattern = config.RealmNamePattern;
  if (!pattern.empty()) {
    auto re = std::make_unique<re2::RE2>(pattern, re2::RE2::Quiet);
    if (!re->ok()) return Fail(Error::New(fmt::format("invalid realm name pattern {}: {}", json::Quote(pattern), re->error())));
    st->pattern = std::move(re);
  }
  // Without a token nothing can register; such a server answers on
  // loopback only.
  if (config.Token.empty() && !LoopbackListen(config.Listen))
    return Fail(Error::New("hysteria2-realm: a server without a token listens on loopback addresses only"));
  st->token = config.Token;
  st->max_realms = config.MaxRealms;
  st->max_per_ip = config.MaxRealmsPerIP;
  st->proxy_header = config.TrustedProxyHeader;

  tls::ServerPtr tls;
  if (!config.Certificate.empty() && !config.PrivateKey.empty()) {
    NIMBRA_TRY(tls, bridge::NewServerTLS({config.Certificate, config.PrivateKey, config.ClientAuthType,
                                          config.ClientAuthCert, config.EchKey, {}, {"http/1.1"}},
                                         &tunnel));
  }
  auto l = std::shared_ptr<Listener>(new Listener());
  l->config_ = config;
  l->state_ = st;
  bridge::ServerListener::Options so;
  so.Listen = config.Listen;
  so.Name = "hysteria2-realm";
  so.ConfigText = config.String();
  so.Tcp = true;
  so.Udp = false;
  so.Tls = tls;
  // The callbacks hold State weakly, so its life is left to the Listener and the connections being
  // served.
  std::weak_ptr<State> weak = st;
  so.ServeConn = [weak](net::ConnPtr c) -> Task<void> {
    auto s = weak.lock();
    // Neither lambda captures anything into a coroutine: captures live in the closure, not in the
    // coroutine frame, and could be gone when it resumes. The pointers are passed as parameters
    // instead, which the frame keeps.
    if (!s) return [](net::ConnPtr c) -> Task<void> {
      (void)c->Close();
      co_return;
    }(std::move(c));
    return ServeConn(std::move(s), std::move(c));
  };
  so.CloseServices = [weak]() -> Result<> {
    if (auto s = weak.lock()) s->stop.Set();
    return Ok();
  };
  // Opened before Reaper is spawned, so a failure here returns without leaving a sweep behind.
  NIMBRA_TRY(l->server_, bridge::ServerListener::Open(std::move(so)));
  auto ex = task::Workers().Next();
  task::Spawn(ex, Reaper(st, ex), "realm reaper");
  return l;
}

// Covers a Listener dropped without Close, so that Reaper wakes at once.
Listener::~Listener() {
  if (state_) state_->stop.Set();
}

// With no server open there is nothing more to close and the result is Ok.
Result<> Listener::Close() {
  if (state_) state_->stop.Set();
  if (!server_) return Ok();
  return server_->Close();
}

}  // namespace nimbra::realmserver
