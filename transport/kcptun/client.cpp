/*
 * Spreads streams over a fixed ring of multiplexed KCP sessions, dialled when a slot is first
 * needed or its session has closed or expired. OpenStream holds an asynchronous lock while it
 * picks and fills a slot, then opens the stream outside it. With AutoExpire set, each new session
 * is also queued for the scavenger, which closes it some time after the ring has stopped handing
 * it out.
 */
#include <openssl/rand.h>

#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "log/log.h"
#include "transport/kcptun/comp.h"
#include "transport/kcptun/kcptun.h"

namespace nimbra::kcptun {

Result<std::shared_ptr<Client>> Client::New(Config c) {
  c.FillDefaults();
  // FillDefaults has turned 0 into 1. The lower bound keeps the slot modulo from dividing by zero,
  // the upper one lets the count fit uint16_t.
  if (c.Conn < 1 || c.Conn > 65535)
    return Fail(Error(ErrNotSupported, fmt::format("kcptun: conn {} is outside 1 to 65535", c.Conn)));
  NIMBRA_TRY(auto b, c.NewBlock());
  return std::shared_ptr<Client>(new Client(std::move(c), std::move(b)));
}

Client::Client(Config c, Block b) : config_(std::move(c)), block_(std::move(b)) {
  std::tie(ctx_, cancel_) = task::Context::WithCancel(task::Context::Background());
}

Client::~Client() { cancel_(); }

void Client::Close() {
  cancel_();
  // Wakes the scavenger at once, so that it sees the cancellation without waiting for its next
  // tick.
  sc_wake_->Notify();
}

Task<void> Client::Lock() {
  // Unlock frees the lock before it wakes a waiter, so a newcomer can take it first; the woken
  // waiter must check again and may queue anew.
  for (;;) {
    std::shared_ptr<mux::Notifier> n;
    {
      std::lock_guard l(lock_mu_);
      if (!locked_) {
        locked_ = true;
        co_return;
      }
      // Queued under the same mutex as the check, so an Unlock in between cannot miss this waiter.
      // The mutex is released before the suspension.
      n = mux::Notifier::New();
      lock_waiters_.push_back(n);
    }
    co_await n->Wait();
  }
}

void Client::Unlock() {
  std::shared_ptr<mux::Notifier> n;
  {
    std::lock_guard l(lock_mu_);
    locked_ = false;
    if (!lock_waiters_.empty()) {
      n = std::move(lock_waiters_.front());
      lock_waiters_.pop_front();
    }
  }
  if (n) n->Notify();
}

Task<Result<mux::SessionPtr>> Client::CreateConn(task::Context ctx, const DialFunc& dial) {
  auto d = co_await dial(ctx);
  if (!d) co_return Fail(d.error());
  uint64_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  const uint32_t conv = uint32_t(r >> 32);
  auto pc = d->conn;
  TuneSocket(*pc, config_.DSCP, config_.SockBuf);
  auto kcp = KcpConn::Dial(pc, d->remote, conv, block_, config_.KcpOptions());
  auto smux = config_.SmuxConfig(true);
  if (!smux) {
    (void)kcp->Close();
    // The dial has already succeeded by now, so the KCP connection is closed before the error is
    // returned.
    co_return Fail(smux.error());
  }
  net::ConnPtr conn = kcp;
  if (!config_.NoComp) conn = std::make_shared<CompStream>(conn);
  co_return mux::Session::New(std::move(conn), *smux);
}

Task<Result<net::ConnPtr>> Client::OpenStream(task::Context ctx, DialFunc dial) {
  std::call_once(once_, [this] {
    numconn_ = uint16_t(config_.Conn);
    muxes_.assign(numconn_, Slot{});
    rr_ = 0;
    if (config_.AutoExpire > 0) task::Spawn(task::Workers().Next(), Scavenger(), "kcptun scavenger");
  });
  co_await Lock();
  // With two slots the calls take 0, 1, 0 and so on. A failed dial leaves rr_ as it was, so the
  // next call tries the same slot.
  Slot& slot = muxes_[rr_ % numconn_];
  const auto now = net::Clock::now();
  const bool expired = config_.AutoExpire > 0 && now > slot.expiry;
  // An expired session is replaced but not closed here: its open streams go on until the
  // scavenger's deadline.
  if (!slot.session || slot.session->IsClosed() || expired) {
    auto s = co_await CreateConn(ctx, dial);
    if (!s) {
      slot.session = nullptr;
      Unlock();
      co_return Fail(s.error());
    }
    slot.session = *s;
    slot.expiry = net::Clock::now() + std::chrono::seconds(config_.AutoExpire);
    if (config_.AutoExpire > 0) {
      // Waits while the queue is full, the lock still held.
      for (;;) {
        {
          std::lock_guard l(sc_mu_);
          if (sc_queue_.size() < 128) {
            sc_queue_.push_back(slot);
            break;
          }
        }
        if (ctx_.Err()) break;
        co_await sc_space_->Wait(net::Clock::now() + std::chrono::seconds(1));
      }
      sc_wake_->Notify();
    }
  }
  // Copied before Unlock, since another caller may then replace the slot's session.
  auto session = slot.session;
  ++rr_;
  Unlock();
  auto st = session->Open();
  if (!st) co_return Fail(st.error());
  co_return net::ConnPtr(*st);
}

Task<void> Client::Scavenger() {
  // Keeps the client alive while the loop runs, so with AutoExpire set it takes Close to end it.
  auto self = shared_from_this();
  struct Entry {
    mux::SessionPtr session;
    net::TimePoint deadline;
  };
  std::vector<Entry> list;
  auto next_tick = net::Clock::now() + std::chrono::seconds(5);
  while (!ctx_.Err()) {
    co_await sc_wake_->Wait(next_tick);
    if (ctx_.Err()) break;
    {
      std::lock_guard l(sc_mu_);
      // With AutoExpire 300 and ScavengeTTL 600, a session leaves the ring 300 seconds after its
      // dial and is due for closing at 900.
      for (auto& s : sc_queue_)
        list.push_back({std::move(s.session), s.expiry + std::chrono::seconds(config_.ScavengeTTL)});
      sc_queue_.clear();
    }
    sc_space_->Notify();
    const auto now = net::Clock::now();
    // An early wake only empties the queue, making room for waiting openers; the sweep itself
    // keeps its five-second pace.
    if (now < next_tick) continue;
    next_tick = now + std::chrono::seconds(5);
    std::vector<Entry> keep;
    for (auto& e : list) {
      const auto where = e.session->Conn()->LocalAddr().String();
      if (e.session->IsClosed()) {
        log::Debugln("scavenger: session normally closed: %s", where);
      } else if (now > e.deadline) {
        e.session->Close();
        log::Debugln("scavenger: session closed due to ttl: %s", where);
      } else {
        keep.push_back(std::move(e));
      }
    }
    list = std::move(keep);
  }
}

}  // namespace nimbra::kcptun
