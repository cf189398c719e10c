// The sniffing dispatcher: recovers the host name of a connection from its
// first bytes (HTTP Host, TLS server name, QUIC Initial server name), so rules
// can match a domain for connections that arrived by IP. The tunnel calls it
// for every new TCP connection and every new UDP flow while sniffing is on.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/lru/lru.h"
#include "common/utils/ranges.h"
#include "component/sniffer/parse.h"
#include "constant/rule.h"
#include "constant/sniffer/sniffer.h"

namespace nimbra::sniffer {

using constant::sniffer::Type;

inline const ErrorKind ErrUnsupportedSniffer{"unsupported sniffer"};
inline const ErrorKind ErrAllSnifferFailed{"all sniffer failed"};

struct SnifferConfig {
  bool override_dest = false;
  utils::IntRanges<uint16_t> ports;
};

struct Config {
  bool enable = false;
  std::map<Type, SnifferConfig> sniffers;
  std::vector<std::shared_ptr<constant::DomainMatcher>> force_domain;
  std::vector<std::shared_ptr<constant::IpMatcher>> skip_src_address;
  std::vector<std::shared_ptr<constant::IpMatcher>> skip_dst_address;
  std::vector<std::shared_ptr<constant::DomainMatcher>> skip_domain;
  bool force_dns_mapping = false;
  bool parse_pure_ip = false;
};

// The part every sniffer kind shares: its ports (empty: any) and network.
class BaseSniffer : public constant::sniffer::Sniffer {
 public:
  BaseSniffer(utils::IntRanges<uint16_t> ports, constant::NetWork network)
      : ports_(std::move(ports)), network_(network) {}
  std::string Protocol() const override { return "unknown"; }
  Result<std::string> SniffData(net::ConstBytes bytes) override;
  constant::NetWork SupportNetwork() const override { return network_; }
  bool SupportPort(uint16_t port) const override { return ports_.Check(port); }
  // SniffData that also reports how many bytes the data asks for (0: none).
  virtual Result<std::string> Sniff(View data, size_t* need) = 0;

 private:
  utils::IntRanges<uint16_t> ports_;
  constant::NetWork network_;
};

// Builds the sniffer of a kind; empty ports take the kind's default port.
Result<std::shared_ptr<BaseSniffer>> NewSniffer(Type kind, utils::IntRanges<uint16_t> ports);

// The QUIC flow watcher's time limit and clock, replaceable by tests.
struct QuicOptions {
  std::chrono::milliseconds wait = std::chrono::seconds(3);
};
std::shared_ptr<BaseSniffer> NewQuicSniffer(utils::IntRanges<uint16_t> ports, QuicOptions options);

class Dispatcher final : public constant::sniffer::SnifferDispatcher, public std::enable_shared_from_this<Dispatcher> {
 public:
  // On a bad kind: "Sniffer name[%s] is error" is logged, and an empty,
  // disabled dispatcher comes back with the error.
  static std::pair<std::shared_ptr<Dispatcher>, std::optional<Error>> New(const Config& cfg);
  // For tests: a dispatcher over sniffers made elsewhere.
  Dispatcher(const Config& cfg, std::vector<std::pair<std::shared_ptr<BaseSniffer>, SnifferConfig>> sniffers);

  bool Enable() const override { return enable_; }
  Task<bool> TCPSniff(net::BufferedConn& conn, constant::Metadata& m) override;
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr& first, constant::PacketSenderPtr sender) override;

  // The failure count of a destination (tests).
  uint8_t FailureCount(const constant::Metadata& m);
  // The clock of the failure cache (Unix seconds), for tests.
  void SetClock(std::function<int64_t()> clock);

 private:
  Dispatcher() = default;
  bool ShouldOverride(const constant::Metadata& m) const;
  bool Forced(const constant::Metadata& m) const;
  Task<Result<std::string>> SniffDomain(net::BufferedConn& conn, constant::Metadata& m);
  bool DomainCanReplace(const std::string& host) const;
  void ReplaceDomain(constant::Metadata& m, const std::string& host, bool override_dest) const;
  void CacheSniffFailed(const constant::Metadata& m);
  static std::string KeyOf(const constant::Metadata& m);

  bool enable_ = false;
  std::vector<std::pair<std::shared_ptr<BaseSniffer>, SnifferConfig>> sniffers_;
  Config cfg_;
  std::shared_ptr<lru::LruCache<std::string, uint8_t>> skip_list_;
};

}  // namespace nimbra::sniffer
