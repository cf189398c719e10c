/*
 * Provides the built-in outbounds: Direct reaches the target itself, while Reject hands out stub
 * connections that carry no data. Direct first runs a loop check, then dials or listens, and wraps
 * the result with the same loopback state the check uses. Its names go to the direct nameservers,
 * for UDP through ResolveUDP before the socket is opened. Reject opens no socket; its streams end
 * at once or, in drop mode, after a hold. The pass adapters are Reject objects with another type
 * and name.
 */
#include "adapter/outbound/direct.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/task/sync.h"

namespace nimbra::outbound {

namespace {
BaseSettings BuiltinSettings(std::string name, constant::AdapterType type) {
  BaseSettings s;
  s.Name = std::move(name);
  s.Type = type;
  s.UDP = true;
  return s;
}
}  // namespace

// ---------------------------------------------------------------------------
// Direct

std::shared_ptr<Direct> NewDirect() { return std::make_shared<Direct>(BuiltinSettings("DIRECT", constant::AdapterType::Direct)); }
std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(BuiltinSettings("COMPATIBLE", constant::AdapterType::Compatible));
}

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& o) {
  auto s = o.Basic.Settings(o.Name, "", constant::AdapterType::Direct);
  // Set after the basic options are applied, so UDP is on whatever they say.
  s.UDP = true;
  return std::make_shared<Direct>(s);
}

Task<Result<constant::ConnPtr>> Direct::DialContext(task::Context ctx, const constant::Metadata& m) {
  // Comes before the dial, so a connection found to be a loop is refused without opening another
  // one.
  if (auto loop = loopback::CheckConn(loop_back_, m); !loop) co_return Fail(loop.error());
  auto opts = DialOptions();
  // Names are resolved by the direct nameservers, never the proxy-server ones.
  opts.push_back(dialer::WithResolver(resolver::DirectConnResolver()));
  auto c = co_await dialer::DialContext(std::move(ctx), "tcp", m.RemoteAddress(), std::move(opts));
  if (!c) co_return Fail(c.error());
  co_return loopback::NewConn(loop_back_, NewConn(std::move(*c), *this));
}

Task<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  if (auto loop = loopback::CheckPacketConn(loop_back_, md); !loop) co_return Fail(loop.error());
  // ResolveUDP writes the address it finds into the metadata, so it gets a copy and the caller's
  // record stays as it was.
  constant::Metadata m = md;
  auto r = co_await ResolveUDP(ctx, m);
  if (!r) co_return Fail(r.error());
  net::AddrPort raddr;
  // A target with neither an IP nor a host passes ResolveUDP without error, and raddr then keeps
  // its default value.
  if (m.DstIP) raddr = net::AddrPort(net::Unmap(*m.DstIP), m.DstPort);
  auto pc = co_await dialer::ListenPacket(std::move(ctx), "udp", "", raddr, DialOptions());
  if (!pc) co_return Fail(pc.error());
  co_return loopback::NewPacketConn(loop_back_, NewPacketConn(std::move(*pc), shared_from_this()));
}

Task<Result<>> Direct::ResolveUDP(task::Context ctx, constant::Metadata& m) {
  // While DNS is on the default resolver is never the direct one, so a host
  // is always resolved again by the direct nameservers; while it is off both
  // are absent and only a missing IP is looked up.
  auto direct = resolver::DirectConnResolver();
  bool needed = !m.DstIP || direct != resolver::MainResolver();
  // With no host there is nothing to look up, so a target given as an IP keeps its address even
  // when the resolvers differ.
  if (!needed || m.Host.empty()) co_return Ok();
  auto ip = co_await ResolveIPWithResolver(ctx, m.Host, prefer_, std::move(direct));
  if (!ip) co_return Fail(ip.error().WithText("can't resolve ip: " + ip.error().Message()));
  // Written only after a successful lookup; on failure the metadata keeps its earlier address.
  m.DstIP = *ip;
  co_return Ok();
}

// ---------------------------------------------------------------------------
// Reject

