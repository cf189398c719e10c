/*
 * Uses a rendezvous server's HTTP interface so that two peers learn each other's public addresses
 * and punch at about the same time. ConnectThroughRealm is the dialing side: it runs STUN, posts
 * its addresses with a fresh nonce and key, and punches towards the addresses in the reply.
 * Registration is the listening side: Run registers, sends heartbeats and reads an event stream,
 * and each punch event starts an Answer task that punches back. Both sides send their requests
 * through Call. Stop cancels the context that Run's loop and sleeps watch.
 */
#include "transport/hysteria2/rendezvous.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include <fmt/format.h>

#include "common/convert/internal.h"
#include "common/json/json.h"
#include "common/task/spawn.h"
#include "component/ca/ca.h"
#include "component/http/http.h"
#include "component/resolver/resolver.h"
#include "component/tls/client.h"
#include "log/log.h"

namespace nimbra::hysteria2::realm {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// One silent STUN server makes Stun wait out this limit even when the others have answered,
// because it expects as many answering sources as it was given addresses.
constexpr auto kStunTimeout = std::chrono::seconds(4);
constexpr auto kPunchTimeout = std::chrono::seconds(10);

struct Server {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
};

Result<Server> ParseServer(std::string_view url) {
  auto u = convert::detail::ParseURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty())
    return Fail(Error::New(fmt::format("realm: invalid server URL {}", url)));
  Server s;
  s.tls = u->scheme == "https";
  s.host = u->Hostname();
  std::string port = u->Port();
  // A missing port follows the scheme: 443 for https, 80 for http.
  s.port = static_cast<uint16_t>(port.empty() ? (s.tls ? 443 : 80) : std::stoi(port));
  return s;
}

// Percent-encodes all but unreserved characters, so a realm ID stays within one path segment:
// "a/b" becomes "a%2Fb". The loop variable is unsigned because std::isalnum must not be given a
// negative value.
std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Result<tls::ConfigPtr> ClientTLS(const std::string& host, const RendezvousTLSOptions& o) {
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = o.sni.empty() ? host : o.sni;
  cfg->InsecureSkipVerify = o.skip_cert_verify;
  // The requests speak HTTP/1.1; a list the profile gives is offered as
  // written, for a front that wants its own names.
  cfg->NextProtos = o.alpn.empty() ? std::vector<std::string>{"http/1.1"} : o.alpn;
  return ca::GetTLSConfig({cfg, o.fingerprint, false, o.certificate, o.private_key});
}

Task<Result<net::ConnPtr>> DialServer(task::Context ctx, StreamDial dial, Server s, tls::ConfigPtr cfg) {
  auto c = co_await dial(ctx, s.host, s.port);
  if (!c) co_return Fail(c.error());
  if (!s.tls) co_return *c;
  // Without a prepared configuration, the defaults are built from the host name.
  if (!cfg) {
    NIMBRA_CO_TRY(cfg, ClientTLS(s.host, {}));
  }
  auto t = co_await tls::Client(ctx, *c, cfg);
  if (!t) co_return Fail(t.error());
  co_return net::ConnPtr(*t);
}

// The request options: TLS happens in the dial, so the URL says http.
std::vector<http::OptionFunc> Options(const RendezvousOptions& o, const Server& s) {
  // The host and port the HTTP client passes are ignored in favour of the parsed server. The
  // captures are copies, so the dialer does not depend on the arguments of Options staying alive.
  http::DialFunc d = [dial = o.dial, s, cfg = o.tls](task::Context ctx, std::string, uint16_t, std::string) {
    return DialServer(std::move(ctx), dial, s, cfg);
  };
  return {http::WithDialer(std::move(d)), http::WithBodyLimit(64 * 1024)};
}

std::string Url(const Server& s, std::string_view path) {
  // An IPv6 host needs brackets before the port can follow: 2001:db8::1 becomes [2001:db8::1]:443.
  std::string host = s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
  return fmt::format("http://{}:{}{}", host, s.port, path);
}

// The nonce and key are written only for a connect request, which introduces them. Registrations
// and connect answers pass no meta.
std::string AddressesBody(const std::vector<net::AddrPort>& a, const PunchMeta* m = nullptr) {
  json::Writer w;
  w.BeginObject().Key("addresses").BeginArray();
  for (const auto& x : a) w.String(x.String());
  w.EndArray();
  if (m) w.Key("nonce").String(m->NonceHex()).Key("obfs").String(m->ObfsHex());
  w.EndObject();
  return w.Take();
}

