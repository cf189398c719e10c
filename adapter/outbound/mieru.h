// The mieru proxy type: sessions multiplexed over TCP or UDP underlays to a
// mieru server (a port or a port range), UDP carried as an association
// inside one session. The client starts on the first dial and stops on
// Close; a dial after Close starts it again.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "adapter/outbound/base.h"
#include "transport/mieru/mieru.h"

namespace nimbra::outbound {

struct MieruOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PortRange;
  std::string Transport;
  bool UDP = false;
  std::string UserName;
  std::string Password;
  std::string Multiplexing;
  std::string HandshakeMode;
  std::string TrafficPattern;
  static void Describe(structure::Fields<MieruOption>& f);
};

// The checks of the option record, in order; the first failure's text.
Result<> ValidateMieruOption(const MieruOption& o);
// The client configuration the option gives (validation first).
Result<mieru::ClientConfig> BuildMieruClientConfig(const MieruOption& o);

class Mieru final : public Base {
 public:
  Mieru(const BaseSettings& s, MieruOption o);

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  Result<> Close() override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;

  mieru::Client& Client() { return client_; }

 private:
  friend Result<std::shared_ptr<Mieru>> NewMieru(MieruOption o);
  Result<> EnsureClientIsRunning();
  Task<Result<net::ConnPtr>> Stream(task::Context ctx, socks5::Addr target, bool udp);

  MieruOption option_;
  mieru::Client client_;
  std::mutex mu_;
};

Result<std::shared_ptr<Mieru>> NewMieru(MieruOption o);

}  // namespace nimbra::outbound
