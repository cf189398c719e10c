/*
 * Turns the option records of the HTTP, SOCKS, mixed, redir, tproxy and tunnel inbounds into
 * objects that open their listeners later. Make checks the base options and builds an object with
 * empty server lists; Listen then walks the configured addresses and stores every listener it
 * starts as an address and a close callback. Address and Close work from those lists alone, so
 * they need not know the listener types. When Listen fails part way, the listeners already started
 * stay in the lists until Close is called.
 */
#include "listener/inbound/inbounds.h"

#include "listener/http/http.h"
#include "listener/mixed/mixed.h"
#include "listener/redir/redir.h"
#include "listener/socks/socks.h"
#include "listener/tproxy/tproxy.h"
#include "listener/tunnel/tunnel.h"
#include "log/log.h"

namespace nimbra::inbound {

void HTTPOption::Describe(structure::Fields<HTTPOption>& f) {
  f.Embed("BaseOption", &HTTPOption::base);
  f("Users", &HTTPOption::Users, R"(inbound:"users,omitempty")");
  // The macro expands to five calls on f, so the parameter must keep that name, and the option
  // type must have the members that NIMBRA_TLS_SERVER_MEMBERS declares. Its last call has no
  // semicolon; the one here ends it.
  NIMBRA_TLS_SERVER_FIELDS(HTTPOption);
  f("RealityConfig", &HTTPOption::RealityConfig, R"(inbound:"reality-config,omitempty")");
}
void SocksOption::Describe(structure::Fields<SocksOption>& f) {
  f.Embed("BaseOption", &SocksOption::base);
  f("Users", &SocksOption::Users, R"(inbound:"users,omitempty")");
  f("UDP", &SocksOption::UDP, R"(inbound:"udp,omitempty")");
  NIMBRA_TLS_SERVER_FIELDS(SocksOption);
  f("RealityConfig", &SocksOption::RealityConfig, R"(inbound:"reality-config,omitempty")");
}
void MixedOption::Describe(structure::Fields<MixedOption>& f) {
  f.Embed("BaseOption", &MixedOption::base);
  f("Users", &MixedOption::Users, R"(inbound:"users,omitempty")");
  f("UDP", &MixedOption::UDP, R"(inbound:"udp,omitempty")");
  NIMBRA_TLS_SERVER_FIELDS(MixedOption);
  f("RealityConfig", &MixedOption::RealityConfig, R"(inbound:"reality-config,omitempty")");
}
void RedirOption::Describe(structure::Fields<RedirOption>& f) { f.Embed("BaseOption", &RedirOption::base); }
void TProxyOption::Describe(structure::Fields<TProxyOption>& f) {
  f.Embed("BaseOption", &TProxyOption::base);
  f("UDP", &TProxyOption::UDP, R"(inbound:"udp,omitempty")");
}
void TunnelOption::Describe(structure::Fields<TunnelOption>& f) {
  f.Embed("BaseOption", &TunnelOption::base);
  f("Network", &TunnelOption::Network, R"(inbound:"network")");
  f("Target", &TunnelOption::Target, R"(inbound:"target")");
}

namespace {

// A started server of any kind, as a named inbound keeps it.
struct Server {
  // Taken once, when the server is stored, so log lines and close errors can name it without
  // asking the listener again.
  std::string address;
  // Owns a copy of the listener pointer, so the listener lives at least as long as this entry.
  std::function<Result<>()> close;
};
// P has to be a copyable pointer type such as std::shared_ptr, because std::function demands a
// copyable callable and the lambda holds p by value.
template <class P>
Server Keep(const P& p) {
  return {p->Address(), [p] { return p->Close(); }};
}

// What the types share: base, option, name, config and raw address.
template <class Opt>
class Named : public constant::InboundListener {
 public:
  Named(Base base, Opt option)
      : base_(std::move(base)), config_(std::make_shared<OptionConfig<Opt>>(std::move(option))) {}
  ~Named() override = default;