struct Answer {
  int status = 0;
  boost::json::object body;
};

// An error result means a bad URL or a failed request. An HTTP error status still comes back as an
// Answer, so callers must check status themselves.
Task<Result<Answer>> Call(task::Context ctx, const RendezvousOptions& o, std::string method, std::string path,
                          std::string bearer, std::optional<std::string> body) {
  NIMBRA_CO_TRY(auto s, ParseServer(o.server_url));
  http::Header h;
  h["Authorization"] = {"Bearer " + bearer};
  if (body) h["Content-Type"] = {"application/json"};
  auto r = co_await http::HttpRequest(ctx, Url(s, path), method, h, body, Options(o, s));
  if (!r) co_return Fail(r.error().Wrap("realm"));
  Answer a;
  a.status = r->status;
  boost::system::error_code ec;
  auto v = boost::json::parse(r->body, ec);
  // A reply that is empty or not a JSON object leaves body empty, and the status remains usable.
  if (!ec && v.is_object()) a.body = v.as_object();
  co_return a;
}

std::string Text(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string().c_str(), it->value().as_string().size());
}

// Entries that are not strings or do not parse are skipped, so one bad address does not spoil the
// list. Callers treat an empty result as failure.
std::vector<net::AddrPort> AddressesOf(const boost::json::object& o) {
  std::vector<net::AddrPort> out;
  auto it = o.find("addresses");
  if (it == o.end() || !it->value().is_array()) return out;
  for (const auto& e : it->value().as_array())
    if (e.is_string())
      if (auto a = net::AddrPort::Parse(std::string_view(e.as_string().c_str(), e.as_string().size()))) out.push_back(*a);
  return out;
}

// The server's own message is added when there is one, as in "realm: connect: status 404: no such
// realm".
Error Refused(const Answer& a, std::string_view what) {
  std::string msg = Text(a.body, "message");
  return Error::New(fmt::format("realm: {}: status {}{}{}", what, a.status, msg.empty() ? "" : ": ", msg));
}

// An event-stream line's value after its field name and colon (one blank
// after the colon is not part of it).
std::string_view FieldValue(std::string_view line, size_t after_colon) {
  line.remove_prefix(after_colon);
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return line;
}

Task<bool> Sleep(task::Context ctx, std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto r = co_await (t.async_wait(use_nothrow) || ctx.Wait());
  // True only after the full delay with the context still live, so loops can use it as their
  // condition. IsDone covers a cancellation that coincides with the timer.
  co_return r.index() == 0 && !ctx.IsDone();
}

}  // namespace

Result<> CheckRendezvous(const RendezvousOptions& o) {
  NIMBRA_TRY(auto s, ParseServer(o.server_url));
  (void)s;
  if (o.realm_id.empty()) return Fail(Error::New("realm: realm-id is required"));
  if (o.stun_servers.empty()) return Fail(Error::New("realm: stun-servers are required"));
  return Ok();
}

Result<tls::ConfigPtr> NewRendezvousTLS(std::string_view server_url, const RendezvousTLSOptions& o) {
  auto s = ParseServer(server_url);
  // A bad URL is not reported here; it leaves the host name empty. CheckRendezvous is the check
  // that refuses such a URL.
  return ClientTLS(s ? s->host : "", o);
}

Task<std::vector<net::AddrPort>> StunAddresses(task::Context ctx, const std::vector<std::string>& servers) {
  std::vector<net::AddrPort> out;
  for (const auto& s : servers) {
    if (auto a = net::AddrPort::Parse(s)) {
      out.push_back(*a);
      continue;
    }
    std::string host = s;
    uint16_t port = 3478;
    // Only a single colon separates a port: "stun.example:19302" is split, "stun.example" keeps
    // 3478, and a text with several colons is looked up whole.
    if (size_t colon = s.rfind(':'); colon != std::string::npos && s.find(':') == colon) {
      host = s.substr(0, colon);
      port = static_cast<uint16_t>(std::atoi(s.c_str() + colon + 1));
    }
    auto ips = co_await resolver::LookupIPv4WithResolver(ctx, host, resolver::ProxyServerResolver());
    if (!ips) continue;
    // A name with several addresses yields one entry for each, which also raises the number of
    // answers Stun waits for. A name that fails to resolve is skipped above, and if nothing
    // remains Stun reports the error.
    for (const auto& ip : *ips) out.emplace_back(ip, port);
  }
  co_return out;
}

