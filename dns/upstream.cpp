/*
 * Turns nameserver settings into DNS clients, sends queries to them and works on the messages that
 * come back. transform picks a client by the kind of server, gives it dial functions where it
 * needs them, and wraps it when parameters ask for a client subnet or for blocked record types.
 * batchExchange then asks a list of such clients at once under a time limit and returns one
 * answer, or an error built from a failure. The remaining functions rewrite TTLs, build empty
 * replies, extract addresses and format messages for the log.
 */
#include "dns/upstream.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/picker/picker.h"
#include "dns/dhcp.h"
#include "dns/doh.h"
#include "dns/doq.h"
#include "dns/dot.h"
#include "dns/rcode.h"
#include "dns/system.h"
#include "dns/tailscale.h"
#include "log/log.h"
#include "tunnel/dns_dialer.h"

namespace nimbra::dns {

namespace {

// A missing key reads the same as an empty value, so callers cannot tell the two apart.
std::string Param(const std::map<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

bool ParamTrue(const std::map<std::string, std::string>& params, const std::string& key) {
  return Param(params, key) == "true";
}

// Stands in for a client kind this build does not carry, so that the rest of
// a nameserver list keeps working.
class UnsupportedClient final : public Client {
 public:
  UnsupportedClient(std::string net, std::string addr) : net_(std::move(net)), addr_(std::move(addr)) {}
  std::string Address() const override { return addr_; }
  Task<Result<msg::Msg>> ExchangeContext(task::Context, const msg::Msg&) override {
    co_return Fail(Error(ErrUpstreamNotSupported,
                         fmt::format("dns {} upstream {}: {}", net_, addr_, ErrUpstreamNotSupported.text)));
  }
  void ResetConnection() override {}

 private:
  std::string net_;
  std::string addr_;
};

class ClientWithEdns0Subnet final : public Client {
 public:
  ClientWithEdns0Subnet(ClientPtr c, cidr::Prefix prefix, bool override_existing)
      : c_(std::move(c)), prefix_(std::move(prefix)), override_(override_existing) {}
  std::string Address() const override { return c_->Address(); }
  Task<Result<msg::Msg>> ExchangeContext(task::Context ctx, const msg::Msg& m) override {
    // The caller's message is const and may be shared with other exchanges running at the same
    // time, so the subnet goes into a copy.
    msg::Msg copy = m;
    setEdns0Subnet(copy, prefix_, override_);
    co_return co_await c_->ExchangeContext(ctx, copy);
  }
  void ResetConnection() override { c_->ResetConnection(); }

 private:
  ClientPtr c_;
  cidr::Prefix prefix_;
  bool override_;
};

// Filters in both directions: a query for a blocked type gets an empty reply without reaching the
// upstream, and replies to other queries lose their records of blocked types in all three
// sections. With AAAA blocked, for example, an AAAA record in the extra section of an HTTPS reply
// is dropped as well.
class ClientWithDisableTypes final : public Client {
 public:
  ClientWithDisableTypes(ClientPtr c, std::set<uint16_t> types) : c_(std::move(c)), types_(std::move(types)) {}
  std::string Address() const override { return c_->Address(); }
  Task<Result<msg::Msg>> ExchangeContext(task::Context ctx, const msg::Msg& m) override {
    for (const auto& q : m.Question)
      if (types_.contains(q.Qtype)) co_return handleMsgWithEmptyAnswer(m);
    auto r = co_await c_->ExchangeContext(ctx, m);
    if (!r) co_return r;
    auto drop = [this](std::vector<msg::RR>& rrs) {
      std::erase_if(rrs, [this](const msg::RR& rr) { return types_.contains(rr.Type); });
    };
    drop(r->Answer);
    drop(r->Ns);
    drop(r->Extra);
    co_return r;
  }
  void ResetConnection() override { c_->ResetConnection(); }

 private:
  ClientPtr c_;
  std::set<uint16_t> types_;
};

std::string JoinIPs(const resolver::IPs& ips) {
  std::string out = "[";
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i) out += ' ';
    out += ips[i].to_string();
  }
  return out + "]";
}

// The public name of the first configuration of an ECH configuration list
// (draft-ietf-tls-esni ECHConfigList); none when the list is malformed or
// holds no configuration of a known version.
std::optional<std::string> EchPublicName(const msg::Bytes& b) {
  // Reads two bytes, high byte first, so 0x01 0x02 gives 258. It does no bounds check: callers
  // make sure that at + 1 lies inside the list.
  auto u16 = [&](size_t at) { return static_cast<size_t>(b[at] << 8 | b[at + 1]); };
  // The leading length must count exactly the bytes after it.
  if (b.size() < 2 || u16(0) != b.size() - 2) return std::nullopt;
  size_t pos = 2;
  std::optional<std::string> first;
  // Each configuration is a version, a length and a body of that length, so unknown versions can
  // be stepped over. The loop goes on after the first name is found, because a malformed entry
  // further on still voids the whole list.
  while (pos + 4 <= b.size()) {
    size_t version = u16(pos), len = u16(pos + 2);
    size_t body = pos + 4, end = body + len;
    if (end > b.size()) return std::nullopt;
    if (version == 0xfe0d && !first) {
      size_t p = body + 1 + 2;  // config_id, kem_id
      if (p + 2 > end) return std::nullopt;
      // Skips a two-byte length and the bytes it counts: a 32-byte key moves p by 34. The check
      // that follows catches a length that runs past the body.
      p += 2 + u16(p);  // public_key
      if (p + 2 > end) return std::nullopt;
      p += 2 + u16(p);  // cipher_suites
      if (p + 2 > end) return std::nullopt;
      // p stands on maximum_name_length, so the length of the name is one byte further; the check
      // above covers both bytes.
      size_t name_len = b[p + 1];  // after maximum_name_length
      p += 2;
      if (p + name_len > end) return std::nullopt;
      first = std::string(b.begin() + static_cast<std::ptrdiff_t>(p), b.begin() + static_cast<std::ptrdiff_t>(p + name_len));
    }
    pos = end;
  }
  // One to three bytes left over cannot hold another header, so the list counts as malformed.
  if (pos != b.size()) return std::nullopt;
  return first;
}

}  // namespace

