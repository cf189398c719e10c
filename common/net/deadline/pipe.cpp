#include "common/net/deadline/pipe.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/deadline/pipe_deadline.h"
#include "common/task/sync.h"

namespace nimbra::net::deadline {

using namespace asio::experimental::awaitable_operators;

namespace {

// One direction: the writer offers its remaining bytes in place (it stays
// suspended until a reader took some or it withdrew the offer), a reader
// copies what fits under the lock and reports the count.
struct Direction {
  const std::byte* data = nullptr;
  size_t len = 0;
  bool offered = false;
  bool took = false;
  size_t taken = 0;
  std::optional<task::Event> writer_wake;
  std::vector<task::Event> reader_wakes;

  void WakeReaders() {
    for (auto& e : reader_wakes) e.Set();
    reader_wakes.clear();
  }
};

struct Shared {
  std::mutex mu;
  bool closed[2] = {false, false};
  // Why end i was closed, when its owner knew: the other end's operations
  // fail with it in place of the plain end of stream or closed pipe.
  std::optional<Error> cause[2];
  task::Event closed_ev;  // either end closed
  Direction dir[2];       // dir[i]: the writes of end i
};

Error ReadError(const ErrorKind& k) { return Error(k).Wrap("read pipe"); }
Error WriteError(const ErrorKind& k) { return Error(k).Wrap("write pipe"); }

Task<void> WaitAny(task::Event a, task::Event b, task::Event c) {
  auto wa = a.Wait();
  auto wb = b.Wait();
  auto wc = c.Wait();
  co_await (std::move(wa) || std::move(wb) || std::move(wc));
}

}  // namespace

class PipeEnd final : public net::Conn, public net::HandshakeFailure {
 public:
  PipeEnd(std::shared_ptr<Shared> sh, int index, Executor ex)
      : sh_(std::move(sh)), i_(index), ex_(std::move(ex)), wr_mu_(ex_, 1) {}

  Executor GetExecutor() const override { return ex_; }

  Task<Result<size_t>> Read(MutableBytes buf) override {
    return Take([buf](ConstBytes chunk) -> Result<size_t> {
      size_t n = std::min(buf.size(), chunk.size());
      if (n) std::memcpy(buf.data(), chunk.data(), n);
      return n;
    });
  }

  Task<Result<pool::Buffer>> ReadBuffer() {
    pool::Buffer out;
    auto opts = opts_;
    auto copy_out = [&out, opts](ConstBytes chunk) -> Result<size_t> {
      size_t room = opts.mtu > 0 ? opts.mtu : 32768;
      pool::Buffer b(opts.front_headroom + room + opts.rear_headroom);
      b.Reserve(opts.front_headroom);
      // Rear headroom stays free behind the data.
      size_t n = std::min(room, chunk.size());
      if (!chunk.empty() && n == 0) return Fail(ErrShortBuffer);
      b.Write(chunk.first(n));
      out = std::move(b);
      return n;
    };
    auto r = co_await Take(copy_out);
    if (!r) co_return Fail(r.error());
    co_return std::move(out);
  }

  Task<Result<size_t>> Write(ConstBytes buf) override;

  Result<> Close() override {
    {
      std::lock_guard lock(sh_->mu);
      sh_->closed[i_] = true;
    }
    sh_->closed_ev.Set();
    return Ok();
  }

  // The side that serves this end could not reach what the other end asked
  // for: the other end learns why (a refused dial, say) instead of a bare
  // closed pipe.
  HandshakeFailure* HandshakeFailureHook() override { return this; }
  Task<void> HandshakeFailed(const Error& err) override {
    {
      std::lock_guard lock(sh_->mu);
      if (!sh_->closed[i_]) sh_->cause[i_] = err;
      sh_->closed[i_] = true;
    }
    sh_->closed_ev.Set();
    co_return;
  }

  Addr LocalAddr() const override { return PipeAddr(); }
  Addr RemoteAddr() const override { return PipeAddr(); }

  Result<> SetReadDeadline(TimePoint t) override {
    if (AnyClosed()) return Fail(ErrClosedPipe);
    rd_.Set(t);
    return Ok();
  }
  Result<> SetWriteDeadline(TimePoint t) override {
    if (AnyClosed()) return Fail(ErrClosedPipe);
    wr_.Set(t);
    return Ok();
  }

  void SetReadWaitOptions(const ReadWaitOptions& o) { opts_ = o; }

 private:
  static Addr PipeAddr() { return Addr{"pipe", {}, "pipe"}; }
  bool AnyClosed() {
    std::lock_guard lock(sh_->mu);
    return sh_->closed[0] || sh_->closed[1];
  }
  // The error of a write that meets a closed pipe (sh_->mu held).
  Error ClosedError() const {
    if (!sh_->closed[i_] && sh_->cause[1 - i_]) return *sh_->cause[1 - i_];
    return Error(ErrClosedPipe);
  }

