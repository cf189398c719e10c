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

struct PipePair {
  int fd[2] = {-1, -1};
  ~PipePair() {
    if (fd[0] >= 0) ::close(fd[0]);
    if (fd[1] >= 0) ::close(fd[1]);
  }
};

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

Task<Result<>> SpliceCopy(Conn& src, Conn& dst, const Counters& rc, const Counters& wc, uint64_t& total) {
  PipePair p;
  if (::pipe2(p.fd, O_CLOEXEC | O_NONBLOCK) != 0) co_return Fail(ErrNotSupported);
  int pipe_size = ::fcntl(p.fd[1], F_SETPIPE_SZ, static_cast<int>(kChunk));
  const size_t chunk = pipe_size > 0 ? static_cast<size_t>(pipe_size) : 65536;
  BlockSigpipeOnce();
  // The descriptors are looked up again before every call: a Close from the
  // other direction runs on this executor between our calls and makes them -1,
  // so a number reused by another socket is never touched.
  const int sfd = src.NativeHandle();
  const int dfd = dst.NativeHandle();
  if (sfd < 0 || dfd < 0) co_return Fail(ErrClosed);
  SetNonBlocking(sfd);
  SetNonBlocking(dfd);
  size_t in_pipe = 0;
  for (;;) {
    if (in_pipe == 0) {
      if (src.NativeHandle() != sfd) co_return Fail(ErrClosed);
      ssize_t n = ::splice(sfd, nullptr, p.fd[1], nullptr, chunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) co_return Ok();
      if (n < 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN) {
          auto w = co_await src.WaitReadable();
          if (!w) co_return Fail(w.error());
          continue;
        }
        co_return Fail(Error::FromErrno(e, "splice"));
      }
      in_pipe = static_cast<size_t>(n);
      rc.Count(in_pipe);
    }
    while (in_pipe > 0) {
      if (dst.NativeHandle() != dfd) co_return Fail(ErrClosed);
      ssize_t m = ::splice(p.fd[0], nullptr, dfd, nullptr, in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        in_pipe -= static_cast<size_t>(m);
        total += static_cast<uint64_t>(m);
        wc.Count(static_cast<size_t>(m));
        continue;
      }
      int e = m < 0 ? errno : EPIPE;
      if (e == EINTR) continue;
      if (e == EAGAIN) {
        auto w = co_await dst.WaitWritable();
        if (!w) co_return Fail(w.error());
        continue;
      }
      if (e == EPIPE) DrainSigpipe();
      co_return Fail(Error::FromErrno(e, "splice"));
    }
  }
}

}  // namespace nimbra::net::detail