bool NameServer::Equal(const NameServer& o) const {
  if (Net != o.Net || Addr != o.Addr || ProxyName != o.ProxyName || PreferH3 != o.PreferH3) return false;
  if (ProxyAdapter != o.ProxyAdapter) return false;
  // The loop below looks up only this side's keys; with equal sizes, finding them all means that
  // the other side has no extra ones.
  if (Params.size() != o.Params.size()) return false;
  for (const auto& [k, v] : Params) {
    auto it = o.Params.find(k);
    if (it == o.Params.end() || it->second != v) return false;
  }
  return true;
}

DialFunc NewDNSDialFunc(resolver::ResolverPtr r, constant::ProxyAdapterPtr adapter, std::string proxy_name) {
  auto dialer = tunnel::NewDNSDialer(std::move(r), std::move(adapter), std::move(proxy_name));
  return [dialer](task::Context ctx, std::string network, std::string address) -> Task<Result<net::ConnPtr>> {
    return dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
}

// The server's host is resolved here (through `r`) so that the QUIC
// connection knows the address its packets go to.
PacketDialFunc NewDNSPacketDialFunc(resolver::ResolverPtr r, constant::ProxyAdapterPtr adapter,
                                    std::string proxy_name) {
  auto dialer = tunnel::NewDNSDialer(r, std::move(adapter), std::move(proxy_name));
  // This lambda is a coroutine that reads dialer and r from its closure, so the function object
  // must outlive the task it returned.
  return [dialer, r](task::Context ctx,
                     std::string address) -> Task<Result<std::pair<net::PacketConnPtr, net::AddrPort>>> {
    NIMBRA_CO_TRY(auto hp, net::SplitHostPort(address));
    // A literal address needs no lookup; only a host name goes to the resolver.
    auto ip = net::ParseIP(hp.first);
    if (!ip) {
      auto resolved = co_await resolver::ResolveIPWithResolver(ctx, hp.first, r);
      if (!resolved) co_return std::unexpected(resolved.error());
      ip = *resolved;
    }
    uint16_t port = 0;
    // The target is a uint16_t, so a port such as 65536 is out of range and reported as bad.
    auto [_, ec] = std::from_chars(hp.second.data(), hp.second.data() + hp.second.size(), port);
    if (ec != std::errc()) co_return Failf("bad port in {}", address);
    // An IPv4 address mapped into IPv6 is turned back into plain IPv4. The same remote is used to
    // open the socket and returned to the caller, so both agree on the address.
    net::AddrPort remote(net::Unmap(*ip), port);
    auto pc = co_await dialer->ListenPacket(ctx, "udp", remote.String());
    if (!pc) co_return std::unexpected(pc.error());
    co_return std::make_pair(*pc, remote);
  };
}

// Gives one client per server, in the order of the list. The resolver r serves the clients' own
// dialling, where a server is named by host and not by address.
std::vector<ClientPtr> transform(const std::vector<NameServer>& servers, resolver::ResolverPtr r) {
  std::vector<ClientPtr> out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    ClientPtr c;
    if (s.Net == "tls") {
      auto opts = DoTOptionsFromParams(Param(s.Params, "skip-cert-verify"), Param(s.Params, "disable-reuse"));
      c = NewDoTClient(s.Addr, NewDNSDialFunc(r, s.ProxyAdapter, s.ProxyName), opts);
    } else if (s.Net == "https") {
      c = NewDoHClient(s.Addr, NewDNSDialFunc(r, s.ProxyAdapter, s.ProxyName), DoHOptionsFromParams(s.Params, s.PreferH3),
                       NewDNSPacketDialFunc(r, s.ProxyAdapter, s.ProxyName));
    } else if (s.Net == "quic") {
      c = NewDoQClient(s.Addr, NewDNSPacketDialFunc(r, s.ProxyAdapter, s.ProxyName), DoQOptionsFromParams(s.Params));
    } else if (s.Net == "dhcp") {
      c = NewDHCPClient(s.Addr);
    } else if (s.Net == "rcode") {
      // An unknown rcode name yields a client that fails its queries, so the position in the list
      // is kept and the other servers still work.
      if (RCodeByName(s.Addr))
        c = NewRCodeClient(s.Addr);
      else
        c = std::make_shared<UnsupportedClient>(s.Net, s.Addr);
    } else if (s.Net == "system") {
      c = NewSystemClient();
    } else if (s.Net == "tailscale") {
      c = NewTailscaleClient(s.Addr);
    } else {
      // Any other kind is passed on as the network of a plain client.
      c = NewPlainClient(s.Addr, s.Net, NewDNSDialFunc(r, s.ProxyAdapter, s.ProxyName));
    }
    // The type filter goes on last and is therefore the outer wrapper: a blocked query is answered
    // before a copy is made for the subnet.
    c = warpClientWithEdns0Subnet(std::move(c), s.Params);
    c = warpClientWithDisableTypes(std::move(c), s.Params);
    out.push_back(std::move(c));
  }
  return out;
}

