// Trackers: layers over outbound connections that count the bytes passing
// through them into their own record and into the manager. The relay may skip
// a tracker (it is replaceable both ways): it then counts through the
// tracker's ReadCounter/WriteCounter, so no byte goes uncounted.
#pragma once

#include <memory>

#include "constant/rule.h"
#include "constant/wrapper.h"
#include "tunnel/statistic/manager.h"

namespace nimbra::statistic {

// Accounting of one tracker: its record always, the manager when pushing.
class TrafficCount {
 public:
  TrafficCount(Manager* manager, TrackerInfoPtr info, const constant::Connection& conn, bool push)
      : manager_(manager), info_(std::move(info)), conn_(conn), push_(push), down_(this), up_(this) {}
  void Download(int64_t n);
  void Upload(int64_t n);
  net::ByteCounter* DownloadCounter() const { return &down_; }
  net::ByteCounter* UploadCounter() const { return &up_; }

 private:
  template <bool Upload>
  struct Counter final : net::ByteCounter {
    explicit Counter(TrafficCount* t) : t(t) {}
    void Count(size_t n) override {
      if constexpr (Upload) t->Upload(static_cast<int64_t>(n));
      else t->Download(static_cast<int64_t>(n));
    }
    TrafficCount* t;
  };
  Manager* manager_;
  TrackerInfoPtr info_;
  const constant::Connection& conn_;
  bool push_;
  mutable Counter<false> down_;
  mutable Counter<true> up_;
};

// The parts both tracker kinds share, over a wrapper of their connection kind.
template <class Wrapper>
class TrackerLayer : public Wrapper, public Tracker {
 public:
  template <class C>
  TrackerLayer(C conn, Manager& m, TrackerInfoPtr info, bool push)
      : Wrapper(std::move(conn)),
        manager_(m),
        info_(std::move(info)),
        id_(info_->UUID.String()),
        count_(&m, info_, *this->Wrapped(), push) {}

  Result<> Close() override {
    manager_.Leave(*this);
    return this->Wrapped()->Close();
  }
  void AppendToChains(const constant::ProxyAdapter& a) override { Wrapper::AppendToChains(a); }
  const constant::Chain& Chains() const override { return Wrapper::Chains(); }
  const constant::Chain& ProviderChains() const override { return Wrapper::ProviderChains(); }
  std::string RemoteDestination() const override { return Wrapper::RemoteDestination(); }
  const std::string& ID() const override { return id_; }
  const TrackerInfoPtr& Info() const override { return info_; }

 protected:
  Manager& manager_;
  TrackerInfoPtr info_;
  std::string id_;
  TrafficCount count_;
};

class TCPTracker final : public TrackerLayer<constant::ConnWrapper> {
 public:
  using TrackerLayer::TrackerLayer;

  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  net::ByteCounter* ReadCounter() const override { return count_.DownloadCounter(); }
  net::ByteCounter* WriteCounter() const override { return count_.UploadCounter(); }
};

class UDPTracker final : public TrackerLayer<constant::PacketConnWrapper> {
 public:
  using TrackerLayer::TrackerLayer;

  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override;
  Task<Result<net::LentPacket>> WaitReadFrom() override;
};

// Wrap an outbound connection; the tracker joins the manager before it is
// returned. `rule` may be null. Initial totals are bytes already moved (the
// early bytes the tunnel sent); with push false the connection is listed but
// not added to the manager's counters.
std::shared_ptr<TCPTracker> NewTCPTracker(constant::ConnPtr conn, Manager& m, constant::MetadataPtr metadata,
                                          const constant::Rule* rule, int64_t upload_total,
                                          int64_t download_total, bool push_to_manager);
std::shared_ptr<UDPTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager& m,
                                          constant::MetadataPtr metadata, const constant::Rule* rule,
                                          int64_t upload_total, int64_t download_total, bool push_to_manager);

}  // namespace nimbra::statistic