Task<Result<net::AddrPort>> ConnectThroughRealm(task::Context ctx, const RendezvousOptions& o, RealmSocket& sock) {
  auto servers = co_await StunAddresses(ctx, o.stun_servers);
  // STUN must run on the socket that will punch and carry QUIC, because a translated address
  // belongs to the socket that sent the request.
  auto mine = co_await sock.Stun(servers, kStunTimeout);
  if (!mine) co_return Fail(mine.error());
  // Fresh for each attempt. The request body carries it to the other side, since both ends must
  // mask and check punch packets with the same values.
  auto meta = PunchMeta::Random();
  auto a = co_await Call(ctx, o, "POST", "/v1/" + Escape(o.realm_id) + "/connect", o.token,
                         AddressesBody(*mine, &meta));
  if (!a) co_return Fail(a.error());
  if (a->status != 200) co_return Fail(Refused(*a, "connect"));
  auto theirs = AddressesOf(a->body);
  if (theirs.empty()) co_return Fail(Error::New("realm: connect: no server addresses"));
  co_return co_await sock.Punch(meta, Candidates(theirs), kPunchTimeout);
}

std::shared_ptr<Registration> Registration::Start(RendezvousOptions o, std::shared_ptr<RealmSocket> sock) {
  std::shared_ptr<Registration> r(new Registration());
  r->o_ = std::move(o);
  r->sock_ = std::move(sock);
  std::tie(r->ctx_, r->cancel_) = task::Context::WithCancel(task::Context::Background());
  auto ex = r->sock_->GetExecutor();
  // Run receives a shared pointer to its own object, so dropping the returned pointer does not end
  // the registration; Stop does. The context must be set before this, as Run reads it first.
  task::Spawn(ex, r->Run(r), "realm registration");
  return r;
}

// Returns at once; Run deregisters later on its own task if a session is open.
void Registration::Stop() { cancel_(); }

// Handles one client. keep holds the object alive, since this task may outlast Run. Malformed
// events are dropped without an answer.
Task<void> Registration::Answer([[maybe_unused]] std::shared_ptr<Registration> keep, std::string session, std::string data) {
  boost::system::error_code ec;
  auto v = boost::json::parse(data, ec);
  if (ec || !v.is_object()) co_return;
  const auto& o = v.as_object();
  auto meta = PunchMeta::FromHex(Text(o, "nonce"), Text(o, "obfs"));
  auto client = AddressesOf(o);
  if (!meta || client.empty()) co_return;
  auto servers = co_await StunAddresses(ctx_, o_.stun_servers);
  // Asks again so that the answer carries the mapping as it is now, not as it was at registration.
  // If this or the posting fails, punching still goes ahead, as the client's addresses came with
  // the event.
  auto fresh = co_await sock_->Stun(servers, kStunTimeout);
  if (fresh) {
    auto a = co_await Call(ctx_, o_, "POST", "/v1/" + Escape(o_.realm_id) + "/connects/" + meta->NonceHex(), session,
                           AddressesBody(*fresh));
    if (a && a->status != 204) log::Debugln("[Hysteria2] realm %s: %s", o_.realm_id, Refused(*a, "connect answer").Message());
  }
  auto p = co_await sock_->Punch(*meta, Candidates(client), kPunchTimeout);
  if (p) log::Debugln("[Hysteria2] realm %s: punched through to %s", o_.realm_id, p->String());
}