ClientPtr warpClientWithEdns0Subnet(ClientPtr c, const std::map<std::string, std::string>& params) {
  auto ecs = Param(params, "ecs");
  if (ecs.empty()) return c;
  cidr::Prefix prefix;
  if (auto p = cidr::ParsePrefix(ecs)) {
    prefix = *p;
  } else if (auto ip = net::ParseIP(ecs); ip && ecs.find('%') == std::string::npos) {
    prefix = {*ip, ip->is_v4() ? 32 : 128};
  } else {
    log::Warnln("DNS [%s] config with invalid ecs: %s", c->Address(), ecs);
    return c;
  }
  log::Debugln("DNS [%s] config with ecs: %s", c->Address(), prefix.String());
  return std::make_shared<ClientWithEdns0Subnet>(std::move(c), prefix, ParamTrue(params, "ecs-override"));
}

ClientPtr warpClientWithDisableTypes(ClientPtr c, const std::map<std::string, std::string>& params) {
  std::set<uint16_t> types;
  if (ParamTrue(params, "disable-ipv4")) types.insert(msg::TypeA);
  if (ParamTrue(params, "disable-ipv6")) types.insert(msg::TypeAAAA);
  constexpr std::string_view kPrefix = "disable-qtype-";
  // The type number is part of the key: disable-qtype-65 set to true blocks type 65. Keys whose
  // number is empty, has trailing characters, exceeds 65535 or is not a known type are passed over
  // without a message.
  for (const auto& [k, v] : params) {
    if (!k.starts_with(kPrefix) || v != "true") continue;
    std::string_view num = std::string_view(k).substr(kPrefix.size());
    uint16_t t = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), t);
    if (ec != std::errc() || end != num.data() + num.size() || num.empty()) continue;
    if (msg::IsKnownType(t)) types.insert(t);
  }
  if (types.empty()) return c;
  return std::make_shared<ClientWithDisableTypes>(std::move(c), std::move(types));
}

