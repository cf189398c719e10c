// The snell proxy type: Snell versions 1 to 4 over TCP, optionally under a
// simple-obfs disguise; version 2 (and version 4 with "reuse") keeps
// finished streams in a pool for later requests; from version 3 on, UDP
// travels on a Snell stream of its own.
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "adapter/outbound/shadowsocks.h"
#include "transport/snell/snell.h"

namespace nimbra::outbound {

struct SnellOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Psk;
  bool UDP = false;
  int Version = 0;
  bool Reuse = false;
  structure::Node ObfsOpts;
  static void Describe(structure::Fields<SnellOption>& f);
};

class Snell final : public Base {
 public:
  Snell(const BaseSettings& s, SnellOption o, SimpleObfsOption obfs, int version, bool reuse);

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<net::ConnPtr>> StreamConnContext(task::Context ctx, net::ConnPtr c, const constant::Metadata& m);
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;

 private:
  snell::SnellPtr StreamConn(net::ConnPtr c) const;
  Task<Result<>> WriteHeader(task::Context ctx, snell::Snell& s, const constant::Metadata& m) const;

  SnellOption option_;
  std::vector<std::byte> psk_;
  SimpleObfsOption obfs_;
  int version_;
  bool reuse_;
  snell::PoolPtr pool_;
};

Result<std::shared_ptr<Snell>> NewSnell(SnellOption o);

}  // namespace nimbra::outbound