Task<void> Registration::Run(std::shared_ptr<Registration> keep) {
  const std::string path = "/v1/" + Escape(o_.realm_id);
  while (!ctx_.IsDone()) {
    auto servers = co_await StunAddresses(ctx_, o_.stun_servers);
    auto mine = co_await sock_->Stun(servers, kStunTimeout);
    if (!mine) {
      log::Warnln("[Hysteria2] realm %s: %s", o_.realm_id, mine.error().Message());
      // No session exists yet, so a cancellation here can leave the loop without deregistering.
      if (!co_await Sleep(ctx_, std::chrono::seconds(5))) break;
      continue;
    }
    auto reg = co_await Call(ctx_, o_, "POST", path, o_.token, AddressesBody(*mine));
    if (!reg || reg->status != 200) {
      log::Warnln("[Hysteria2] realm %s: %s", o_.realm_id,
                  reg ? Refused(*reg, "register").Message() : reg.error().Message());
      if (!co_await Sleep(ctx_, std::chrono::seconds(5))) break;
      continue;
    }
    std::string session = Text(reg->body, "session_id");
    int64_t ttl = 0;
    if (auto it = reg->body.find("ttl"); it != reg->body.end() && it->value().is_int64()) ttl = it->value().as_int64();
    // Heartbeats go out at half the lifetime: a ttl of 60 gives 30 seconds. A ttl that is missing,
    // not an integer or at most 1 gives 15.
    auto every = std::chrono::seconds(ttl > 1 ? ttl / 2 : 15);
    log::Infoln("[Hysteria2] realm %s registered with %d addresses", o_.realm_id, static_cast<int>(mine->size()));
    // A child context lets the heartbeat end with its event stream while the registration goes on,
    // and also when Stop cancels the parent.
    auto [hb_ctx, hb_cancel] = task::Context::WithCancel(ctx_);
    auto ex = co_await asio::this_coro::executor;
    // The lambda has parameters and no captures because the coroutine outlives the temporary
    // closure; parameters are kept in its frame.
    task::Spawn(
        ex,
        [](std::shared_ptr<Registration> self, task::Context ctx, std::string session,
           std::chrono::seconds every) -> Task<void> {
          const std::string hb = "/v1/" + Escape(self->o_.realm_id) + "/heartbeat";
          while (co_await Sleep(ctx, every)) {
            auto a = co_await Call(ctx, self->o_, "POST", hb, session, std::string("{}"));
            if (a && a->status == 401) break;  // the session is gone: the stream ends too
          }
        }(keep, hb_ctx, session, every),
        "realm heartbeat");
    // The event stream: punches are answered on tasks of their own.
    std::string pending;
    auto self = keep;
    // Pieces may break anywhere, so text collects in pending until a blank line completes an
    // event. "event: punch\ndata: {" starts nothing; "}\n\n" arriving next completes it. pending
    // is captured by reference, so it must outlive the request awaited below.
    std::function<Result<>(std::string_view)> sink = [self, session, &pending, ex](std::string_view piece) -> Result<> {
      pending.append(piece);
      for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
        std::string block = pending.substr(0, end);
        pending.erase(0, end + 2);
        std::string event, data;
        size_t at = 0;
        while (at < block.size()) {
          size_t nl = block.find('\n', at);
          if (nl == std::string::npos) nl = block.size();
          std::string_view line(block.data() + at, nl - at);
          if (line.starts_with("event:")) event = std::string(FieldValue(line, 6));
          if (line.starts_with("data:")) {
            // Several data lines in one event are joined with a newline, as the event-stream
            // format defines.
            if (!data.empty()) data.push_back('\n');
            data.append(FieldValue(line, 5));
          }
          at = nl + 1;
        }
        // STUN and punching can take many seconds; a separate task keeps the stream flowing and
        // lets clients overlap.
        if (event == "punch") task::Spawn(ex, self->Answer(self, session, data), "realm punch");
      }
      return Ok();
    };
    http::Header h;
    h["Authorization"] = {"Bearer " + session};
    auto s = ParseServer(o_.server_url);
    if (s) {
      auto opts = Options(o_, *s);
      opts.push_back(http::WithBodySink(sink));
      auto r = co_await http::HttpRequest(ctx_, Url(*s, path + "/events"), "GET", h, std::nullopt, std::move(opts));
      (void)r;
    }
    // This session's heartbeat must stop before the loop registers a new one.
    hb_cancel();
    if (ctx_.IsDone()) {
      // Deregister on the way out, bounded on its own.
      auto [dctx, dcancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(5));
      (void)co_await Call(dctx, o_, "DELETE", path, session, std::nullopt);
      dcancel();
      break;
    }
    log::Warnln("[Hysteria2] realm %s: event stream ended; registering again", o_.realm_id);
    (void)co_await Call(ctx_, o_, "DELETE", path, session, std::nullopt);
    // The pause keeps a server that drops streams at once from causing a tight loop of
    // registrations.
    if (!co_await Sleep(ctx_, std::chrono::seconds(2))) break;
  }
}

}  // namespace nimbra::hysteria2::realm
