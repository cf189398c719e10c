// The stream-multiplexing wrapper: a proxy whose "smux" is enabled carries
// its TCP streams (and, unless only-tcp, its UDP flows) as streams of a few
// long-lived multiplexed sessions that the inner adapter opens to its server.
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "transport/mux/client.h"

namespace nimbra::outbound {

// Returned by SingMux::ListenPacketContext when the client succeeds without giving a connection.
inline const ErrorKind ErrPacketConnNil{"packetConn is nil"};

// Up and Down are rate strings that NewSingMux converts to bits per second.
struct BrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;
  static void Describe(structure::Fields<BrutalOption>& f);
};

// NewSingMux does not look at Enabled, so the caller decides whether to wrap at all. The three
// limits are narrowed to int there.
struct SingMuxOption {
  bool Enabled = false;
  std::string Protocol;
  int64_t MaxConnections = 0;
  int64_t MinStreams = 0;
  int64_t MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts;
  static void Describe(structure::Fields<SingMuxOption>& f);
};

// Outwardly the wrapper passes for the adapter it holds: name, type, address and dial options are
// forwarded, while dialling, closing and the proxy info are changed.
class SingMux final : public ProxyAdapter {
 public:
  SingMux(ProxyAdapterPtr inner, mux::ClientPtr client, bool only_tcp)
      : inner_(std::move(inner)), client_(std::move(client)), only_tcp_(only_tcp) {}

  std::string Addr() const override { return inner_->Addr(); }
  Result<> Close() override;
  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  bool IsL3Protocol(const constant::Metadata& m) const override { return inner_->IsL3Protocol(m); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  const std::string& Name() const override { return inner_->Name(); }
  constant::ProxyInfo ProxyInfo() const override;
  // With multiplexing, UDP rides the sessions, so the answer is true even if the inner adapter has
  // no UDP of its own. With only-tcp the inner adapter handles UDP and its own answer counts; the
  // same goes for SupportUOT.
  bool SupportUDP() const override { return only_tcp_ ? inner_->SupportUDP() : true; }
  bool SupportUOT() const override { return only_tcp_ ? inner_->SupportUOT() : true; }
  constant::AdapterType Type() const override { return inner_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return inner_->Unwrap(m, touch); }
  DialOpts DialOptions() const override { return inner_->DialOptions(); }
  Task<Result<>> ResolveUDP(task::Context ctx, constant::Metadata& m) override {
    return inner_->ResolveUDP(std::move(ctx), m);
  }

  const mux::ClientPtr& Client() const { return client_; }

 private:
  // Shared with the dialer inside client_'s dial callback, so the inner adapter lives at least as
  // long as that callback.
  ProxyAdapterPtr inner_;
  mux::ClientPtr client_;
  bool only_tcp_;
};

Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& o, ProxyAdapterPtr inner);

}  // namespace nimbra::outbound
