// What an outbound is and what it hands back: the connection interfaces with
// their proxy chains, the adapter and proxy interfaces, and the dialer that
// adapters chain through.
//
// Coroutine operations take the Metadata by reference: the caller keeps the
// record alive until the operation completes (it always awaits it).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/task/context.h"
#include "common/utils/ranges.h"
#include "constant/metadata.h"

namespace nimbra::constant {

class ProxyAdapter;
class Proxy;
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;
using ProxyPtr = std::shared_ptr<Proxy>;

// What every outbound connection carries besides its data operations.
class Connection {
 public:
  virtual ~Connection() = default;
  // Adds the adapter's name (and its provider's name) at the end of the chains;
  // groups call it on the connection of their member.
  virtual void AppendToChains(const ProxyAdapter& a) = 0;
  // Adapter names, innermost first. The reference stays valid for the
  // connection's life; the chains change only before tracking starts.
  virtual const Chain& Chains() const = 0;
  virtual const Chain& ProviderChains() const = 0;
  // The destination as the outbound states it.
  virtual std::string RemoteDestination() const = 0;
};

// The stream connection that DialContext returns.
class Conn : public net::Conn, public Connection {};
// The packet connection that ListenPacketContext returns.
class PacketConn : public net::PacketConn, public Connection {
 public:
  // Resolves the record's host into DstIP the way this connection needs it
  // (used when a datagram arrives for a name).
  virtual Task<Result<>> ResolveUDP(task::Context ctx, Metadata& m) = 0;
};
using ConnPtr = std::shared_ptr<Conn>;
using PacketConnPtr = std::shared_ptr<PacketConn>;

// The chains of one connection, for implementations to embed.
struct ChainRecord {
  Chain chain;
  Chain providers;
  void Append(const ProxyAdapter& a);
};

// Dialing facts an outbound reports.
struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  int32_t RoutingMark = 0;
  std::string ProviderName;
  std::string DialerProxy;
};

// One delay measurement; Delay 0 means the test failed.
struct DelayHistory {
  std::chrono::system_clock::time_point Time;
  uint16_t Delay = 0;
};

struct ProxyState {
  bool Alive = false;
  std::vector<DelayHistory> History;
};

// One outbound kind.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;
  // The server address as configured.
  virtual std::string Addr() const = 0;
  virtual Result<> Close() = 0;
  virtual Task<Result<ConnPtr>> DialContext(task::Context ctx, const Metadata& m) = 0;
  // True when the adapter needs an IP destination rather than a name.
  virtual bool IsL3Protocol(const Metadata& m) const = 0;
  virtual Task<Result<PacketConnPtr>> ListenPacketContext(task::Context ctx, const Metadata& m) = 0;
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual const std::string& Name() const = 0;
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  virtual bool SupportUDP() const = 0;
  virtual bool SupportUOT() const = 0;
  virtual AdapterType Type() const = 0;
  // For a group: the member it would use for this record (touch also marks
  // its providers as in use). For a plain adapter: null.
  virtual ProxyPtr Unwrap(const Metadata& m, bool touch) = 0;
};

// A ProxyAdapter with liveness and delay history.
class Proxy : public ProxyAdapter {
 public:
  virtual ProxyAdapterPtr Adapter() const = 0;
  // Whether the last test of url succeeded; the general liveness when url was
  // never tested.
  virtual bool AliveForTestUrl(std::string_view url) const = 0;
  // A copy of the proxy's own history, oldest first.
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // The last delay in ms; 65535 when never tested, failed or 0.
  virtual uint16_t LastDelayForTestUrl(std::string_view url) const = 0;
  // The delay in ms of one test request.
  virtual Task<Result<uint16_t>> URLTest(task::Context ctx, std::string url,
                                         const utils::IntRanges<uint16_t>& expected) = 0;
};

inline constexpr uint16_t kMaxDelay = 65535;

// The dialer adapters chain through (another proxy, or the system dialer).
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Task<Result<net::ConnPtr>> DialContext(task::Context ctx, std::string network, std::string address) = 0;
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(task::Context ctx, std::string network,
                                                        std::string address, net::AddrPort raddr) = 0;
};

}  // namespace nimbra::constant
