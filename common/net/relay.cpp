#include "common/net/relay.h"

#include "common/net/deadline/conn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/splice.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"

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

// The steady state between the innermost ends.
Task<Result<>> CopyInner(Conn& s, Conn& d, const Counters& rc, const Counters& wc, uint64_t& total,
                         const CopyOptions& opt) {
  auto ex = co_await asio::this_coro::executor;
  bool native_src = s.NativeHandle() >= 0 && s.GetExecutor() == ex;
  if (opt.splice && native_src && d.NativeHandle() >= 0 && d.GetExecutor() == ex) {
    uint64_t before = total;
    auto r = co_await detail::SpliceCopy(s, d, rc, wc, total);
    if (r || !r.error().Is(ErrNotSupported) || total != before) co_return r;
  }
  bool more = false;
  for (;;) {
    // A kernel-socket source is waited on before a buffer is taken, so an
    // idle direction holds no buffer; after a read that filled the buffer
    // more is likely queued, and the wait would only cost a reactor turn.
    if (native_src && !more) {
      auto w = co_await s.WaitReadable();
      if (!w && !w.error().Is(ErrNotSupported)) co_return Fail(w.error());
    }
    uint64_t before = total;
    auto t = co_await Transfer(s, d, rc, wc, total);
    if (!t) co_return Fail(t.error());
    if (!*t) co_return Ok();
    more = total - before == pool::kRelayBufferSize;
  }
}

HandshakeFailure* FindHandshakeHook(Conn* c) {
  for (; c; c = c->Upstream())
    if (auto* h = c->HandshakeFailureHook()) return h;
  return nullptr;
}

}  // namespace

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
  if (outcome && !ended) outcome = co_await CopyInner(*s, *d, rc, wc, res.bytes, options);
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

struct SetOnExit {
  task::Event ev;
  ~SetOnExit() { ev.Set(); }
};

struct CloseOnExit {
  ConnPtr left, right;
  ~CloseOnExit() {
    (void)left->Close();
    (void)right->Close();
  }
};

void EndDirection(Conn& dst, const CopyResult& r) {
  if (r.err)
    (void)dst.Close();
  else
    CloseWrite(dst);
}

Task<void> RightToLeft(ConnPtr left, ConnPtr right, task::Event done, CopyOptions options) {
  SetOnExit signal{std::move(done)};
  auto r = co_await Copy(left, right, options);
  EndDirection(*left, r);
}

}  // namespace

Task<void> Relay(ConnPtr left, ConnPtr right, CopyOptions options) {
  CloseOnExit closer{left, right};
  auto ex = co_await asio::this_coro::executor;
  task::Event done;
  task::Spawn(ex, RightToLeft(left, right, done, options), "relay");
  auto r = co_await Copy(right, left, options);
  EndDirection(*right, r);
  co_await done.Wait();
}

}  // namespace nimbra::net
