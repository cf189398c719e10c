/*
 * Carries UDP datagrams from the inbounds to outbound connections and the answers back.
 * HandleUDPPacket hashes a datagram's key to a worker queue, and that worker finds or creates the
 * flow's sender in the NAT table and queues the datagram there. A new flow also starts RunFlow,
 * which routes and dials, then starts one task for answers (HandleUDPToLocal) and one for outgoing
 * datagrams (PacketSender::Loop). The two share the sender's address maps and the connection's
 * read deadline. Whoever takes a datagram off a queue, or fails to queue it, must drop it.
 */
#include "tunnel/udp.h"

#include <thread>

#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "common/utils/hash.h"
#include "log/log.h"
#include "component/nat/nat.h"
#include "tunnel/retry.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"

namespace nimbra::tunnel {

using constant::Metadata;
using constant::MetadataPtr;
using constant::PacketAdapterPtr;

namespace {
constexpr auto kUdpDialTimeout = std::chrono::seconds(5);
}

// --- packet sender -------------------------------------------------------------

PacketSender::PacketSender(const Executor& ex, std::weak_ptr<const Tunnel> tunnel)
    : ch_(ex, kSenderQueue), tunnel_(std::move(tunnel)) {
  auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

PacketSender::~PacketSender() { Drain(); }

void PacketSender::Drain() {
  while (ch_.try_receive([](boost::system::error_code, PacketAdapterPtr p) {
    if (p) p->Drop();
  })) {
  }
}

// Cancelling comes first, so that Send turns new datagrams away during the drain. Closing the
// channel then wakes a Loop that waits for the next one.
void PacketSender::Close() {
  cancel_();
  Drain();
  ch_.close();
  // The outbound connection closes with the sender, so that a flow ended
  // from outside (its association closed) does not wait out its idle time.
  constant::PacketConnPtr pc;
  {
    // Setting closed_ and taking pc_ under one lock leaves Process two cases: it stored the
    // connection in time, or it sees closed_ and closes the connection itself. A second Close
    // finds pc_ empty.
    std::lock_guard lock(pc_mu_);
    closed_ = true;
    pc = std::move(pc_);
  }
  if (pc) (void)pc->Close();
}

Task<Result<>> PacketSender::DoSniff(MetadataPtr) { co_return Ok(); }

void PacketSender::Send(PacketAdapterPtr packet) {
  if (ctx_.IsDone() || !ch_.try_send(boost::system::error_code{}, packet)) packet->Drop();
}

void PacketSender::AddMapping(const Metadata& original, const Metadata& resolved) {
  std::unique_lock lock(mapping_mu_);
  if (!resolved.DstIP) return;
  auto target = net::Unmap(*resolved.DstIP);
  origin_to_target_.try_emplace(original.String(), target);
  if (original.DstIP) target_to_origin_.try_emplace(target, net::Unmap(*original.DstIP));
}

net::IP PacketSender::RestoreReadFrom(const net::IP& from) {
  std::shared_lock lock(mapping_mu_);
  auto it = target_to_origin_.find(net::Unmap(from));
  return it == target_to_origin_.end() ? from : it->second;
}

// The connection can arrive after Close, when a flow is ended during its dial; it is then closed
// here and Loop does not start.
void PacketSender::Process(constant::PacketConnPtr pc, constant::WriteBackProxyPtr proxy) {
  bool closed;
  {
    std::lock_guard lock(pc_mu_);
    closed = closed_;
    if (!closed) pc_ = pc;
  }
  if (closed) {
    (void)pc->Close();
    return;
  }
  auto ex = pc->GetExecutor();
  task::Spawn(ex, Loop(shared_from_this(), std::move(pc), std::move(proxy)), "udp sender");
}

Task<void> PacketSender::Loop([[maybe_unused]] std::shared_ptr<PacketSender> self, constant::PacketConnPtr pc,
                              constant::WriteBackProxyPtr proxy) {
  for (;;) {
    auto [ec, packet] = co_await ch_.async_receive(use_nothrow);
    if (ec) break;
    // A datagram already taken from the channel is out of Drain's reach, so it is dropped here.
    if (ctx_.IsDone()) {
      packet->Drop();
      break;
    }
    if (proxy) proxy->UpdateWriteBack(packet);
    co_await ProcessPacket(*pc, std::move(packet));
  }
}

Task<void> PacketSender::ProcessPacket(constant::PacketConn& pc, PacketAdapterPtr packet) {
  const MetadataPtr& m = packet->Metadata();
  std::optional<net::AddrPort> target;
  {
    std::shared_lock lock(mapping_mu_);
    auto it = origin_to_target_.find(m->String());
    if (it != origin_to_target_.end()) target = net::AddrPort(it->second, m->DstPort);
  }
  if (!target) {
    // The packet's own metadata must stay unchanged, as it is the key for the lookup above and for
    // AddMapping below.
    auto copy = m->Clone();
    if (auto t = tunnel_.lock()) (void)t->PreHandleMetadata(*copy);
    copy = constant::Pure(copy);
    if (!copy->Host.empty()) {
      auto r = co_await pc.ResolveUDP(ctx_, *copy);
      if (!r) {
        log::Warnln("[UDP] Resolve Ip error: %s", r.error().Message());
        packet->Drop();
        co_return;
      }
    }
    if (!copy->DstIP) {
      log::Print(log::LogLevel::WARNING, "[UDP] Destination ip not valid: " + GoString(*copy));
      packet->Drop();
      co_return;
    }
    AddMapping(*m, *copy);
    target = net::AddrPort(net::Unmap(*copy->DstIP), copy->DstPort);
  }
  auto r = co_await HandleUDPToRemote(*packet, pc, target);
  (void)r;
  packet->Drop();
}

// Only a successful write moves the read deadline, 60 seconds ahead, so failing sends do not keep
// the flow alive.
Task<Result<>> HandleUDPToRemote(const constant::UDPPacket& packet, net::PacketConn& pc,
                                 const std::optional<net::AddrPort>& target) {
  if (!target || !target->IsValid()) co_return Fail(ErrUDPAddrInvalid);
  auto w = co_await pc.WriteTo(packet.Data(), *target);
  if (!w) co_return Fail(w.error());
  (void)pc.SetReadDeadline(net::Clock::now() + kUDPTimeout);
  co_return Ok();
}

size_t DefaultUDPWorkers() { return std::max<size_t>(4, task::UsableProcessors()); }

// --- tunnel side -----------------------------------------------------------------

struct Tunnel::Udp {
  std::vector<std::unique_ptr<task::Channel<PacketAdapterPtr>>> queues;
};

// Runs under udp_once_ at the first datagram. Queues beyond the pool's size wrap around: with a
// pool of 4, queue 5 runs on executor 1. Each worker holds the tunnel until Shutdown closes its
// queue.
void Tunnel::InitUDP() {
  size_t n = udp_worker_count_;
  if (n == 0) n = DefaultUDPWorkers();
  udp_ = std::make_shared<Udp>();
  auto& pool = task::Workers();
  for (size_t i = 0; i < n; i++)
    udp_->queues.push_back(std::make_unique<task::Channel<PacketAdapterPtr>>(pool.At(i % pool.Size()), kWorkerQueue));
  // Workers start once the table of queues is complete.
  for (size_t i = 0; i < n; i++) task::Spawn(udp_->queues[i]->get_executor(), ProcessUDP(shared_from_this(), i), "udp worker");
}

void Tunnel::Shutdown() {
  // Uses up the flag, so a first datagram after Shutdown starts no workers; HandleUDPPacket finds
  // udp_ empty and drops it. If InitUDP is running, this waits for it.
  std::call_once(udp_once_, [] {});
  if (!udp_) return;
  for (auto& q : udp_->queues) q->close();
}

void Tunnel::HandleUDPPacket(constant::UDPPacketPtr packet, MetadataPtr m) {
  std::call_once(udp_once_, [this] { InitUDP(); });
  auto adapter = constant::NewPacketAdapter(std::move(packet), std::move(m));
  if (!udp_) {
    adapter->Drop();
    return;
  }
  // The same key leads to the same queue, which keeps a flow's datagrams in order: hash 21 with 8
  // queues gives queue 5.
  auto& q = *udp_->queues[utils::MapHash(adapter->Key()) % udp_->queues.size()];
  if (!q.try_send(boost::system::error_code{}, adapter)) adapter->Drop();
}

Task<void> Tunnel::ProcessUDP([[maybe_unused]] std::shared_ptr<Tunnel> self, size_t index) {
  auto& q = *udp_->queues[index];
  for (;;) {
    auto [ec, packet] = co_await q.async_receive(use_nothrow);
    if (ec) break;
    HandleUDPConn(packet);
  }
  while (q.try_receive([](boost::system::error_code, PacketAdapterPtr p) {
    if (p) p->Drop();
  })) {
  }
}

void Tunnel::HandleUDPConn(const PacketAdapterPtr& packet) {
  const MetadataPtr& m = packet->Metadata();
  if (!IsHandle(m->Type)) {
    packet->Drop();
    return;
  }
  if (!m->Valid()) {
    packet->Drop();
    log::Print(log::LogLevel::WARNING, "[Metadata] not valid: " + GoString(*m));
    return;
  }
  FixMetadata(*m);
  {
    // The check gets a copy, so that whatever it changes does not reach the packet's metadata,
    // which serves as the mapping key.
    Metadata check = *m;
    if (auto r = PreHandleMetadata(check); !r) {
      packet->Drop();
      log::Debugln("[Metadata PreHandle] error: %s", r.error().Message());
      return;
    }
  }
  const std::string& key = packet->Key();
  // The flow's tasks run on this worker's executor.
  auto ex = udp_->queues[utils::MapHash(key) % udp_->queues.size()]->get_executor();
  // The sender gets a weak pointer because the tunnel's NAT table holds the sender; a shared one
  // would keep both alive.
  auto [sender, existed] = nat_->GetOrCreate(key, [&] {
    constant::PacketSenderPtr s = std::make_shared<PacketSender>(ex, weak_from_this());
    auto t = Snapshot();
    if (t->sniffing && t->sniffer && t->sniffer->Enable()) s = t->sniffer->UDPSniff(packet, s);
    return s;
  });
  // Only the datagram that created the entry starts the dial. It and later ones wait in the
  // sender's queue until Process runs, or are dropped if RunFlow has closed the sender.
  if (!existed) task::Spawn(ex, RunFlow(shared_from_this(), packet, sender), "udp flow");
  sender->Send(packet);
}

namespace {
// Parameters taken by value live in the coroutine's frame until the dial ends, independent of the
// lambda that made it.
Task<Result<constant::PacketConnPtr>> ListenOnce(task::Context ctx, constant::ProxyPtr proxy, MetadataPtr md) {
  auto r = co_await proxy->ListenPacketContext(std::move(ctx), *md);
  co_return r;
}
}  // namespace

Task<void> Tunnel::RunFlow(std::shared_ptr<Tunnel> self, PacketAdapterPtr first, constant::PacketSenderPtr sender) {
  const std::string key = first->Key();
  MetadataPtr origin = first->Metadata();
  MetadataPtr m = origin->Clone();
  bool ok = false;
  do {
    auto sniffed = co_await sender->DoSniff(m);
    if (!sniffed) {
      log::Warnln("[UDP] DoSniff error: %s", sniffed.error().Message());
      break;
    }
    (void)PreHandleMetadata(*m);
    auto routed = co_await ResolveMetadata(m);
    if (!routed) {
      log::Warnln("[UDP] Parse metadata failed: %s", routed.error().Message());
      break;
    }
    Route route = *routed;
    MetadataPtr dial_md = constant::Pure(m);
    auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), kUdpDialTimeout);
    auto proxy = route.proxy;
    const constant::Rule* rule = route.rule.get();
    DialStep<constant::PacketConnPtr> dial = [proxy, dial_md](task::Context c) {
      return ListenOnce(std::move(c), proxy, dial_md);
    };
    OnDialError on_error = [this, m, rule, proxy](const Error& e) { LogMetadataErr(*m, rule, *proxy, e); };
    auto dialed = co_await Retry(ctx, std::move(dial), std::move(on_error));
    cancel();
    if (!dialed) break;
    constant::PacketConnPtr pc = *dialed;
    LogMetadata(*m, rule, *pc);
    constant::PacketConnPtr tracker = statistic::NewUDPTracker(pc, *manager_, m, rule, 0, 0, true);
    // Recorded before both tasks start, so an address settled by the dial is known to the first
    // datagram and the first answer.
    sender->AddMapping(*origin, *dial_md);
    net::AddrPort target = dial_md->AddrPort();
    auto wb = nat::NewWriteBackProxy(first);
    // Starts before Process, which closes the connection at once if the sender was closed
    // meanwhile; the reader then fails and removes the flow.
    task::Spawn(tracker->GetExecutor(), HandleUDPToLocal(self, wb, tracker, sender, key, target), "udp answers");
    sender->Process(tracker, wb);
    ok = true;
  } while (false);
  // Close releases the waiting datagrams, and without the entry the next datagram of this key
  // dials anew.
  if (!ok) {
    sender->Close();
    nat_->Delete(key);
  }
}

