// Test-only outbounds and rules for the tunnel's tests and benchmark: a
// DIRECT-like adapter over kernel sockets, a REJECT-like one, a group that
// leads to another adapter, and rules made of a predicate.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/tcp.h"
#include "constant/adapters.h"
#include "constant/plain_conn.h"
#include "constant/rule.h"
#include "log/log.h"

namespace nimbra::tunnel::testing {

using namespace nimbra::constant;

// A UDP socket with chains; names resolve through a fixed table.
class TestPacketConn final : public PacketConn {
 public:
  // The moved-in name becomes the first chain entry, paired with an empty provider name so that
  // both lists start with one entry each.
  TestPacketConn(net::PacketConnPtr pc, std::string name, std::map<std::string, net::IP> names)
      : pc_(std::move(pc)), names_(std::move(names)) {
    chains_.chain.push_back(std::move(name));
    chains_.providers.push_back("");
  }
  Executor GetExecutor() const override { return pc_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes b) override { return pc_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(net::ConstBytes b, const net::AddrPort& to) override { return pc_->WriteTo(b, to); }
  Task<Result<net::LentPacket>> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  Result<> Close() override { return pc_->Close(); }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return pc_->SetWriteDeadline(t); }
  void AppendToChains(const ProxyAdapter& a) override { chains_.Append(a); }
  const Chain& Chains() const override { return chains_.chain; }
  const Chain& ProviderChains() const override { return chains_.providers; }
  std::string RemoteDestination() const override { return ""; }
  // The count goes up before the table is searched, so a failed resolve is counted too. A hit
  // overwrites DstIP and leaves Host as it was; a miss returns an error and leaves the record
  // untouched.
  Task<Result<>> ResolveUDP(task::Context, Metadata& m) override {
    resolves.fetch_add(1);
    auto it = names_.find(m.Host);
    if (it == names_.end()) co_return Failf("no address for {}", m.Host);
    m.DstIP = it->second;
    co_return Ok();
  }
  std::atomic<int> resolves{0};

 private:
  net::PacketConnPtr pc_;
  ChainRecord chains_;
  std::map<std::string, net::IP> names_;
};

// An outbound whose behaviour the test chooses; the defaults dial the
// record's address over kernel sockets like DIRECT.
class TestProxy : public Proxy {
 public:
  TestProxy(std::string name, AdapterType type) : name_(std::move(name)), type_(type) {}

  std::string Addr() const override { return ""; }
  Result<> Close() override { return Ok(); }
  // The count and the copy of the record are taken before `dial_error` is looked at, so a test
  // also sees the tries it made fail: with the error set, three calls leave `dials` at 3 and open
  // no socket.
  Task<Result<ConnPtr>> DialContext(task::Context, const Metadata& m) override {
    dials.fetch_add(1);
    last_dial = m;
    if (dial_error) co_return Fail(*dial_error);
    auto c = co_await net::DialTcp(m.AddrPort());
    if (!c) co_return Fail(c.error());
    ConnPtr out = NewPlainConn(*c, m.RemoteAddress(), Chain{name_});
    co_return out;
  }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  Task<Result<PacketConnPtr>> ListenPacketContext(task::Context, const Metadata&) override {
    listens.fetch_add(1);
    if (listen_error) co_return Fail(*listen_error);
    // Port 0 lets the kernel choose a free port, so tests that run side by side don't collide; the
    // loopback address limits the socket to IPv4 peers on this machine.
    const net::AddrPort local(asio::ip::make_address("127.0.0.1"), 0);
    auto pc = co_await net::ListenUdp(local);
    if (!pc) co_return Fail(pc.error());
    // The name table is copied here, so set `names` before the tunnel asks for a packet
    // connection; later changes don't reach this one.
    auto out = std::make_shared<TestPacketConn>(*pc, name_, names);
    // Shared ownership lets a test read `resolves` even after the tunnel has let go of the
    // connection.
    last_packet_conn = out;
    co_return out;
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  const std::string& Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return type_; }
  // Null for a plain outbound, which is what ends the walk in the tunnel's LeadsTo. Members must
  // not form a ring, or that walk would not end.
  ProxyPtr Unwrap(const Metadata&, bool) override { return member; }
  ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view) const override { return kMaxDelay; }
  Task<Result<uint16_t>> URLTest(task::Context, std::string, const utils::IntRanges<uint16_t>&) override {
    co_return Fail(ErrNotSupported);
  }

  std::atomic<int> dials{0};
  std::atomic<int> listens{0};
  Metadata last_dial;  // the record of the latest dial
  // When set, DialContext returns this error without touching the network; when empty, a real dial
  // is made.
  std::optional<Error> dial_error;
  std::optional<Error> listen_error;
  // Set to false, it makes the tunnel's Match pass over a rule that names this outbound when the
  // record is UDP, and go on to later rules.
  bool udp = true;
  ProxyPtr member;  // a group's current member
  std::map<std::string, net::IP> names;
  std::shared_ptr<TestPacketConn> last_packet_conn;

 protected:
  std::string name_;
  AdapterType type_;
};

