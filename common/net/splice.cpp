#include "common/net/splice.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <vector>

namespace nimbra::net::detail {

namespace {

// The pipe is grown to this (the unprivileged limit is 1 MiB), so that one
// splice moves what the socket has queued in fewer calls.
constexpr size_t kChunk = 256 * 1024;

// splice has no MSG_NOSIGNAL: a write to a reset peer raises SIGPIPE for the
// calling thread. Threads that splice keep SIGPIPE blocked and take a pending
// one back after EPIPE.
void BlockSigpipeOnce() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

void DrainSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

// Empty pipes of this thread, kept for the next flow that splices: making one
// costs a pipe2 and a resize, closing it two closes. Only a few directions of
// one worker have bytes in flight at the same moment, so a few are kept.
constexpr size_t kSparePipes = 16;

struct PipePool {
  struct Pipe {
    std::array<int, 2> fd;
    size_t size;
  };
  std::vector<Pipe> spare;
  ~PipePool() {
    for (auto& p : spare) {
      ::close(p.fd[0]);
      ::close(p.fd[1]);
    }
  }
  bool Take(int out[2], size_t& size) {
    if (spare.empty()) {
      if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) return false;
      int got = ::fcntl(out[1], F_SETPIPE_SZ, static_cast<int>(kChunk));
      size = got > 0 ? static_cast<size_t>(got) : 65536;
      return true;
    }
    auto p = spare.back();
    spare.pop_back();
    out[0] = p.fd[0];
    out[1] = p.fd[1];
    size = p.size;
    return true;
  }
  void Give(int fd[2], size_t size) {
    if (spare.size() < kSparePipes) {
      spare.push_back({{fd[0], fd[1]}, size});
    } else {
      ::close(fd[0]);
      ::close(fd[1]);
    }
  }
};

PipePool& Pipes() {
  thread_local PipePool pool;
  return pool;
}

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

Splicer::~Splicer() {
  if (pipe_[0] < 0) return;
  if (in_pipe_ == 0) {
    Release();
  } else {  // bytes of a flow that ended mid-way: the pipe is nobody's now
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
}

void Splicer::Release() {
  Pipes().Give(pipe_, chunk_);
  pipe_[0] = pipe_[1] = -1;
}

size_t Splicer::SparePipes() { return Pipes().spare.size(); }

Result<> Splicer::Open(Conn& src, Conn& dst) {
  // A pipe is taken here once, so that a thread that can make none falls
  // back to buffers before any byte moved; Step gives it back when idle.
  if (!Pipes().Take(pipe_, chunk_)) {
    pipe_[0] = pipe_[1] = -1;
    return Fail(ErrNotSupported);
  }
  BlockSigpipeOnce();
  sfd_ = src.NativeHandle();
  dfd_ = dst.NativeHandle();
  if (sfd_ < 0 || dfd_ < 0) return Fail(ErrClosed);
  SetNonBlocking(sfd_);
  SetNonBlocking(dfd_);
  return Ok();
}

// The descriptors are looked up again before every call: a Close from the
// other direction runs on this executor between our calls and makes them -1,
// so a number reused by another socket is never touched.
Result<Splicer::Need> Splicer::Step(Conn& src, Conn& dst, const Counters& rc, const Counters& wc,
                                    uint64_t& total) {
  for (;;) {
    if (in_pipe_ == 0) {
      if (src.NativeHandle() != sfd_) return Fail(ErrClosed);
      if (pipe_[0] < 0 && !Pipes().Take(pipe_, chunk_)) return Fail(Error::FromErrno(errno, "pipe2"));
      ssize_t n = ::splice(sfd_, nullptr, pipe_[1], nullptr, chunk_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) return Need::kDone;
      if (n < 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN) {
          Release();  // empty: an idle direction holds no pipe
          return Need::kReadable;
        }
        return Fail(Error::FromErrno(e, "splice"));
      }
      in_pipe_ = static_cast<size_t>(n);
      rc.Count(in_pipe_);
    }
    while (in_pipe_ > 0) {
      if (dst.NativeHandle() != dfd_) return Fail(ErrClosed);
      ssize_t m = ::splice(pipe_[0], nullptr, dfd_, nullptr, in_pipe_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        in_pipe_ -= static_cast<size_t>(m);
        total += static_cast<uint64_t>(m);
        wc.Count(static_cast<size_t>(m));
        continue;
      }
      int e = m < 0 ? errno : EPIPE;
      if (e == EINTR) continue;
      if (e == EAGAIN) return Need::kWritable;
      if (e == EPIPE) DrainSigpipe();
      return Fail(Error::FromErrno(e, "splice"));
    }
  }
}

}  // namespace nimbra::net::detail