// Writes the prefix into the message as an EDNS client subnet option, creating the OPT record and
// the option where needed. Returns false, with the message untouched, only when a subnet option
// exists and override_existing is not set.
bool setEdns0Subnet(msg::Msg& m, const cidr::Prefix& prefix, bool override_existing) {
  msg::RR* opt = nullptr;
  msg::EdnsOption* subnet = nullptr;
  for (auto& rr : m.Extra) {
    if (rr.Type != msg::TypeOPT) continue;
    auto* data = rr.As<msg::OPTData>();
    if (!data) continue;
    // The first OPT record is the fallback for a new option; a later record that already holds a
    // subnet option takes its place.
    if (!opt) opt = &rr;
    for (auto& o : data->Options) {
      if (o.Code == msg::EDNS0SUBNET) {
        if (!override_existing) return false;
        opt = &rr;
        subnet = &o;
        break;
      }
    }
    if (subnet) break;
  }
  // opt and subnet point into vectors, and growing a vector can move its elements. Each push_back
  // below happens only while the pointer into that vector is null, and the pointer is taken
  // afterwards.
  if (!opt) {
    msg::RR rr;
    rr.Name = ".";
    rr.Type = msg::TypeOPT;
    // In an OPT record the class field carries the UDP payload size the sender accepts.
    rr.Class = kDefaultUDPSize;
    rr.Data = msg::OPTData{};
    m.Extra.push_back(std::move(rr));
    opt = &m.Extra.back();
  }
  auto* data = opt->As<msg::OPTData>();
  if (!subnet) {
    data->Options.push_back({msg::EDNS0SUBNET, {}});
    subnet = &data->Options.back();
  }
  // Byte 3 of the option is the scope length; a replaced option keeps its value, a new one starts
  // with 0.
  uint8_t scope = subnet->Data.size() >= 4 ? subnet->Data[3] : 0;
  bool v4 = prefix.addr.is_v4();
  std::vector<uint8_t> raw;
  if (v4) {
    auto b = prefix.addr.to_v4().to_bytes();
    raw.assign(b.begin(), b.end());
  } else {
    auto b = prefix.addr.to_v6().to_bytes();
    raw.assign(b.begin(), b.end());
  }
  int bits = std::clamp(prefix.bits, 0, static_cast<int>(raw.size() * 8));
  size_t keep = static_cast<size_t>((bits + 7) / 8);
  raw.resize(keep);
  if (bits % 8 && keep) raw[keep - 1] &= static_cast<uint8_t>(0xff << (8 - bits % 8));
  msg::Bytes out;
  // The option holds a two-byte family (1 for IPv4, 2 for IPv6), the prefix length, the scope and
  // the address bytes. The /20 above with scope 0 gives 00 01 14 00 0a 01 f0 in hex.
  uint16_t family = v4 ? 1 : 2;
  out.push_back(static_cast<uint8_t>(family >> 8));
  out.push_back(static_cast<uint8_t>(family));
  out.push_back(static_cast<uint8_t>(bits));
  out.push_back(scope);
  out.insert(out.end(), raw.begin(), raw.end());
  subnet->Data = std::move(out);
  return true;
}

namespace {

// One upstream's answer, a server failure or refusal counted as an error.
Task<Result<msg::Msg>> exchangeOne(ClientPtr c, std::shared_ptr<const msg::Msg> q, task::Context ctx) {
  // The log arguments are built only when debug lines are kept.
  auto domain = [&q] { return q->Question.empty() ? std::string() : msg::TrimDots(q->Question[0].Name); };
  if (log::Enabled(log::LogLevel::DEBUG))
    log::Debugln("[DNS] resolve %s %s from %s", domain(),
                 q->Question.empty() ? std::string() : msg::TypeToString(q->Question[0].Qtype), c->Address());
  auto r = co_await c->ExchangeContext(ctx, *q);
  if (!r) co_return r;
  // As errors, these replies cannot become the result of a batch while another upstream may still
  // give a proper answer.
  if (r->Rcode == msg::RcodeServerFailure || r->Rcode == msg::RcodeRefused)
    co_return Fail(Error(ErrServerFailure, "server failure: " + msg::RcodeToString(r->Rcode)));
  if (log::Enabled(log::LogLevel::DEBUG))
    log::Debugln("[DNS] %s --> %s from %s", domain(), msgToLogString(*r), c->Address());
  co_return r;
}

// Keeps the text of the given error for the message but changes its kind to ErrAllFailed, so
// callers can test for one kind whatever went wrong below.
Error allFailed(const std::optional<Error>& first) {
  if (first)
    return first->WithText(fmt::format("{}, first error: {}", ErrAllFailed.text, first->Message())).As(ErrAllFailed);
  return Error(ErrAllFailed);
}

}  // namespace

