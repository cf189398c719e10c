// The half-closable pipe between a tunnel session's requests and the Sudoku
// server: a rendezvous per direction (the writer's bytes are offered in
// place until a reader took them), each side closable on its own.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstring>

#include "common/net/deadline/pipe_deadline.h"
#include "common/task/sync.h"
#include "transport/sudoku/tunnel/tunnel.h"

namespace nimbra::sudoku::tunnel {

using namespace asio::experimental::awaitable_operators;

namespace {

// One direction's state, guarded by Shared::mu. data and len point into the writer's own buffer,
// so they hold only while offered is set; took and taken carry the reader's answer back.
struct Direction {
  const std::byte* data = nullptr;
  size_t len = 0;
  bool offered = false, took = false;
  size_t taken = 0;
  task::Event writer_wake;
  std::vector<task::Event> reader_wakes;
  bool writing = false;  // one write at a time, so its bytes stay in one run
  std::vector<task::Event> write_waiters;
};

struct Shared {
  std::mutex mu;
  // Index i is the end whose side was closed. A flag turns true once and its event is set after
  // it, so a woken waiter finds the flag already true.
  bool read_closed[2] = {false, false}, write_closed[2] = {false, false};
  task::Event read_closed_ev[2], write_closed_ev[2];
  Direction dir[2];  // dir[i]: the writes of end i
};

// Returns when the first of the four events fires; the || operator cancels the other waits. It
// does not say which one fired, so callers look at the shared state again under the lock.
Task<void> WaitAny(task::Event a, task::Event b, task::Event c, task::Event d) {
  auto wa = a.Wait();
  auto wb = b.Wait();
  auto wc = c.Wait();
  auto wd = d.Wait();
  co_await (std::move(wa) || std::move(wb) || std::move(wc) || std::move(wd));
}

class End final : public HalfPipeEnd {
 public:
  End(std::shared_ptr<Shared> sh, int i, Executor ex) : sh_(std::move(sh)), i_(i), ex_(std::move(ex)) {}
  // Dropping an end closes both of its sides, which wakes a peer still waiting on it.
  ~End() override { (void)Close(); }

  Executor GetExecutor() const override { return ex_; }

  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    // An end reads what its peer writes: end 0 takes from dir[1], end 1 from dir[0].
    auto& d = sh_->dir[1 - i_];
    for (;;) {
      task::Event wake;
      auto dl = rd_.Wait();
      {
        std::lock_guard l(sh_->mu);
        // The order of the checks decides the result: this side's own close wins over the peer's
        // end of stream, and both win over the deadline. A passed deadline fails the read even
        // when bytes are on offer.
        if (sh_->read_closed[i_]) co_return Fail(ErrClosedPipe);
        if (sh_->write_closed[1 - i_]) co_return Fail(ErrEOF);
        if (dl.IsSet()) co_return Fail(Error(ErrTimeout).Wrap("read pipe"));
        if (d.offered) {
          const size_t n = std::min(buf.size(), d.len);
          // The copy runs under the lock. The writer needs the same lock to withdraw its offer
          // before it returns, so its buffer is still valid here.
          if (n) std::memcpy(buf.data(), d.data, n);
          d.offered = false;
          d.took = true;
          d.taken = n;
          d.writer_wake.Set();
          co_return n;
        }
        // Registered under the same lock as the checks above, so an offer made right after the
        // unlock finds this event and sets it.
        d.reader_wakes.push_back(wake);
      }
      co_await WaitAny(wake, sh_->read_closed_ev[i_], sh_->write_closed_ev[1 - i_], dl);
    }
  }

  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (buf.empty()) co_return size_t(0);
    auto& d = sh_->dir[i_];
    // The write lock.
    for (;;) {
      task::Event wake;
      {
        std::lock_guard l(sh_->mu);
        if (sh_->write_closed[i_] || sh_->read_closed[1 - i_]) co_return Fail(ErrClosedPipe);
        if (!d.writing) {
          d.writing = true;
          break;
        }
        d.write_waiters.push_back(wake);
      }
      // WaitAny wants four events and there are three here, so wake fills two slots.
      co_await WaitAny(wake, sh_->write_closed_ev[i_], sh_->read_closed_ev[1 - i_], wake);
    }
    // WriteLocked has several exits; taking its result first lets the writing flag be cleared in
    // one place for success and failure alike.
    auto r = co_await WriteLocked(buf);
    {
      std::lock_guard l(sh_->mu);
      d.writing = false;
      // Wakes the whole queue: one writer gets the flag, the others queue again.
      for (auto& e : d.write_waiters) e.Set();
      d.write_waiters.clear();
    }
    co_return r;
  }

