// A kernel or protocol connection turned into a routing-core connection with
// chains of its own (an outbound's connection before groups append to it).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "constant/adapters.h"

namespace nimbra::constant {

// Forwards I/O, deadlines and address queries to conn_, and keeps the destination text and the
// chain record itself. The calls go through conn_ without a null test, so it must be set.
class PlainConn final : public Conn {
 public:
  PlainConn(net::ConnPtr conn, std::string remote_destination)
      : conn_(std::move(conn)), remote_(std::move(remote_destination)) {}

  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  Task<Result<size_t>> Read(net::MutableBytes buf) override { return conn_->Read(buf); }
  Task<Result<size_t>> Write(net::ConstBytes buf) override { return conn_->Write(buf); }
  Result<> Close() override { return conn_->Close(); }
  Result<> CloseWrite() override { return conn_->CloseWrite(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  // The pointer is borrowed: conn_ keeps its ownership, so callers must neither free it nor count
  // on it after this object is gone.
  net::Conn* Upstream() const override { return conn_.get(); }
  // Read and Write hand buffers straight through and hold nothing back, so bypassing this layer
  // for either direction loses no bytes.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  bool NeedHandshake() const override { return conn_->NeedHandshake(); }

  void AppendToChains(const ProxyAdapter& a) override { chains_.Append(a); }
  const Chain& Chains() const override { return chains_.chain; }
  const Chain& ProviderChains() const override { return chains_.providers; }
  std::string RemoteDestination() const override { return remote_; }

  // Direct access for the owner that builds the chain by name.
  ChainRecord& Record() { return chains_; }

 private:
  net::ConnPtr conn_;
  std::string remote_;
  ChainRecord chains_;
};

// Fills the record directly because the chain arrives ready-made, with no ProxyAdapter to pass to
// AppendToChains.
inline std::shared_ptr<PlainConn> NewPlainConn(net::ConnPtr conn, std::string remote_destination,
                                               Chain chain = {}) {
  auto c = std::make_shared<PlainConn>(std::move(conn), std::move(remote_destination));
  c->Record().chain = std::move(chain);
  // Gives each chain entry a blank provider entry at the same index. The size is read from the
  // record because the parameter has already been moved from.
  c->Record().providers.resize(c->Record().chain.size());
  return c;
}

}  // namespace nimbra::constant
