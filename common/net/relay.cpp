#include "common/net/relay.h"


#include "common/net/deadline/conn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/splice.h"
#include "common/task/spawn.h"

namespace nimbra::net {

using detail::Counters;

namespace {

constexpr int kMaxThroughTransfers = 10;

Conn* UnwrapReader(Conn* c, Counters& out) {
  while (c->ReaderReplaceable() && c->Upstream()) {
    if (auto* k = c->ReadCounter()) out.list.push_back(k);
    c = c->Upstream();
  }
  return c;
}

Conn* UnwrapWriter(Conn* c, Counters& out) {
  while (c->WriterReplaceable() && c->Upstream()) {
    if (auto* k = c->WriteCounter()) out.list.push_back(k);
    c = c->Upstream();
  }
  return c;
}

// One buffer from s to d: true when bytes moved, false at end of stream.
Task<Result<bool>> Transfer(Conn& s, Conn& d, const Counters& rc, const Counters& wc, uint64_t& total) {
  pool::Buffer buf(pool::kRelayBufferSize);
  auto r = co_await s.Read(buf.Storage().first(pool::kRelayBufferSize));
  if (!r) {
    if (r.error().Is(ErrEOF)) co_return false;
    co_return Fail(r.error());
  }
  size_t n = *r;
  rc.Count(n);
  if (n == 0) co_return true;
  auto w = co_await d.Write(buf.Storage().first(n));
  if (!w) co_return Fail(w.error());
  wc.Count(n);
  total += n;
  co_return true;
}

Task<Result<>> WriteCached(Conn& d, ConstBytes data, const Counters& rc, const Counters& wc, uint64_t& total) {
  rc.Count(data.size());
  auto w = co_await d.Write(data);
  if (!w) co_return Fail(w.error());
  wc.Count(data.size());
  total += data.size();
  co_return Ok();
}

}  // namespace

HandshakeFailure* FindHandshakeHook(Conn* c) {
  for (; c; c = c->Upstream())
    if (auto* h = c->HandshakeFailureHook()) return h;
  return nullptr;
}

Task<CopyResult> Copy(ConnPtr dst, ConnPtr src, CopyOptions options) {
  CopyResult res;
  Counters rc, wc;
  Conn* s = nullptr;
  Conn* d = nullptr;
  int through = 0;
  Result<> outcome;
  bool ended = false;
  for (;;) {
    rc.list.clear();
    wc.list.clear();
    s = UnwrapReader(src.get(), rc);
    d = UnwrapWriter(dst.get(), wc);
    if (auto cached = s->ReadCached(); cached && !cached->Empty()) {
      outcome = co_await WriteCached(*d, cached->Content(), rc, wc, res.bytes);
      if (!outcome) break;
      continue;
    }
    if (through < kMaxThroughTransfers && (s->ReaderPossiblyReplaceable() || d->WriterPossiblyReplaceable())) {
      ++through;
      auto t = co_await Transfer(*s, *d, rc, wc, res.bytes);
      if (!t) {
        outcome = Fail(t.error());
        break;
      }
      if (!*t) {
        ended = true;
        break;
      }
      continue;
    }
    break;
  }
  // The steady state between the innermost ends, in this frame: an idle
  // direction keeps its whole stack of frames, so one level fewer counts.
  // Between two kernel sockets a flow starts through pooled buffers and turns
  // to splice(2) once it has proved long: most flows are short, and those
  // never touch a pipe.
  if (outcome && !ended) {
    auto ex = co_await asio::this_coro::executor;
    const bool native_src = s->NativeHandle() >= 0 && s->GetExecutor() == ex;
    const bool can_splice = options.splice && native_src && d->NativeHandle() >= 0 && d->GetExecutor() == ex;
    bool waitable_src = s->GetExecutor() == ex;
    const uint64_t start = res.bytes;
    bool more = false;
    for (;;) {
      if (can_splice && res.bytes - start >= options.splice_after) {
        detail::Splicer sp;
        auto opened = sp.Open(*s, *d);
        if (opened || !opened.error().Is(ErrNotSupported)) {  // no pipe: go on through buffers
          outcome = opened;
          while (outcome) {
            auto need = sp.Step(*s, *d, rc, wc, res.bytes);
            if (!need) {
              outcome = Fail(need.error());
            } else if (*need == detail::Splicer::Need::kDone) {
              break;
            } else if (*need == detail::Splicer::Need::kReadable) {
              outcome = co_await s->WaitReadable();
            } else {
              outcome = co_await d->WaitWritable();
            }
          }
          break;
        }
      }
      // A source is waited on before a buffer is taken, so an idle direction
      // holds no buffer (a protocol layer answers for the socket below it,
      // one that cannot once with ErrNotSupported); after a read that filled
      // the buffer more is likely queued, and the wait would only cost a
      // reactor turn.
      if (waitable_src && !more) {
        auto w = co_await s->WaitReadable();
        if (!w && w.error().Is(ErrNotSupported)) {
          waitable_src = false;
        } else if (!w) {
          outcome = Fail(w.error());
          break;
        }
      }
      uint64_t before = res.bytes;
      auto t = co_await Transfer(*s, *d, rc, wc, res.bytes);
      if (!t) {
        outcome = Fail(t.error());
        break;
      }
      if (!*t) break;
      more = res.bytes - before == pool::kRelayBufferSize;
    }
  }
  if (!outcome) {
    res.err = outcome.error();
    if (res.bytes == 0) {
      if (auto* hook = FindHandshakeHook(src.get())) co_await hook->HandshakeFailed(*res.err);
    }
  }
  co_return res;
}

void CloseWrite(Conn& c) {
  for (Conn* l = &c; l; l = l->Upstream()) {
    auto r = l->CloseWrite();
    if (r || !r.error().Is(ErrNotSupported)) return;
  }
  (void)c.Close();
}

bool NeedHandshake(const Conn& c) {
  for (const Conn* l = &c; l; l = l->Upstream())
    if (l->NeedHandshake()) return true;
  return false;
}

ConnPtr NewDeadlineConn(ConnPtr c) {
  for (Conn* l = c.get(); l; l = l->Upstream()) {
    if (deadline::IsPipe(l) || dynamic_cast<deadline::Conn*>(l)) return c;
    if (!l->ReaderReplaceable()) break;
  }
  return deadline::NewConn(std::move(c));
}

namespace {

struct CloseOnExit {
  ConnPtr left, right;
  ~CloseOnExit() {
    (void)left->Close();
    (void)right->Close();
  }
};

// True when every layer above the bottom passes writes through and the
// bottom is a kernel socket: its half-close is a shutdown(2) that a close
// right after it makes redundant.
bool PlainSocket(Conn& c) {
  Conn* l = &c;
  for (; l->Upstream(); l = l->Upstream())
    if (!l->WriterReplaceable()) return false;
  return l->NativeHandle() >= 0;
}

// `last`: the other direction has ended too, so both ends close next.
void EndDirection(Conn& dst, const CopyResult& r, bool last) {
  if (r.err)
    (void)dst.Close();
  else if (!last || !PlainSocket(dst))
    CloseWrite(dst);
}

// The right-to-left direction runs as a task of its own on the relay's
// executor; its completion (on that executor too) wakes the relay's wait.
// The wait is a stored completion handler rather than a timer: adding a timer
// that becomes the earliest re-arms the reactor's timerfd, once per relay.
struct SecondDirection {
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Complete() = 0;
  };
  template <typename Handler>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(Handler h) : handler(std::move(h)) {}
    void Complete() override { std::move(handler)(); }
    Handler handler;
  };

