/*
 * Checks a mieru option record, turns it and the entry's ports into a server configuration, and
 * wraps both in a named inbound. NewMieru does all the checking, ending with a trial store in a
 * temporary server, so a bad entry is refused at construction and not at Listen. Listen later
 * starts one listener from the stored configuration on the entry's addresses.
 */
#include "listener/inbound/mieru.h"

#include "listener/mieru/mieru.h"
#include "log/log.h"

namespace nimbra::inbound {

void MieruOption::Describe(structure::Fields<MieruOption>& f) {
  using T = MieruOption;
  f.Embed("BaseOption", &T::base);
  f("Transport", &T::Transport, R"(inbound:"transport")");
  f("Users", &T::Users, R"(inbound:"users")");
  f("TrafficPattern", &T::TrafficPattern, R"(inbound:"traffic-pattern,omitempty")");
  f("UserHintIsMandatory", &T::UserHintIsMandatory, R"(inbound:"user-hint-is-mandatory,omitempty")");
}

// The transport is compared exactly, so "tcp" is refused. At least one user is needed, and neither
// names nor passwords may be empty. An empty traffic pattern counts as not set and skips the last
// check.
Result<> ValidateMieruOption(const MieruOption& o) {
  if (o.Transport != "TCP" && o.Transport != "UDP") return Fail(Error::New("transport must be TCP or UDP"));
  if (o.Users.empty()) return Fail(Error::New("users is empty"));
  for (const auto& [name, pw] : o.Users) {
    if (name.empty()) return Fail(Error::New("username is empty"));
    if (pw.empty()) return Fail(Error::New("password is empty"));
  }
  if (!o.TrafficPattern.empty()) {
    // The debug format quotes and escapes the pattern, so control characters in it cannot garble
    // the error text.
    const std::string q = fmt::format("{:?}", o.TrafficPattern);
    auto p = mieru::DecodeTrafficPattern(o.TrafficPattern);
    if (!p) return Fail(p.error().WithText(fmt::format("failed to decode traffic pattern {}: {}", q, p.error().Message())));
    auto v = mieru::ValidateTrafficPattern(*p);
    if (!v) return Fail(v.error().WithText(fmt::format("invalid traffic pattern {}: {}", q, v.error().Message())));
  }
  return Ok();
}

Result<mieru::ServerConfig> BuildMieruServerConfig(const MieruOption& o, const utils::IntRanges<uint16_t>& ports) {
  if (auto v = ValidateMieruOption(o); !v) return Fail(v.error().Wrap("failed to validate mieru option"));
  // Ports come from the base options rather than the mieru record, so ValidateMieruOption cannot
  // check them.
  if (ports.Empty()) return Fail(Error::New("port is not set"));
  mieru::ServerConfig c;
  c.transport = o.Transport == "UDP" ? mieru::TransportProtocol::kUDP : mieru::TransportProtocol::kTCP;
  for (const auto& r : ports.Items()) {
    mieru::PortBinding b;
    b.protocol = c.transport;
    // A range of one becomes a plain port and any other becomes text: 8080 to 8080 sets port to
    // 8080, while 8000 to 8010 sets port_range to "8000-8010". Each binding has only one of the
    // two filled in.
    if (r.Start() == r.End()) b.port = r.Start();
    else b.port_range = fmt::format("{}-{}", r.Start(), r.End());
    c.ports.push_back(std::move(b));
  }
  for (const auto& [name, pw] : o.Users) c.users.push_back({name, pw});
  // Dereferenced without a check because ValidateMieruOption has already decoded the same string;
  // this line depends on that call staying above it.
  if (!o.TrafficPattern.empty()) c.traffic_pattern = *mieru::DecodeTrafficPattern(o.TrafficPattern);
  c.user_hint_mandatory = o.UserHintIsMandatory;
  return c;
}

namespace {

class Mieru final : public MultiAddrInbound<MieruOption> {
 public:
  Mieru(Base base, MieruOption o, mieru::ServerConfig cfg)
      : MultiAddrInbound(std::move(base), std::move(o)), cfg_(std::move(cfg)) {}

  // The configured address, whatever is bound.
  std::string Address() const override { return base_.RawAddress(); }

  Result<> Listen(constant::Tunnel& tunnel) override {
    std::lock_guard lk(mu_);
    // While a listener is held, a repeated Listen succeeds without starting another.
    if (l_) return Ok();
    mieruserver::ServerSettings c;
    // Each port is bound on the listen address asked for, not on every
    // interface.
    c.Listen = base_.Addresses();
    // Copied, not moved, so cfg_ is still complete for a later Listen.
    c.Server = cfg_;
    auto l = mieruserver::Listener::Start(std::move(c), tunnel, base_.GetAdditions());
    if (!l) return Fail(l.error().Wrap("failed to start mieru server"));
    l_ = *l;
    log::Infoln("Mieru[%s] proxy listening at: %s", Name(), base_.RawAddress());
    return Ok();
  }

  Result<> Close() override {
    std::lock_guard lk(mu_);
    return MultiAddrInbound::Close();
  }

 private:
  mieru::ServerConfig cfg_;
  // Held across the whole of Listen and Close, so they cannot overlap. It is not recursive:
  // nothing run under it may call either of them on this object. Address reads only base_ and
  // takes no lock.
  std::mutex mu_;
};

}  // namespace

Result<std::shared_ptr<constant::InboundListener>> NewMieru(MieruOption option) {
  NIMBRA_TRY(auto base, Base::New(option.base));
  auto cfg = BuildMieruServerConfig(option, base.Ports());
  if (!cfg) return Fail(cfg.error().Wrap("failed to build mieru server config"));
  // The probe is only used to see whether a server accepts the configuration; it is dropped on
  // return.
  auto probe = mieru::Server::New();
  if (auto r = probe->Store(*cfg); !r) return Fail(r.error().Wrap("failed to store mieru server config"));
  return std::shared_ptr<constant::InboundListener>(
      std::make_shared<Mieru>(std::move(base), std::move(option), std::move(*cfg)));
}

}  // namespace nimbra::inbound