// Copies the message once into shared ownership, so the exchange tasks do not depend on the
// caller's object.
Task<Result<BatchResult>> batchExchange(task::Context ctx, const std::vector<ClientPtr>& clients, const msg::Msg& m) {
  co_return co_await batchExchange(std::move(ctx), clients, std::make_shared<const msg::Msg>(m));
}

// The list is held by reference, so the caller must keep it alive until the task ends. The flag in
// BatchResult is true for an upstream's answer and false for one from a fixed-rcode client.
Task<Result<BatchResult>> batchExchange(task::Context ctx, const std::vector<ClientPtr>& clients,
                                        std::shared_ptr<const msg::Msg> query) {
  // One upstream needs no race: asked inline, a miss spends no task and no
  // wait group on it.
  if (clients.size() == 1 && !IsRCodeClient(clients[0].get())) {
    // A caller whose own deadline comes first (the resolver's flight) needs
    // no second context: its deadline already ends the exchange.
    const auto limit = task::Clock::now() + kBatchTimeout;
    if (const auto d = ctx.Deadline(); d && *d <= limit) {
      auto r = co_await exchangeOne(clients[0], std::move(query), ctx);
      if (r) co_return BatchResult{std::move(*r), true};
      co_return Fail(allFailed(r.error()));
    }
    auto [one_ctx, cancel] = task::Context::WithDeadline(ctx, limit);
    auto r = co_await exchangeOne(clients[0], std::move(query), one_ctx);
    cancel();
    if (r) co_return BatchResult{std::move(*r), true};
    co_return Fail(allFailed(r.error()));
  }
  auto ex = co_await asio::this_coro::executor;
  auto [fast, fctx] = picker::Picker<msg::Msg>::WithTimeout(ex, ctx, kBatchTimeout);
  // Shared by the exchange tasks: the message is read only.
  for (const auto& c : clients) {
    // A fixed-rcode client decides the batch as soon as the loop reaches it: upstreams before it
    // have been started but are not waited for, and those after it are not asked. It bypasses
    // exchangeOne, so a configured refusal is returned as an answer and not turned into an error.
    if (IsRCodeClient(c.get())) {
      auto r = co_await c->ExchangeContext(fctx, *query);
      (void)fast.Close();
      if (!r) co_return Fail(r.error());
      co_return BatchResult{std::move(*r), false};
    }
    // The client, the query and the context are passed by value, so each task owns what it uses.
    fast.Go([c, query, fctx = fctx]() -> Task<Result<msg::Msg>> { return exchangeOne(c, query, fctx); });
  }
  auto won = co_await fast.Wait();
  if (won) co_return BatchResult{std::move(*won), true};
  co_return Fail(allFailed(fast.Err()));
}

uint32_t minimalTTL(const std::vector<msg::RR>& rrs) {
  // Without this check an empty section would report the largest possible TTL.
  if (rrs.empty()) return 0;
  uint32_t ttl = std::numeric_limits<uint32_t>::max();
  for (const auto& rr : rrs) ttl = std::min(ttl, rr.Ttl);
  return ttl;
}

void setMsgTTL(msg::Msg& m, uint32_t ttl) {
  for (auto& rr : m.Answer) rr.Ttl = ttl;
  for (auto& rr : m.Ns) rr.Ttl = ttl;
  // The TTL field of an OPT record holds the extended rcode and flags, not a lifetime, so it must
  // not be overwritten.
  for (auto& rr : m.Extra)
    if (rr.Type != msg::TypeOPT) rr.Ttl = ttl;
}

void updateTTL(std::vector<msg::RR>& rrs, uint32_t seconds_left) {
  if (rrs.empty()) return;
  // With TTLs 300 and 60 and 20 seconds left, delta is 40 and the records get 260 and 20. With 100
  // seconds left, delta wraps to minus 40, the subtraction gives 340 and 100, and the inner min
  // restores 300 and 60, so a TTL is not raised that way. The floor of 1 keeps a record from
  // reaching 0.
  uint32_t delta = minimalTTL(rrs) - seconds_left;  // unsigned on purpose: a negative delta wraps
  for (auto& rr : rrs) rr.Ttl = std::max<uint32_t>(std::min<uint32_t>(rr.Ttl - delta, rr.Ttl), 1);
}

// Each section is aged by its own shortest TTL, so the sections do not affect one another.
void updateMsgTTL(msg::Msg& m, uint32_t seconds_left) {
  updateTTL(m.Answer, seconds_left);
  updateTTL(m.Ns, seconds_left);
  updateTTL(m.Extra, seconds_left);
}

