/*
 * Finds the host name a client is asking for from the first bytes of its traffic and writes it
 * into the connection's metadata. For TCP, TCPSniff filters by rules, port and past failures, lets
 * SniffDomain peek at the stream, then checks the name and stores it. For UDP, UDPSniff either
 * reads the first datagram at once or wraps the flow's sender, so that the name can arrive with a
 * later packet. Both paths share ShouldOverride, DomainCanReplace and ReplaceDomain, while the
 * failure counts in skip_list_ serve TCP alone.
 */
#include "component/sniffer/sniffer.h"

#include <algorithm>

#include "common/net/bufconn.h"
#include "log/log.h"

namespace nimbra::sniffer {

using constant::Metadata;
using constant::NetWork;

namespace {

// Limits each wait for client bytes; SniffDomain can wait twice for one sniffer, for the first
// byte and for a missing rest.
constexpr auto kPeekWait = std::chrono::seconds(1);
// A destination is skipped once its count is above this, so from six on.
constexpr uint8_t kMaxFailures = 5;

View AsView(net::ConstBytes b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }

class HTTPSniffer final : public BaseSniffer {
 public:
  using BaseSniffer::BaseSniffer;
  std::string Protocol() const override { return "http1"; }
  Result<std::string> Sniff(View data, size_t*) override { return SniffHTTP(data); }
};

class TLSSniffer final : public BaseSniffer {
 public:
  using BaseSniffer::BaseSniffer;
  std::string Protocol() const override { return "tls"; }
  Result<std::string> Sniff(View data, size_t* need) override { return SniffTLS(data, need); }
};

// Gives a sniffer set up without ports its usual one: an empty list and 443 become the range 443
// to 443.
utils::IntRanges<uint16_t> OrDefault(utils::IntRanges<uint16_t> ports, uint16_t port) {
  if (!ports.Empty()) return ports;
  return utils::IntRanges<uint16_t>({utils::Range<uint16_t>(port, port)});
}

bool AnyDomain(const std::vector<std::shared_ptr<constant::DomainMatcher>>& list, const std::string& host) {
  return std::any_of(list.begin(), list.end(), [&](const auto& m) { return m->MatchDomain(host); });
}

// A missing address matches no rule, so a connection known only by name passes the address skip
// lists.
bool AnyIP(const std::vector<std::shared_ptr<constant::IpMatcher>>& list, const constant::OptIP& ip) {
  if (!ip) return false;
  return std::any_of(list.begin(), list.end(), [&](const auto& m) { return m->MatchIp(*ip); });
}

// A kernel-level failure of the socket (time-out, reset, closed) rather than
// a client that ended its stream.
bool IsSocketError(const Error& e) { return !e.Is(ErrEOF) && !e.Is(ErrUnexpectedEOF); }

}  // namespace

// Passes no `need`, so a sniffer that lacks bytes can only fail here; the caller has a single
// datagram and nothing to wait for.
Result<std::string> BaseSniffer::SniffData(net::ConstBytes bytes) { return Sniff(AsView(bytes), nullptr); }

Result<std::shared_ptr<BaseSniffer>> NewSniffer(Type kind, utils::IntRanges<uint16_t> ports) {
  switch (kind) {
    case Type::TLS:
      return std::make_shared<TLSSniffer>(OrDefault(std::move(ports), 443), NetWork::TCP);
    case Type::HTTP:
      return std::make_shared<HTTPSniffer>(OrDefault(std::move(ports), 80), NetWork::TCP);
    case Type::QUIC:
      return NewQuicSniffer(OrDefault(std::move(ports), 443), QuicOptions{});
  }
  // Reached for a value outside the named kinds, for instance a number cast to Type.
  return Fail(ErrUnsupportedSniffer);
}

std::pair<std::shared_ptr<Dispatcher>, std::optional<Error>> Dispatcher::New(const Config& cfg) {
  std::vector<std::pair<std::shared_ptr<BaseSniffer>, SnifferConfig>> list;
  for (const auto& [kind, sc] : cfg.sniffers) {
    auto s = NewSniffer(kind, sc.ports);
    if (!s) {
      log::Errorln("Sniffer name[%s] is error", constant::sniffer::ToString(kind));
      // One bad kind drops the sniffers built so far. The caller still gets a dispatcher, a
      // default one, and must look at the second value to learn of the error.
      return {std::shared_ptr<Dispatcher>(new Dispatcher()), s.error()};
    }
    list.emplace_back(*s, sc);
  }
  return {std::make_shared<Dispatcher>(cfg, std::move(list)), std::nullopt};
}

Dispatcher::Dispatcher(const Config& cfg, std::vector<std::pair<std::shared_ptr<BaseSniffer>, SnifferConfig>> sniffers)
    : enable_(cfg.enable),
      sniffers_(std::move(sniffers)),
      cfg_(cfg),
      skip_list_(std::make_shared<lru::LruCache<std::string, uint8_t>>(lru::WithSize(128), lru::WithAge(600))) {
  // sniffers_ already holds each sniffer with its own settings, so this second copy is not kept.
  cfg_.sniffers.clear();
}

// Builds a new cache with the same size and age, which loses the counts so far; call it before the
// first sniff.
void Dispatcher::SetClock(std::function<int64_t()> clock) {
  skip_list_ = std::make_shared<lru::LruCache<std::string, uint8_t>>(lru::WithSize(128), lru::WithAge(600),
                                                                     lru::WithClock(std::move(clock)));
}

// Unmapping makes an IPv4 address and its IPv6-mapped form share one entry. Without DstIP the key
// rests on an empty address and the port.
std::string Dispatcher::KeyOf(const Metadata& m) {
  net::IP ip = m.DstIP ? net::Unmap(*m.DstIP) : net::IP();
  return net::AddrPort(ip, m.DstPort).String();
}

uint8_t Dispatcher::FailureCount(const Metadata& m) {
  if (!skip_list_) return 0;
  return skip_list_->Get(KeyOf(m)).first;
}

bool Dispatcher::Forced(const Metadata& m) const { return AnyDomain(cfg_.force_domain, m.Host); }

// The order is the rule: a skipped destination or source wins over each reason to sniff below, a
// forced domain included. A connection that has a name needs the mapping or the force rule to be
// sniffed.
bool Dispatcher::ShouldOverride(const Metadata& m) const {
  if (AnyIP(cfg_.skip_dst_address, m.DstIP)) return false;
  if (AnyIP(cfg_.skip_src_address, m.SrcIP)) return false;
  if (m.Host.empty() && cfg_.parse_pure_ip) return true;
  if (m.DNSMode == constant::DNSMode::Mapping && cfg_.force_dns_mapping) return true;
  return Forced(m);
}

bool Dispatcher::DomainCanReplace(const std::string& host) const {
  if (host == "." || !IsDomainName(host)) return false;
  return !AnyDomain(cfg_.skip_domain, host);
}

void Dispatcher::ReplaceDomain(Metadata& m, const std::string& host, bool override_dest) const {
  m.SniffHost = host;
  if (override_dest) {
    // Logged before the change, as the line shows the old host and address.
    log::Debugln("[Sniffer] Sniff %s [%s]-->[%s] success, replace domain [%s]-->[%s]", constant::ToString(m.NetWork),
                 m.SourceDetail(), m.RemoteAddress(), m.Host, host);
    m.Host = host;
    // With the address gone, Host alone names the destination. Without override_dest both stay as
    // they were and just SniffHost tells the result.
    m.DstIP.reset();
  }
  m.DNSMode = constant::DNSMode::Normal;
}

void Dispatcher::CacheSniffFailed(const Metadata& m) {
  if (!skip_list_) return;
  // The count rises from 0 to 6 and stays there: 6 is enough for the test in TCPSniff, and the
  // uint8_t cannot wrap.
  skip_list_->Compute(KeyOf(m), [](uint8_t old, bool) {
    return std::pair<uint8_t, bool>(old <= kMaxFailures ? static_cast<uint8_t>(old + 1) : old, false);
  });
}

// Returns true once a usable name is recorded, even if override_dest is off and the destination
// stays the same. The setting comes from the first sniffer that fits the port, whichever sniffer
// then finds the name.
Task<bool> Dispatcher::TCPSniff(net::BufferedConn& conn, Metadata& m) {
  if (!ShouldOverride(m)) co_return false;
  const SnifferConfig* fit = nullptr;
  for (const auto& [s, sc] : sniffers_) {
    auto n = s->SupportNetwork();
    if ((n == NetWork::TCP || n == NetWork::ALLNet) && s->SupportPort(m.DstPort)) {
      fit = &sc;
      break;
    }
  }
  if (!fit) co_return false;
  const bool override_dest = fit->override_dest;
  const bool forced = Forced(m);
  const std::string key = KeyOf(m);
  // A forced domain is tried whatever its count says.
  if (!forced && skip_list_) {
    auto [count, ok] = skip_list_->Get(key);
    if (ok && count > kMaxFailures) {
      log::Debugln("[Sniffer] Skip sniffing[%s] due to multiple failures", key);
      co_return false;
    }
  }
  auto host = co_await SniffDomain(conn, m);
  if (!host) {
    if (!forced) CacheSniffFailed(m);
    std::string dst = !m.Host.empty() ? m.Host : (m.DstIP ? m.DstIP->to_string() : std::string("<nil>"));
    log::Debugln("[Sniffer] All sniffing sniff failed with from [%s:%d] to [%s:%d]", constant::IPString(m.SrcIP),
                 m.SrcPort, dst, m.DstPort);
    co_return false;
  }
  // A name that was read but may not be used, such as one in skip_domain, is not counted as a
  // failure.
  if (!DomainCanReplace(*host)) {
    log::Debugln("[Sniffer] Skip sni[%s]", *host);
    co_return false;
  }
  // Success forgets earlier failures, so a destination that fails now and then does not add up to
  // a skip.
  if (skip_list_) skip_list_->Delete(key);
  ReplaceDomain(m, *host, override_dest);
  co_return true;
}

// Tries the fitting sniffers in order and returns the first name found. It only peeks, so the
// bytes stay buffered for whoever reads the connection next. The deadline is set just around the
// waits and taken off again, or it would cut later reads of the relayed stream.
Task<Result<std::string>> Dispatcher::SniffDomain(net::BufferedConn& conn, Metadata& m) {
  const std::string dst_ip = constant::IPString(m.DstIP);
  for (const auto& [s, sc] : sniffers_) {
    if (s->SupportNetwork() != NetWork::TCP || !s->SupportPort(m.DstPort)) continue;
    (void)conn.SetReadDeadline(net::Clock::now() + kPeekWait);
    auto first = co_await conn.Peek(1);
    (void)conn.SetReadDeadline(net::kNoDeadline);
    if (first.bytes.empty()) {
      Error err = first.err ? *first.err : Error(ErrUnexpectedEOF);
      // A client that stays silent until the deadline lands here: the failure is counted and the
      // connection closed. A stream that simply ended is reported without either.
      if (IsSocketError(err)) {
        CacheSniffFailed(m);
        log::Errorln("[Sniffer] [%s] [%s] may not have any sent data, Consider adding skip", dst_ip, s->Protocol());
        (void)conn.Close();
      }
      co_return Fail(err);
    }
    // Asks for no more than has already arrived, so this peek need not wait.
    auto all = co_await conn.Peek(conn.Buffered());
    if (all.err) {
      log::Debugln("[Sniffer] [%s] [%s] the data length not enough, error: %v", dst_ip, s->Protocol(),
                   all.err->Message());
      continue;
    }
    size_t need = 0;
    auto host = s->Sniff(AsView(all.bytes), &need);
    // The sniffer knows the full length it wants, for instance 517 bytes for a TLS record of 512.
    // It gets one more wait; the second try passes nullptr, so there is no third.
    if (!host && need > 0) {
      (void)conn.SetReadDeadline(net::Clock::now() + kPeekWait);
      auto more = co_await conn.Peek(need);
      (void)conn.SetReadDeadline(net::kNoDeadline);
      if (more.err) {
        log::Debugln("[Sniffer] [%s] [%s] the data length not enough, error: %v", dst_ip, s->Protocol(),
                     more.err->Message());
        continue;
      }
      host = s->Sniff(AsView(more.bytes), nullptr);
    }
    // An address in place of a name tells nothing new, so the next sniffer has its turn.
    if (!host || net::ParseIP(*host)) continue;
    co_return *host;
  }
  co_return Fail(ErrAllSnifferFailed);
}

// Returns the sender the flow must use from now on: the given one, or a wrapper around it. The
// first packet's metadata is changed in place when a name is found at once.
constant::PacketSenderPtr Dispatcher::UDPSniff(const constant::PacketAdapterPtr& first,
                                               constant::PacketSenderPtr sender) {
  Metadata& m = *first->Metadata();
  if (!ShouldOverride(m)) return sender;
  for (const auto& [s, sc] : sniffers_) {
    auto n = s->SupportNetwork();
    if ((n != NetWork::UDP && n != NetWork::ALLNet) || !s->SupportPort(m.DstPort)) continue;
    const bool override_dest = sc.override_dest;
    // A flow may outlive the apply that replaced this dispatcher.
    auto self = shared_from_this();
    constant::sniffer::ReplaceDomain replace = [self, override_dest](Metadata& md, const std::string& host) {
      if (self->DomainCanReplace(host))
        self->ReplaceDomain(md, host, override_dest);
      else
        log::Debugln("[Sniffer] Skip sni[%s]", host);
    };
    // Such a sniffer may need several packets, so it takes over the sender and calls `replace`
    // later. The return must follow directly, as `sender` has been moved from.
    if (auto* multi = dynamic_cast<constant::sniffer::MultiPacketSniffer*>(s.get()))
      return multi->WrapperSender(std::move(sender), std::move(replace));
    auto host = s->SniffData(first->Data());
    if (!host) continue;
    replace(m, *host);
    return sender;
  }
  return sender;
}

}  // namespace nimbra::sniffer