  const std::string& Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  constant::InboundConfigPtr Config() const override { return config_; }
  std::string Address() const override {
    std::string out;
    for (const auto& s : tcp_) out += (out.empty() ? "" : ",") + s.address;
    return out;
  }
  Result<> Close() override {
    // Errors are collected rather than returned at once, so one listener that fails to close does
    // not keep the rest open.
    std::vector<Error> errs;
    CloseAll(tcp_, "tcp", errs);
    CloseAll(udp_, "udp", errs);
    return JoinCloseErrors(std::move(errs));
  }

 protected:
  const Opt& option() const { return config_->Option(); }
  static void CloseAll(std::vector<Server>& list, std::string_view what, std::vector<Error>& errs) {
    for (auto& s : list) {
      if (auto r = s.close(); !r) errs.push_back(r.error().Wrap(fmt::format("close {} listener {} err", what, s.address)));
    }
    // Entries go even if their close failed, which drops the held pointers and leaves a second
    // Close with nothing to do.
    list.clear();
  }
  Base base_;
  std::shared_ptr<OptionConfig<Opt>> config_;
  std::vector<Server> tcp_, udp_;
};

using Start = Result<socks::ListenerPtr> (*)(const socks::AuthServer&, constant::Tunnel&, Additions);

// HTTP, SOCKS and mixed: one proxy listener per address, and for SOCKS and
// mixed a SOCKS UDP listener beside it when "udp" is on.
template <class Opt>
class ProxyPort final : public Named<Opt> {
 public:
  // The UDP switch is a separate argument because HTTPOption has no UDP member, so this shared
  // template could not read it from the option. The word becomes part of a printf-style format in
  // Listen and must not contain a percent sign.
  ProxyPort(Base base, Opt option, Start start, bool udp, std::string word)
      : Named<Opt>(std::move(base), std::move(option)), start_(start), udp_on_(udp), word_(std::move(word)) {}

  Result<> Listen(constant::Tunnel& tunnel) override {
    // The base class depends on Opt, so its members are only found through this->.
    const auto& o = this->option();
    for (const auto& addr : this->base_.Addresses()) {
      // A fresh record is filled for each address: the keys are the same every time and only
      // Listen differs.
      socks::AuthServer server;
      server.Listen = addr;
      server.AuthStore = GetAuthStore(o.Users);
      CopyTLSServerKeys(server, o);
      server.Reality = reality::FromRecord(o.RealityConfig);
      NIMBRA_TRY(auto l, start_(server, tunnel, this->base_.GetAdditions()));
      // Stored before the UDP listener is tried, so if that one fails Close can still reach this
      // TCP listener.
      this->tcp_.push_back(Keep(l));
      if (udp_on_) {
        NIMBRA_TRY(auto u, socks::NewUDP(addr, tunnel, this->base_.GetAdditions()));
        this->udp_.push_back(Keep(u));
      }
    }
    log::Infoln(word_ + "[%s] proxy listening at: %s", this->Name(), this->Address());
    return Ok();
  }