  // Waits for a chunk of the peer's write and lets `copy` take from it.
  Task<Result<size_t>> Take(std::function<Result<size_t>(ConstBytes)> copy) {
    auto& d = sh_->dir[1 - i_];
    for (;;) {
      task::Event wake;
      auto dl = rd_.Wait();
      {
        std::lock_guard lock(sh_->mu);
        if (sh_->closed[i_]) co_return Fail(ErrClosedPipe);
        if (sh_->closed[1 - i_]) co_return Fail(sh_->cause[1 - i_] ? *sh_->cause[1 - i_] : Error(ErrEOF));
        if (dl.IsSet()) co_return Fail(ReadError(ErrTimeout));
        if (d.offered) {
          auto r = copy(ConstBytes(d.data, d.len));
          if (!r) co_return Fail(ReadError(ErrShortBuffer));
          d.offered = false;
          d.took = true;
          d.taken = *r;
          if (d.writer_wake) d.writer_wake->Set();
          co_return *r;
        }
        d.reader_wakes.push_back(wake);
      }
      co_await WaitAny(wake, sh_->closed_ev, dl);
    }
  }

  std::shared_ptr<Shared> sh_;
  int i_;
  Executor ex_;
  PipeDeadline rd_, wr_;
  // Keeps one write's bytes together when several tasks write to one end.
  task::Channel<bool> wr_mu_;
  ReadWaitOptions opts_;
};

Task<Result<size_t>> PipeEnd::Write(ConstBytes buf) {
  {
    std::lock_guard lock(sh_->mu);
    if (sh_->closed[0] || sh_->closed[1]) co_return Fail(ClosedError());
  }
  if (wr_.Passed()) co_return Fail(WriteError(ErrTimeout));
  auto [lock_ec] = co_await wr_mu_.async_send(boost::system::error_code{}, true, use_nothrow);
  if (lock_ec) co_return Fail(ErrClosedPipe);
  auto& d = sh_->dir[i_];
  auto sh = sh_;
  // However this write ends, the offer of our bytes is withdrawn and the lock
  // given back.
  struct Guard {
    PipeEnd* self;
    Direction* d;
    ~Guard() {
      {
        std::lock_guard lock(self->sh_->mu);
        d->offered = false;
        d->took = false;
        d->writer_wake.reset();
      }
      self->wr_mu_.try_receive([](boost::system::error_code, bool) {});
    }
  } guard{this, &d};

  size_t total = 0;
  bool once = true;
  while (once || total < buf.size()) {
    once = false;
    task::Event wake;
    {
      std::lock_guard lock(sh->mu);
      if (sh->closed[0] || sh->closed[1]) co_return Fail(ClosedError());
      if (wr_.Passed()) co_return Fail(WriteError(ErrTimeout));
      d.data = buf.data() + total;
      d.len = buf.size() - total;
      d.offered = true;
      d.took = false;
      d.writer_wake = wake;
      d.WakeReaders();
    }
    for (;;) {
      auto dl = wr_.Wait();
      co_await WaitAny(wake, sh->closed_ev, dl);
      std::lock_guard lock(sh->mu);
      if (d.took) {
        total += d.taken;
        d.took = false;
        d.writer_wake.reset();
        break;
      }
      if (sh->closed[0] || sh->closed[1]) co_return Fail(ClosedError());
      if (wr_.Passed()) co_return Fail(WriteError(ErrTimeout));
    }
  }
  co_return total;
}

std::pair<net::ConnPtr, net::ConnPtr> Pipe(const Executor& a, const Executor& b) {
  auto sh = std::make_shared<Shared>();
  return {std::make_shared<PipeEnd>(sh, 0, a), std::make_shared<PipeEnd>(sh, 1, b)};
}

bool IsPipe(const net::Conn* c) { return dynamic_cast<const PipeEnd*>(c) != nullptr; }

bool InitializeReadWaiter(net::Conn& pipe_end, const ReadWaitOptions& options) {
  if (auto* p = dynamic_cast<PipeEnd*>(&pipe_end)) p->SetReadWaitOptions(options);
  return false;
}

Task<Result<pool::Buffer>> WaitReadBuffer(net::Conn& pipe_end) {
  auto* p = dynamic_cast<PipeEnd*>(&pipe_end);
  if (!p) co_return Fail(ErrNotSupported);
  co_return co_await p->ReadBuffer();
}

}  // namespace nimbra::net::deadline
