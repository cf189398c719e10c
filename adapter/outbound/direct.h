// Adapters that need no server: DIRECT/COMPATIBLE and "direct" proxies dial
// the destination themselves; REJECT and its forms hand back connections
// that end (or hold, for REJECT-DROP) and packet connections that swallow.
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "component/loopback/detector.h"

namespace nimbra::outbound {

struct DirectOption {
  BasicOption Basic;
  std::string Name;
  static void Describe(structure::Fields<DirectOption>& f) {
    f.Embed("BasicOption", &DirectOption::Basic);
    f("Name", &DirectOption::Name, R"(proxy:"name")");
  }
};

struct RejectOption {
  BasicOption Basic;
  std::string Name;
  static void Describe(structure::Fields<RejectOption>& f) {
    f.Embed("BasicOption", &RejectOption::Basic);
    f("Name", &RejectOption::Name, R"(proxy:"name")");
  }
};

class Direct final : public Base {
 public:
  explicit Direct(const BaseSettings& s) : Base(s), loop_back_(loopback::NewDetector()) {}

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<>> ResolveUDP(task::Context ctx, constant::Metadata& m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

 private:
  // Every socket this adapter opened, so the engine's own traffic that comes
  // back in through an inbound is refused instead of looping; none when
  // DISABLE_LOOPBACK_DETECTOR is set.
  loopback::DetectorPtr loop_back_;
};

std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& o);

class Reject final : public Base {
 public:
  Reject(const BaseSettings& s, bool drop) : Base(s), drop_(drop) {}

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<>> ResolveUDP(task::Context ctx, constant::Metadata& m) override;

  // The built-ins of fixed identity (the all-zero id).
  static std::shared_ptr<Reject> NewPass(constant::AdapterType type, std::string name);

 private:
  bool drop_;
};

std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop();
std::shared_ptr<Reject> NewPass();
std::shared_ptr<Reject> NewPassRule();
// A "reject" proxy: only its name is used.
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& o);

// How long a REJECT-DROP connection holds its reader.
inline constexpr std::chrono::seconds kDropHold{60};

}  // namespace nimbra::outbound
