/*
 * Keeps sessions for reuse. CreateStream takes the newest idle session or dials a new one, and the
 * stream's die hook brings the session back when the stream ends. Open sessions are listed by
 * sequence number and idle ones by its complement, each map under its own lock, and a session's
 * die hook removes it from both.
 */
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "transport/anytls/session/session.h"

namespace nimbra::anytls::session {

namespace {
using Duration = std::chrono::steady_clock::duration;
Duration AtLeast(Duration d) { return d <= std::chrono::seconds(5) ? Duration(std::chrono::seconds(30)) : d; }
}  // namespace

std::shared_ptr<Client> Client::New(DialOutFunc dial, padding::HolderPtr padding, Duration check_interval,
                                    Duration idle_timeout, int min_idle) {
  auto c = std::shared_ptr<Client>(new Client());
  c->dial_ = std::move(dial);
  c->padding_ = std::move(padding);
  c->check_ = AtLeast(check_interval);
  c->timeout_ = AtLeast(idle_timeout);
  c->min_idle_ = min_idle;
  // The task gets only a weak pointer, so the sweep does not keep the pool alive.
  task::Spawn(task::TimerExecutor(), Sweep(c, c->check_), "anytls idle sweep");
  return c;
}

Client::~Client() { (void)Close(); }

Task<void> Client::Sweep(std::weak_ptr<Client> weak, Duration every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    auto [ec] = co_await timer.async_wait(use_nothrow);
    if (ec) co_return;
    // The strong pointer lasts for one pass and is gone before the next wait, so the pool can be
    // destroyed in between.
    auto c = weak.lock();
    if (!c) co_return;
    c->IdleCleanupExpTime(std::chrono::steady_clock::now() - c->timeout_);
    if (c->closed_.load()) co_return;
  }
}

SessionPtr Client::GetIdleSession() {
  std::lock_guard l(idle_mu_);
  if (idle_.empty()) return nullptr;
  // Keys are ~seq, so the first entry has the highest sequence number and is the newest session.
  auto s = std::move(idle_.begin()->second);
  idle_.erase(idle_.begin());
  return s;
}

size_t Client::IdleCount() const {
  std::lock_guard l(idle_mu_);
  return idle_.size();
}

Task<Result<SessionPtr>> Client::CreateSession(task::Context ctx) {
  auto c = co_await dial_(std::move(ctx));
  if (!c) co_return Fail(c.error());
  auto s = Session::NewClient(std::move(*c), padding_);
  const uint64_t seq = ++counter_;
  s->seq = seq;
  std::weak_ptr<Client> weak = weak_from_this();
  // A weak pointer avoids a cycle, as the pool holds the session and the session holds this hook.
  s->SetDieHook([weak, seq] {
    auto self = weak.lock();
    if (!self) return;
    SessionPtr idle, open;  // dropped after the locks
    {
      std::lock_guard l(self->idle_mu_);
      if (auto it = self->idle_.find(~seq); it != self->idle_.end()) {
        idle = std::move(it->second);
        self->idle_.erase(it);
      }
    }
    {
      std::lock_guard l(self->sessions_mu_);
      if (auto it = self->sessions_.find(seq); it != self->sessions_.end()) {
        open = std::move(it->second);
        self->sessions_.erase(it);
      }
    }
  });
  {
    std::lock_guard l(sessions_mu_);
    // Close sets closed_ before it takes this lock, so a session made meanwhile is either in the
    // map that Close empties or is closed just below.
    if (!closed_.load()) sessions_[seq] = s;
  }
  if (closed_.load()) {
    (void)s->Close();
    co_return Fail(ErrClosedPipe);
  }
  s->Run();
  co_return s;
}

void Client::ReturnToPool(const SessionPtr& s) {
  if (s->IsClosed()) return;
  if (closed_.load()) {
    (void)s->Close();
    return;
  }
  std::lock_guard l(idle_mu_);
  s->idle_since = std::chrono::steady_clock::now();
  idle_[~s->seq] = s;
}

Task<Result<StreamPtr>> Client::CreateStream(task::Context ctx) {
  if (closed_.load()) co_return Fail(ErrClosedPipe);
  auto s = GetIdleSession();
  if (!s) {
    auto made = co_await CreateSession(std::move(ctx));
    if (!made) co_return Fail(made.error().Wrap("failed to create session"));
    s = std::move(*made);
  }
  auto st = s->OpenStream();
  if (!st) {
    (void)s->Close();
    co_return Fail(st.error().Wrap("failed to create stream"));
  }
  // The hook holds the session, which keeps it alive while it is out of the idle map.
  std::weak_ptr<Client> weak = weak_from_this();
  (*st)->SetDieHook([weak, s] {
    if (auto self = weak.lock()) self->ReturnToPool(s);
    else (void)s->Close();
  });
  co_return std::move(*st);
}

void Client::IdleCleanupExpTime(std::chrono::steady_clock::time_point limit) {
  std::vector<SessionPtr> drop;
  {
    std::lock_guard l(idle_mu_);
    int kept = 0;
    const auto now = std::chrono::steady_clock::now();
    // Runs from newest to oldest, so the minimum is met by the newest sessions. With a minimum of
    // 2 and five expired, the first two get a new idle time and three are dropped.
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& s = it->second;
      if (s->idle_since >= limit || kept < min_idle_) {
        if (s->idle_since < limit) s->idle_since = now;
        ++kept;
        ++it;
        continue;
      }
      drop.push_back(std::move(s));
      it = idle_.erase(it);
    }
  }
  // Closed after the lock is released, because the session's die hook takes idle_mu_ itself.
  for (auto& s : drop) (void)s->Close();
}

Result<> Client::Close() {
  closed_.store(true);
  std::unordered_map<uint64_t, SessionPtr> all;
  {
    std::lock_guard l(sessions_mu_);
    // The map is emptied first, so that die hooks can take sessions_mu_ and do not change the map
    // during the loop.
    all.swap(sessions_);
  }
  for (auto& [seq, s] : all) (void)s->Close();
  return Ok();
}

}  // namespace nimbra::anytls::session
