// The base of connection wrappers: every operation goes to the wrapped
// connection, which is the layer's Upstream. A wrapper overrides what it
// changes and states its own layer flags (none are set here, so a wrapper is
// never skipped unless it says so).
#pragma once

#include <utility>

#include "common/net/conn.h"

namespace nimbra::net {

class WrapperConn : public Conn {
 public:
  explicit WrapperConn(ConnPtr c) : conn_(std::move(c)) {}

  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  Task<Result<size_t>> Read(MutableBytes buf) override { return conn_->Read(buf); }
  Task<Result<size_t>> Write(ConstBytes buf) override { return conn_->Write(buf); }
  Result<> Close() override { return conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  Conn* Upstream() const override { return conn_.get(); }

  const ConnPtr& Wrapped() const { return conn_; }

 protected:
  ConnPtr conn_;
};

// The same for packet connections: everything goes to the wrapped one.
class WrapperPacketConn : public PacketConn {
 public:
  explicit WrapperPacketConn(PacketConnPtr pc) : pc_(std::move(pc)) {}

  Executor GetExecutor() const override { return pc_->GetExecutor(); }
  Task<Result<ReadFromResult>> ReadFrom(MutableBytes buf) override { return pc_->ReadFrom(buf); }
  Task<Result<size_t>> WriteTo(ConstBytes buf, const AddrPort& to) override { return pc_->WriteTo(buf, to); }
  Result<> Close() override { return pc_->Close(); }
  Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<> SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }
  PacketConn* Upstream() const override { return pc_.get(); }

 protected:
  PacketConnPtr pc_;
};

}  // namespace nimbra::net