namespace {

// A stream that is already at its end: reads and writes both fail with ErrEOF, and deadlines are
// accepted without effect. DropConn inherits all of this except Read and Close.
class NopConn : public net::Conn {
 public:
  explicit NopConn(Executor ex) : ex_(std::move(ex)) {}
  Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(net::MutableBytes) override { co_return Fail(ErrEOF); }
  Task<Result<size_t>> Write(net::ConstBytes) override { co_return Fail(ErrEOF); }
  Result<> Close() override { return Ok(); }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  Executor ex_;
};

// Holds its reader before the end of stream, so that a client that retries
// at once is slowed down. Closing ends the hold at once: a closed connection
// must not keep its reader (and the relay task) for the rest of the minute.
class DropConn final : public NopConn {
 public:
  using NopConn::NopConn;
  Task<Result<size_t>> Read(net::MutableBytes) override {
    using namespace asio::experimental::awaitable_operators;
    // After Close a read returns at once, without starting a timer.
    if (!closed_.IsSet()) {
      asio::steady_timer t(GetExecutor(), kDropHold);
      auto wait = t.async_wait(use_nothrow);
      auto closed = closed_.Wait();
      // Whichever finishes first cancels the other, so neither wait outlives the read. Each read
      // on an open connection starts a hold of its own, and a read deadline does not shorten it,
      // since the inherited setter ignores it.
      co_await (std::move(wait) || std::move(closed));
    }
    co_return Fail(ErrEOF);
  }
  Result<> Close() override {
    closed_.Set();
    return Ok();
  }

 private:
  task::Event closed_;
};

class NopPacketConn final : public net::PacketConn {
 public:
  explicit NopPacketConn(Executor ex) : ex_(std::move(ex)) {}
  Executor GetExecutor() const override { return ex_; }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes) override { co_return Fail(ErrEOF); }
  // Reports the full length although the datagram is discarded, so a sender sees success here,
  // unlike a write on NopConn.
  Task<Result<size_t>> WriteTo(net::ConstBytes b, const net::AddrPort&) override { co_return b.size(); }
  Task<Result<net::LentPacket>> WaitReadFrom() override { co_return Fail(ErrEOF); }
  Result<> Close() override { return Ok(); }
  net::Addr LocalAddr() const override {
    return net::Addr::Udp(net::AddrPort(asio::ip::address_v4::any(), 0));
  }
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  Executor ex_;
};

}  // namespace

std::shared_ptr<Reject> NewReject() {
  // The last argument selects the drop behaviour: false ends the stream at once, true holds the
  // reader first.
  return std::make_shared<Reject>(BuiltinSettings("REJECT", constant::AdapterType::Reject), false);
}
std::shared_ptr<Reject> NewRejectDrop() {
  return std::make_shared<Reject>(BuiltinSettings("REJECT-DROP", constant::AdapterType::RejectDrop), true);
}
std::shared_ptr<Reject> Reject::NewPass(constant::AdapterType type, std::string name) {
  auto r = std::make_shared<Reject>(BuiltinSettings(std::move(name), type), false);
  r->SetId(utils::UUID{});
  return r;
}
std::shared_ptr<Reject> NewPass() { return Reject::NewPass(constant::AdapterType::Pass, "PASS"); }
std::shared_ptr<Reject> NewPassRule() { return Reject::NewPass(constant::AdapterType::PassRule, "PASS-RULE"); }
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& o) {
  // Takes only the name from the option record; a configured reject therefore never holds its
  // reader.
  return std::make_shared<Reject>(BuiltinSettings(o.Name, constant::AdapterType::Reject), false);
}

Task<Result<constant::ConnPtr>> Reject::DialContext(task::Context, const constant::Metadata&) {
  // The stubs run on the caller's executor, which DropConn needs for its timer.
  auto ex = co_await asio::this_coro::executor;
  net::ConnPtr c = drop_ ? std::make_shared<DropConn>(ex) : std::make_shared<NopConn>(ex);
  co_return NewConn(std::move(c), *this);
}

Task<Result<constant::PacketConnPtr>> Reject::ListenPacketContext(task::Context, const constant::Metadata&) {
  auto ex = co_await asio::this_coro::executor;
  // Drop mode makes no difference for packets: both variants get the same stub, whose reads end at
  // once.
  co_return NewPacketConn(std::make_shared<NopPacketConn>(ex), shared_from_this());
}

Task<Result<>> Reject::ResolveUDP(task::Context, constant::Metadata& m) {
  if (!m.DstIP) m.DstIP = asio::ip::address_v4::any();
  co_return Ok();
}

}  // namespace nimbra::outbound