 private:
  Start start_;
  bool udp_on_;
  std::string word_;
};

class Redir final : public Named<RedirOption> {
 public:
  using Named::Named;
  Result<> Listen(constant::Tunnel& tunnel) override {
    for (const auto& addr : base_.Addresses()) {
      NIMBRA_TRY(auto l, redir::Listener::New(addr, tunnel, base_.GetAdditions()));
      tcp_.push_back(Keep(l));
    }
    log::Infoln("Redir[%s] proxy listening at: %s", Name(), Address());
    return Ok();
  }
  // Overridden so that errors read "close redir listener ..." instead of "close tcp listener ...".
  // Leaving out udp_ loses nothing, since this class never adds to it.
  Result<> Close() override {
    std::vector<Error> errs;
    CloseAll(tcp_, "redir", errs);
    return JoinCloseErrors(std::move(errs));
  }
};

class TProxy final : public Named<TProxyOption> {
 public:
  using Named::Named;
  Result<> Listen(constant::Tunnel& tunnel) override {
    for (const auto& addr : base_.Addresses()) {
      NIMBRA_TRY(auto l, tproxy::Listener::New(addr, tunnel, base_.GetAdditions()));
      tcp_.push_back(Keep(l));
      // The UDP listener uses the same address as the TCP one and is kept in udp_, so it is closed
      // with the rest but does not appear in Address.
      if (option().UDP) {
        NIMBRA_TRY(auto u, tproxy::NewUDP(addr, tunnel, base_.GetAdditions()));
        udp_.push_back(Keep(u));
      }
    }
    log::Infoln("TProxy[%s] proxy listening at: %s", Name(), Address());
    return Ok();
  }
};

class Tunnel final : public Named<TunnelOption> {
 public:
  using Named::Named;
  Result<> Listen(constant::Tunnel& tunnel) override {
    const auto& o = option();
    for (const auto& addr : base_.Addresses()) {
      // Every address is combined with every network, so two addresses with tcp and udp give four
      // listeners. An empty network list opens nothing, and Listen still succeeds.
      for (const auto& network : o.Network) {
        if (network == "tcp") {
          NIMBRA_TRY(auto l, fixedtunnel::Listener::New(addr, o.Target, o.base.SpecialProxy, tunnel,
                                                        base_.GetAdditions()));
          tcp_.push_back(Keep(l));
        } else if (network == "udp") {
          NIMBRA_TRY(auto u, fixedtunnel::PacketConn::NewUDP(addr, o.Target, o.base.SpecialProxy, tunnel,
                                                            base_.GetAdditions()));
          udp_.push_back(Keep(u));
        } else {
          // Matching is exact and in lower case, so "TCP" ends up here. The word is skipped with a
          // warning, once per address, and the other networks still start.
          log::Warnln("unknown network type: %s, passed", network);
        }
      }
    }
    log::Infoln("Tunnel[%s](%s)proxy listening at: %s", Name(), o.Target, Address());
    return Ok();
  }
  std::string Address() const override {
    std::string out;
    // Appended piece by piece: a sum of temporaries is what g++ 12 at -O3
    // reads as an unbounded copy.
    auto add = [&out](std::string_view scheme, const std::string& address) {
      if (!out.empty()) out += ',';
      out.append(scheme).append(address);
    };
    for (const auto& s : tcp_) add("tcp://", s.address);
    for (const auto& s : udp_) add("udp://", s.address);
    return out;
  }
};

template <class T, class Opt, class... Args>
Result<std::shared_ptr<constant::InboundListener>> Make(Opt option, Args&&... args) {
  // The base is built while option is still intact; the next line moves option away. A bad base
  // returns its error before any inbound exists.
  NIMBRA_TRY(auto base, Base::New(option.base));
  return std::make_shared<T>(std::move(base), std::move(option), std::forward<Args>(args)...);
}

}  // namespace

Result<std::shared_ptr<constant::InboundListener>> NewHTTP(HTTPOption option) {
  // UDP is fixed to false, as an HTTP entry has no such key.
  return Make<ProxyPort<HTTPOption>>(std::move(option), &http::NewWithConfig, false, "HTTP");
}
Result<std::shared_ptr<constant::InboundListener>> NewSocks(SocksOption option) {
  // Copied out first, so the value does not depend on when the call below moves option.
  bool udp = option.UDP;
  return Make<ProxyPort<SocksOption>>(std::move(option), &socks::NewWithConfig, udp, "SOCKS");
}
Result<std::shared_ptr<constant::InboundListener>> NewMixed(MixedOption option) {
  bool udp = option.UDP;
  return Make<ProxyPort<MixedOption>>(std::move(option), &mixed::NewWithConfig, udp, "Mixed(http+socks)");
}
Result<std::shared_ptr<constant::InboundListener>> NewRedir(RedirOption option) {
  return Make<Redir>(std::move(option));
}
Result<std::shared_ptr<constant::InboundListener>> NewTProxy(TProxyOption option) {
  // No UDP argument is needed here: TProxy reads the switch from its own option in Listen.
  return Make<TProxy>(std::move(option));
}
Result<std::shared_ptr<constant::InboundListener>> NewTunnel(TunnelOption option) {
  return Make<Tunnel>(std::move(option));
}

}  // namespace nimbra::inbound
