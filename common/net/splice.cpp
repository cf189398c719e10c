#include "common/net/splice.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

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

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

Splicer::~Splicer() {
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  if (pipe_[1] >= 0) ::close(pipe_[1]);
}

Result<> Splicer::Open(Conn& src, Conn& dst) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipe_[0] = pipe_[1] = -1;
    return Fail(ErrNotSupported);
  }
  int pipe_size = ::fcntl(pipe_[1], F_SETPIPE_SZ, static_cast<int>(kChunk));
  chunk_ = pipe_size > 0 ? static_cast<size_t>(pipe_size) : 65536;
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
      ssize_t n = ::splice(sfd_, nullptr, pipe_[1], nullptr, chunk_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) return Need::kDone;
      if (n < 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN) return Need::kReadable;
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
