#include "adapter/outbound/dns.h"

#include <atomic>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "adapter/outbound/queued.h"
#include "common/net/deadline/pipe.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "log/log.h"

namespace nimbra::outbound {

namespace {

constexpr auto kQueryTimeout = std::chrono::seconds(5);

// The destination given to a UDP flow that has none (nothing is sent there).
net::IP HijackIP() { return asio::ip::make_address_v4("127.0.0.2"); }

// One answer waiting to be read; `data` is the pooled query buffer, its
// content now the answer.
struct DnsPacket {
  pool::Buffer data;
  net::AddrPort addr;
};

// What a flow shares with its answering tasks, so that they finish (and give
// their buffers back) whenever the connection goes away.
struct DnsFlow {
  explicit DnsFlow(const Executor& ex) : queue(ex, 1) {
    auto [c, cancel_fn] = task::Context::WithCancel(task::Context::Background());
    ctx = std::move(c);
    cancel = std::move(cancel_fn);
  }

  // The queue is never closed: Asio's channel mistakes a sender still
  // waiting on a closed channel for a receiver when it is cancelled. reset()
  // on the open channel aborts every waiting reader and sender and returns
  // an unread answer to the pool; operations that slip in after it end on
  // the `closed` event, which each of them also waits for.
  void Close() {
    if (closing.exchange(true)) return;
    closed.Set();
    cancel();
    queue.reset();
  }

  task::Channel<DnsPacket> queue;
  task::Context ctx;
  task::CancelFunc cancel;
  task::Event closed;
  std::atomic<bool> closing{false};
};

Task<void> AnswerQuery(std::shared_ptr<DnsFlow> flow, pool::Buffer buf, net::AddrPort from) {
  using namespace asio::experimental::awaitable_operators;
  auto [qctx, cancel] = task::Context::WithTimeout(flow->ctx, kQueryTimeout);
  // Query and answer share the buffer: the query is decoded before the
  // answer is packed over it.
  auto storage = buf.Storage().first(kDnsPacketLimit);
  std::span<uint8_t> room(reinterpret_cast<uint8_t*>(storage.data()), storage.size());
  std::vector<uint8_t> spill;
  auto reply = co_await resolver::RelayDnsPacket(qctx, room.first(buf.Len()), room, spill);
  cancel();
  if (!reply) co_return;  // undecodable or unpackable: no answer

  DnsPacket p;
  p.addr = std::move(from);
  if (reply->data() == room.data()) {
    buf.Reset();
    buf.Extend(reply->size());
    p.data = std::move(buf);
  } else {
    pool::Buffer own(reply->size());
    own.Write(std::as_bytes(*reply));
    p.data = std::move(own);
  }
  if (flow->closed.IsSet()) co_return;
  auto send = flow->queue.async_send(boost::system::error_code{}, std::move(p), use_nothrow);
  auto closed = flow->closed.Wait();
  // On closure the waiting send is abandoned and its answer returned.
  co_await (std::move(send) || std::move(closed));
}

class DnsPacketConn final : public net::PacketConn {
 public:
  explicit DnsPacketConn(Executor ex) : ex_(std::move(ex)), flow_(std::make_shared<DnsFlow>(ex_)) {}
  ~DnsPacketConn() override { flow_->Close(); }

  Executor GetExecutor() const override { return ex_; }

  Task<Result<size_t>> WriteTo(net::ConstBytes b, const net::AddrPort& to) override {
    if (flow_->closed.IsSet()) co_return Fail(ErrClosed);
    if (b.size() > kDnsPacketLimit) co_return b.size();
    pool::Buffer q(kDnsPacketLimit);
    q.Reset();
    q.Write(b);
    task::Spawn(ex_, AnswerQuery(flow_, std::move(q), to), "dns adapter query");
    co_return b.size();
  }

  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override {
    auto p = co_await Receive();
    if (!p) co_return Fail(p.error());
    auto content = p->data.Content();
    size_t n = std::min(buf.size(), content.size());
    std::memcpy(buf.data(), content.data(), n);
    co_return net::ReadFromResult{n, p->addr};
  }

  Task<Result<net::LentPacket>> WaitReadFrom() override {
    auto p = co_await Receive();
    if (!p) co_return Fail(p.error());
    co_return net::LentPacket{std::move(p->data), p->addr};
  }

  Result<> Close() override {
    flow_->Close();
    return Ok();
  }
  net::Addr LocalAddr() const override {
    return net::Addr::Udp(net::AddrPort(asio::ip::make_address_v4("127.0.0.1"), 53));
  }
  // Deadlines are emulated by the layer the adapter wraps this in.
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  Task<Result<DnsPacket>> Receive() { return ReceiveQueued<DnsPacket>(flow_->queue, flow_->closed); }

  Executor ex_;
  std::shared_ptr<DnsFlow> flow_;
};

Task<void> ServeStream(net::ConnPtr far) {
  auto r = co_await resolver::RelayDnsConn(task::Context::Background(), std::move(far), std::chrono::nanoseconds(0));
  if (!r) log::Debugln("[DNS] hijack tcp relay ended: %s", r.error().Message());
}

}  // namespace

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& o) {
  auto s = o.Basic.Settings(o.Name, "", constant::AdapterType::Dns);
  s.UDP = true;
  return std::make_shared<Dns>(s);
}

Task<Result<constant::ConnPtr>> Dns::DialContext(task::Context, const constant::Metadata&) {
  auto ex = co_await asio::this_coro::executor;
  auto [near, far] = net::deadline::Pipe(ex);
  task::Spawn(ex, ServeStream(std::move(far)), "dns adapter stream");
  co_return NewConn(std::move(near), *this);
}

Task<Result<constant::PacketConnPtr>> Dns::ListenPacketContext(task::Context, const constant::Metadata& m) {
  log::Debugln("[DNS] hijack udp:%s from %s", m.RemoteAddress(), m.SourceAddress());
  auto ex = co_await asio::this_coro::executor;
  co_return NewPacketConn(std::make_shared<DnsPacketConn>(ex), shared_from_this());
}

Task<Result<>> Dns::ResolveUDP(task::Context, constant::Metadata& m) {
  if (!m.DstIP) m.DstIP = HijackIP();
  co_return Ok();
}

}  // namespace nimbra::outbound