  explicit SecondDirection(Executor e) : ex(std::move(e)) {}
  Executor ex;
  bool done = false;
  bool first_done = false;  // the relay's own direction ended
  std::unique_ptr<Waiter> waiter;

  void Wake() {
    if (!waiter) return;
    asio::post(ex, [w = std::move(waiter)] { w->Complete(); });
  }
  void Finish() {
    done = true;
    Wake();
  }
};

// Stores the waiting coroutine's handler; a cancellation of the wait wakes it
// too. A named type rather than a lambda in the co_await operand, which g++ 12
// mishandles.
struct StoreWaiter {
  std::weak_ptr<SecondDirection> second;
  template <typename Handler>
  void operator()(Handler handler) const {
    auto s = second.lock();
    if (!s) return;
    auto slot = asio::get_associated_cancellation_slot(handler);
    s->waiter = std::make_unique<SecondDirection::WaiterOf<Handler>>(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([weak = second](asio::cancellation_type) {
        if (auto d = weak.lock()) d->Wake();
      });
    }
  }
};

// Completes when the second direction is done, or when the wait is cancelled.
// Taken by reference: the relay's frame owns it for the whole wait.
Task<void> WaitFor(const std::shared_ptr<SecondDirection>& s) {
  if (s->done) co_return;
  StoreWaiter init{s};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(init, asio::use_awaitable);
}

// A direction that ends by an exception ends like one that failed: its
// destination is closed fully, so the other direction ends too and the relay
// never waits on a copy that will not finish.
CopyResult Faulted(std::exception_ptr e) {
  task::ReportFault("relay", e);
  return CopyResult{0, Error::New("relay: exception in copy")};
}

}  // namespace

Task<void> Relay(ConnPtr left, ConnPtr right, CopyOptions options) {
  CloseOnExit closer{left, right};
  auto ex = co_await asio::this_coro::executor;
  auto second = std::make_shared<SecondDirection>(ex);
  asio::co_spawn(ex, Copy(left, right, options), [left, second](std::exception_ptr e, CopyResult r) {
    EndDirection(*left, e ? Faulted(e) : r, second->first_done);
    second->Finish();
  });
  CopyResult r;
  std::exception_ptr fault;
  try {
    r = co_await Copy(right, left, options);
  } catch (...) {
    fault = std::current_exception();
  }
  second->first_done = true;
  EndDirection(*right, fault ? Faulted(fault) : r, second->done);
  co_await WaitFor(second);
}

}  // namespace nimbra::net
