// Bases for layers over the routing core's connections: every operation goes
// to the wrapped connection unless the layer overrides it. The wrapped
// connection is the layer's Upstream; layer-specific answers (replaceable
// flags, cached bytes, counters, handshake hooks, native handles) are not
// forwarded, since they describe one layer each.
#pragma once

#include <memory>
#include <utility>

#include "constant/adapters.h"

namespace nimbra::constant {

// A layer overrides just the operations it changes and inherits the rest. The forwarders
// dereference conn_ without a check, so it must be non-null from construction onwards.
class ConnWrapper : public Conn {
 public:
  explicit ConnWrapper(ConnPtr conn) : conn_(std::move(conn)) {}

  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  // Returns the wrapped connection's own task instead of awaiting it, so forwarding adds no
  // coroutine frame at this level.
  Task<Result<size_t>> Read(net::MutableBytes buf) override { return conn_->Read(buf); }
  Task<Result<size_t>> Write(net::ConstBytes buf) override { return conn_->Write(buf); }
  Result<> Close() override { return conn_->Close(); }
  Result<> CloseWrite() override { return conn_->CloseWrite(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  // A borrowed pointer: conn_ keeps the ownership, so a caller must not delete it or use it after
  // the connection is gone.
  net::Conn* Upstream() const override { return conn_.get(); }
  bool NeedHandshake() const override { return conn_->NeedHandshake(); }

  // The chain lives in the wrapped connection, not here. With two plain layers stacked, an adapter
  // appended through the outer one lands in the innermost connection and shows in Chains at each
  // level.
  void AppendToChains(const ProxyAdapter& a) override { conn_->AppendToChains(a); }
  const Chain& Chains() const override { return conn_->Chains(); }
  const Chain& ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

  // Unlike Upstream, this keeps the routing core's type, so Chains and RemoteDestination stay
  // reachable. It refers to the member itself; copy the pointer to hold the connection longer than
  // this layer.
  const ConnPtr& Wrapped() const { return conn_; }

 protected:
  ConnPtr conn_;
};

// The datagram counterpart of ConnWrapper, with the same precondition that conn_ is non-null.
class PacketConnWrapper : public PacketConn {
 public:
  explicit PacketConnWrapper(PacketConnPtr conn) : conn_(std::move(conn)) {}

  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override { return conn_->ReadFrom(buf); }
  // The destination is passed on by reference, so the caller should keep it alive until the
  // returned task completes.
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override {
    return conn_->WriteTo(buf, to);
  }
  Task<Result<net::LentPacket>> WaitReadFrom() override { return conn_->WaitReadFrom(); }
  Result<> Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  net::PacketConn* Upstream() const override { return conn_.get(); }

  void AppendToChains(const ProxyAdapter& a) override { conn_->AppendToChains(a); }
  const Chain& Chains() const override { return conn_->Chains(); }
  const Chain& ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
  // The context is moved along because this call owns its copy, whereas m remains the caller's
  // record and has to outlive the returned task.
  Task<Result<>> ResolveUDP(task::Context ctx, Metadata& m) override { return conn_->ResolveUDP(std::move(ctx), m); }

  const PacketConnPtr& Wrapped() const { return conn_; }

 protected:
  PacketConnPtr conn_;
};

}  // namespace nimbra::constant