// A connection that swallows writes and ends at once on reads, like a
// rejected destination; with `fail_first_write` its handshake write fails.
class RejectConn final : public Conn {
 public:
  // The name REJECT in the chain is what ChainHasReject looks for, so a handshake write that fails
  // on this connection ends the dial instead of causing another try.
  explicit RejectConn(Executor ex, bool fail_first_write) : ex_(std::move(ex)), fail_(fail_first_write) {
    chain_.push_back("REJECT");
    providers_.push_back("");
  }
  Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(net::MutableBytes) override { co_return Fail(ErrEOF); }
  // With `fail_` set every write fails, not just the first. The count rises before the outcome is
  // known, so a single failed write already turns NeedHandshake false.
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    writes.fetch_add(1);
    if (fail_) co_return Fail(ErrClosed);
    co_return b.size();
  }
  Result<> Close() override {
    closed = true;
    return Ok();
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }
  // True only for the failing variant before its first write. With `fail_` false the dial step
  // returns the connection at once and writes nothing to it.
  bool NeedHandshake() const override { return fail_ && writes.load() == 0; }
  // Groups add nothing here, so the chain stays the single entry REJECT whichever way the
  // connection was reached.
  void AppendToChains(const ProxyAdapter&) override {}
  const Chain& Chains() const override { return chain_; }
  const Chain& ProviderChains() const override { return providers_; }
  std::string RemoteDestination() const override { return ""; }

  std::atomic<int> writes{0};
  std::atomic<bool> closed{false};

 private:
  Executor ex_;
  bool fail_;
  Chain chain_, providers_;
};

// A rejecting outbound that opens no socket: each dial makes a new RejectConn on the caller's
// executor. It counts dials like its base, but neither fills `last_dial` nor looks at
// `dial_error`.
class TestReject final : public TestProxy {
 public:
  explicit TestReject(bool fail_handshake = false) : TestProxy("REJECT", AdapterType::Reject), fail_(fail_handshake) {}
  Task<Result<ConnPtr>> DialContext(task::Context, const Metadata&) override {
    dials.fetch_add(1);
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_shared<RejectConn>(ex, fail_);
    // Kept so that a test can read `writes` and `closed` once the tunnel is done with the
    // connection.
    last = c;
    ConnPtr out = c;
    co_return out;
  }
  std::shared_ptr<RejectConn> last;

 private:
  bool fail_;
};

// A rule made of a predicate; `payload` and the type only serve the logs.
class TestRule final : public Rule {
 public:
  using Pred = std::function<bool(Metadata&, const RuleMatchHelper&)>;
  TestRule(constant::RuleType type, std::string payload, std::string adapter, Pred pred)
      : type_(type), payload_(std::move(payload)), adapter_(std::move(adapter)), pred_(std::move(pred)) {}
  const std::string& Adapter() const override { return adapter_; }
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) const override {
    // Counts evaluations, not connections: a rule that asks for a lookup is evaluated again
    // afterwards, so one connection can add 2. It is mutable because Match is const.
    calls.fetch_add(1);
    if (pred_(m, h)) return {true, adapter_};
    return {};
  }
  const std::string& Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return type_; }
  mutable std::atomic<int> calls{0};

 private:
  constant::RuleType type_;
  std::string payload_, adapter_;
  Pred pred_;
};

inline std::shared_ptr<TestRule> DomainRule(std::string host, std::string adapter) {
  // The predicate needs its own copy, because `host` is moved into the payload. The comparison is
  // exact, so letter case matters.
  auto h = host;
  return std::make_shared<TestRule>(RuleType::Domain, std::move(host), std::move(adapter),
                                    [h](Metadata& m, const RuleMatchHelper&) { return m.Host == h; });
}

// Matches a destination IP; resolves the host first, like IP-CIDR.
inline std::shared_ptr<TestRule> IPRule(std::string ip, std::string adapter) {
  // Parsed once, when the rule is built; text that is no IP address throws here rather than during
  // a match.
  auto want = asio::ip::make_address(ip);
  // The suffix only appears in the payload text; the predicate compares whole addresses.
  return std::make_shared<TestRule>(RuleType::IPCIDR, ip + "/32", std::move(adapter),
                                    [want](Metadata& m, const RuleMatchHelper& h) {
                                      // The callback only notes the wish. For a record with a host
                                      // and no address the first evaluation returns false, the
                                      // tunnel resolves the name, and the second evaluation sees
                                      // DstIP.
                                      if (h.ResolveIP) h.ResolveIP();
                                      return m.DstIP && *m.DstIP == want;
                                    });
}

inline std::shared_ptr<TestRule> MatchAll(std::string adapter) {
  // With an empty payload the tunnel's log line shows the rule type alone, without parentheses.
  return std::make_shared<TestRule>(RuleType::MATCH, "", std::move(adapter),
                                    [](Metadata&, const RuleMatchHelper&) { return true; });
}

// Collects the published log lines that contain a text.
class LogCapture {
 public:
  LogCapture() : sub_(log::Subscribe()) {}
  ~LogCapture() { log::UnSubscribe(sub_); }
  // Takes what has arrived without waiting, then filters everything collected so far. Lines stay
  // in `all_`, so a second call with another text still finds earlier ones, and an empty text
  // returns them all.
  std::vector<std::string> Lines(std::string_view containing) {
    while (auto e = sub_->TryReceive()) all_.push_back(e->Payload);
    std::vector<std::string> out;
    for (const auto& l : all_)
      if (l.find(containing) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  log::SubscriptionPtr sub_;
  std::vector<std::string> all_;
};

}  // namespace nimbra::tunnel::testing