Task<void> Tunnel::HandleUDPToLocal([[maybe_unused]] std::shared_ptr<Tunnel> self, constant::WriteBackProxyPtr wb,
                                    constant::PacketConnPtr pc, constant::PacketSenderPtr sender, std::string key,
                                    net::AddrPort target) {
  // The deadline moves on before each read and after each datagram sent, so 60 seconds without
  // traffic either way end the flow.
  for (;;) {
    (void)pc->SetReadDeadline(net::Clock::now() + kUDPTimeout);
    auto r = co_await pc->WaitReadFrom();
    if (!r) break;
    net::AddrPort from = r->from;
    if (!from.IsValid()) {
      log::Warnln("[UDP] an answer came without a sender address, using %s instead; the server may be "
                  "implemented wrongly",
                  target.String());
      from = target;
    }
    net::IP ip = net::Unmap(sender->RestoreReadFrom(net::Unmap(from.addr)));
    auto w = co_await wb->WriteBack(r->buffer.Content(), net::AddrPort(ip, from.port));
    // The written bytes belong to this buffer, so it is released after the write, but before the
    // break.
    r->buffer.Release();
    if (!w) break;
  }
  sender->Close();
  (void)pc->Close();
  CloseAllLocalConn(key);
  nat_->Delete(key);
}

void Tunnel::CloseAllLocalConn(const std::string& key) {
  nat_->RangeForLocalConn(key, [&](const std::string& local_key, const net::PacketConnPtr& c) {
    (void)c->Close();
    log::Debugln("Closing TProxy local conn... lAddr=%s rAddr=%s", key, local_key);
    return true;
  });
}

}  // namespace nimbra::tunnel