  Result<> Close() override {
    (void)CloseRead();
    return CloseWrite();
  }
  Result<> CloseWrite() override {
    {
      std::lock_guard l(sh_->mu);
      if (sh_->write_closed[i_]) return Ok();
      sh_->write_closed[i_] = true;
    }
    sh_->write_closed_ev[i_].Set();
    return Ok();
  }
  Result<> CloseRead() override {
    {
      std::lock_guard l(sh_->mu);
      if (sh_->read_closed[i_]) return Ok();
      sh_->read_closed[i_] = true;
    }
    sh_->read_closed_ev[i_].Set();
    return Ok();
  }

  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  void SetAddresses(net::Addr local, net::Addr remote) override {
    local_ = std::move(local);
    remote_ = std::move(remote);
  }
  Result<> SetReadDeadline(net::TimePoint t) override {
    rd_.Set(t);
    return Ok();
  }
  Result<> SetWriteDeadline(net::TimePoint t) override {
    wr_.Set(t);
    return Ok();
  }

 private:
  Task<Result<size_t>> WriteLocked(net::ConstBytes buf) {
    auto& d = sh_->dir[i_];
    size_t done = 0;
    while (done < buf.size()) {
      auto dl = wr_.Wait();
      {
        std::lock_guard l(sh_->mu);
        if (sh_->write_closed[i_] || sh_->read_closed[1 - i_]) co_return Fail(ErrClosedPipe);
        if (dl.IsSet()) co_return Fail(Error(ErrTimeout).Wrap("write pipe"));
        d.data = buf.data() + done;
        d.len = buf.size() - done;
        d.offered = true;
        d.took = false;
        // A fresh event per offer, so one set in the previous round cannot end this wait early.
        d.writer_wake = task::Event();
        for (auto& e : d.reader_wakes) e.Set();
        d.reader_wakes.clear();
      }
      auto wake = d.writer_wake;
      co_await WaitAny(wake, sh_->write_closed_ev[i_], sh_->read_closed_ev[1 - i_], dl);
      std::lock_guard l(sh_->mu);
      // Checked before the close and the deadline: bytes a reader has copied count as taken
      // whatever happened meanwhile. If a 40-byte read meets a 100-byte write, done becomes 40 and
      // the next round offers the remaining 60.
      if (d.took) {
        d.took = false;
        done += d.taken;
        continue;
      }
      // Withdrawn: nobody took it before the close or the deadline.
      d.offered = false;
      if (dl.IsSet() && !sh_->write_closed[i_] && !sh_->read_closed[1 - i_])
        co_return Fail(Error(ErrTimeout).Wrap("write pipe"));
      co_return Fail(ErrClosedPipe);
    }
    co_return done;
  }

  std::shared_ptr<Shared> sh_;
  int i_;
  Executor ex_;
  net::deadline::PipeDeadline rd_, wr_;
  net::Addr local_{"pipe", {}, "pipe"}, remote_{"pipe", {}, "pipe"};
};

}  // namespace

// Both ends own the Shared state jointly, so it lives until the later of them is gone.
std::pair<std::shared_ptr<HalfPipeEnd>, std::shared_ptr<HalfPipeEnd>> NewHalfPipe(const Executor& a,
                                                                                  const Executor& b) {
  auto sh = std::make_shared<Shared>();
  return {std::make_shared<End>(sh, 0, a), std::make_shared<End>(sh, 1, b)};
}

}  // namespace nimbra::sudoku::tunnel