bool isIPRequest(const msg::Question& q) {
  return q.Qclass == msg::ClassINET && (q.Qtype == msg::TypeA || q.Qtype == msg::TypeAAAA || q.Qtype == msg::TypeCNAME);
}

// Success without records says that the name has no data of this type; a name error would deny the
// name for other types too.
msg::Msg handleMsgWithEmptyAnswer(const msg::Msg& request) {
  msg::Msg m;
  m.SetReply(request);
  m.Rcode = msg::RcodeSuccess;
  m.Authoritative = true;
  m.RecursionAvailable = true;
  return m;
}

resolver::IPs msgToIP(const msg::Msg& m) {
  resolver::IPs out;
  for (const auto& rr : m.Answer) {
    if (rr.Type != msg::TypeA && rr.Type != msg::TypeAAAA) continue;
    // The data may be parsed or still raw. For raw data the length decides, 4 bytes for IPv4 and
    // 16 for IPv6, and other lengths are skipped. Mapped IPv4 addresses come out as plain IPv4.
    if (const auto* d = rr.As<msg::IPData>()) {
      out.push_back(net::Unmap(d->Ip));
    } else if (const auto* raw = rr.As<msg::RawData>()) {
      if (raw->Data.size() == 4) {
        out.push_back(asio::ip::address_v4({raw->Data[0], raw->Data[1], raw->Data[2], raw->Data[3]}));
      } else if (raw->Data.size() == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(raw->Data.begin(), raw->Data.end(), b.begin());
        out.push_back(net::Unmap(asio::ip::address_v6(b)));
      }
    }
  }
  return out;
}

// Sums up the HTTPS answers in one line such as alpn:h2,h3;pn:example.com;ipv4hint. The first ALPN
// list and the first readable public name win over later ones; address hints are only marked as
// present.
std::string msgToHTTPSRRInfo(const msg::Msg& m) {
  std::optional<std::string> alpn, public_name;
  bool v4hint = false, v6hint = false;
  for (const auto& rr : m.Answer) {
    if (rr.Type != msg::TypeHTTPS) continue;
    const auto* d = rr.As<msg::SVCBData>();
    if (!d) continue;
    for (const auto& p : d->Params) {
      if (p.Key == msg::SVCBAlpn && !alpn) {
        std::string ids;
        // The value is a run of names, each after a length byte: 2 h2 2 h3 gives h2,h3. A name cut
        // short ends the loop and keeps those before it.
        for (size_t i = 0; i < p.Value.size();) {
          size_t n = p.Value[i++];
          if (i + n > p.Value.size()) break;
          if (!ids.empty()) ids += ',';
          ids.append(p.Value.begin() + static_cast<std::ptrdiff_t>(i), p.Value.begin() + static_cast<std::ptrdiff_t>(i + n));
          i += n;
        }
        alpn = ids;
      } else if (p.Key == msg::SVCBECHConfig && !public_name) {
        // A malformed list leaves public_name empty, so a later record can still supply it.
        public_name = EchPublicName(p.Value);
      } else if (p.Key == msg::SVCBIPv4Hint && !p.Value.empty()) {
        v4hint = true;
      } else if (p.Key == msg::SVCBIPv6Hint && !p.Value.empty()) {
        v6hint = true;
      }
    }
  }
  std::vector<std::string> parts;
  if (alpn) parts.push_back("alpn:" + *alpn);
  if (public_name) parts.push_back("pn:" + *public_name);
  if (v4hint) parts.emplace_back("ipv4hint");
  if (v6hint) parts.emplace_back("ipv6hint");
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ";" : "") + parts[i];
  return out;
}

std::string msgToLogString(const msg::Msg& m) {
  uint16_t qtype = m.Question.empty() ? 0 : m.Question[0].Qtype;
  if (qtype == msg::TypeHTTPS) return fmt::format("[{}] {}", msgToHTTPSRRInfo(m), msg::TypeToString(qtype));
  return fmt::format("{} {}", JoinIPs(msgToIP(m)), msg::TypeToString(qtype));
}

// The tabs keep the numbers apart: class 1 with type 28 and class 12 with type 8 would otherwise
// both end in 128.
std::string QuestionKey(const msg::Question& q) {
  return fmt::format("{}\t{}\t{}", q.Name, q.Qclass, q.Qtype);
}

}  // namespace nimbra::dns
