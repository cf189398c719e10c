// Proxy: the form in which every outbound is handed out, with liveness, the
// delay histories (overall and per test URL) and the URL delay test.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "constant/adapters.h"

namespace nimbra::adapter {

// Applies to each history separately: the overall one and that of every test URL.
inline constexpr size_t kDefaultHistoriesNum = 10;

// Process-wide settings of the delay test.
void SetUnifiedDelay(bool on);
bool UnifiedDelay();
using DelayResultHookFn = std::function<void(const std::string& url, const std::string& name, uint16_t delay)>;
// Installed once at start-up, before any test runs.
void SetDelayResultHook(DelayResultHookFn hook);

// Shared between threads: the adapter pointer is set once in the constructor, and the mutable
// state is atomic or behind a mutex.
class Proxy final : public constant::Proxy {
 public:
  explicit Proxy(constant::ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

  // --- ProxyAdapter, answered by the adapter ------------------------------
  std::string Addr() const override { return adapter_->Addr(); }
  Result<> Close() override { return adapter_->Close(); }
  // Returns the adapter's own task without wrapping it in another coroutine. m is passed on by
  // reference, so it must stay alive until the task ends.
  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override {
    return adapter_->DialContext(std::move(ctx), m);
  }
  bool IsL3Protocol(const constant::Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override {
    return adapter_->ListenPacketContext(std::move(ctx), m);
  }
  Result<std::string> MarshalJSON() const override;
  const std::string& Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return adapter_->Unwrap(m, touch); }

  // --- Proxy --------------------------------------------------------------
  constant::ProxyAdapterPtr Adapter() const override { return adapter_; }
  // Falls back to the overall flag for an untested URL, whereas LastDelayForTestUrl then answers
  // kMaxDelay.
  bool AliveForTestUrl(std::string_view url) const override;
  std::vector<constant::DelayHistory> DelayHistory() const override;
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  uint16_t LastDelayForTestUrl(std::string_view url) const override;
  // expected is read after the network exchange, so the caller must keep it alive until the task
  // completes.
  Task<Result<uint16_t>> URLTest(task::Context ctx, std::string url,
                                 const utils::IntRanges<uint16_t>& expected) override;

  // True until a test fails to get a response; an unexpected status leaves it true.
  bool Alive() const { return alive_.load(); }

 private:
  // Each method takes mu for its whole run and hands out copies, so no reference into items leaves
  // the lock.
  struct History {
    mutable std::mutex mu;
    std::deque<constant::DelayHistory> items;
    void Put(constant::DelayHistory h);
    std::vector<constant::DelayHistory> Copy() const;
    std::optional<constant::DelayHistory> Last() const;
  };
  // What is known of one test URL. StateFor creates it just before Record fills it in, so the
  // initial true is seen only briefly.
  struct State {
    std::atomic<bool> alive{true};
    History history;
  };
  std::shared_ptr<State> StateFor(const std::string& url);
  std::shared_ptr<State> FindState(std::string_view url) const;
  void Record(const std::string& url, uint16_t t, bool ok, bool satisfied);

  constant::ProxyAdapterPtr adapter_;
  std::atomic<bool> alive_{true};
  History history_;
  // Guards the map itself, not the states it points to, which have their own protection.
  mutable std::mutex extra_mu_;
  // std::less<> lets FindState look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<State>, std::less<>> extra_;
};

using ProxyPtr = std::shared_ptr<Proxy>;

ProxyPtr NewProxy(constant::ProxyAdapterPtr adapter);

// The record of a test URL's host and port.
Result<constant::Metadata> UrlToMetadata(std::string_view url);

}  // namespace nimbra::adapter
