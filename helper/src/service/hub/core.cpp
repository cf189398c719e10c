/*
 * Checks, starts, watches and kills one child process whose output is read into a ring of log
 * lines. StartCore parses the port, checks who may write the file and its folder, compares the
 * digest and kills the previous core; Spawn then forks and executes the very descriptor that was
 * hashed, and a detached thread per pipe runs ReadCorePipe. The current child sits in slot_ under
 * slot_mu_, and signals, waits and reaping go through its pidfd. A process can be reaped once, so
 * the exit code is stored in Child for later calls. StartCore takes start_mu_ before slot_mu_,
 * never the other way round.
 */
#include "helper/src/service/hub/core.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "common/utils/utf8.h"

extern char** environ;

namespace nimbra::helper {

namespace {

// Code points with the Unicode White_Space property.
bool IsWhiteSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence starting at s[i] and its code point, for text
// already known to be well-formed; a stray byte counts as one non-space unit.
size_t DecodeAt(std::string_view s, size_t i, uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // A lone continuation byte (0x80 to 0xBF) gets length 1 and becomes U+FFFD below, so a stray
  // 0x85 or 0xA0 byte is not mistaken for the white space code point of that number.
  size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    cp = b < 0x80 ? b : 0xFFFD;
    return 1;
  }
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For E3 80
  // 80 it leaves 3, and two shifts by six bits give 0x3000, a white space character.
  cp = b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

// Cuts whole characters from both ends and returns a view into s, which must outlive it.
std::string_view TrimWhiteSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    uint32_t cp;
    size_t len = DecodeAt(s, start, cp);
    if (!IsWhiteSpace(cp)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    size_t begin = end - 1;  // back up to the lead byte
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) begin--;
    uint32_t cp;
    size_t len = DecodeAt(s, begin, cp);
    // The decoded character has to end exactly at end; a malformed tail stops the trimming instead
    // of being split.
    if (begin + len != end || !IsWhiteSpace(cp)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

// A pidfd names this one process even after its pid is reused, and the kernel opens it
// close-on-exec.
int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdKill(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

// A core killed by SIGKILL gives 128 + 9 = 137.
int ExitCode(const siginfo_t& info) {
  // A core ended by a signal reads as the shell writes it.
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

// Waits at most `wait` for the process behind pidfd to end and reaps it.
bool WaitExit(int pidfd, std::chrono::milliseconds wait, std::optional<int>& code) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Computed anew on each round from the fixed deadline, so interrupting signals do not lengthen
    // the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    int r = ::poll(&p, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) == 0) code = ExitCode(info);
    return true;
  }
}

// On success the thread owns fd, and ReadCorePipe closes it; on failure it stays with the caller.
// The thread shares ownership of the ring, so it may outlive the CoreControl that started it.
Result<> StartReaderThread(const std::string& tag, int fd, std::shared_ptr<LogRing> ring) {
  try {
    std::thread([tag, fd, ring = std::move(ring)] { ReadCorePipe(tag, fd, *ring); }).detach();
    return Ok();
  } catch (const std::system_error& e) {
    return Fail(Error::FromCode(e.code(), "start " + tag + " reader"));
  }
}

// The owner must be root or the helper's effective user, group write is accepted for group 0
// alone, and write for others is refused. Mode 0775 passes with gid 0 and fails with gid 100.
bool OnlyTrustedWrite(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0) return false;
  return !(st.st_mode & S_IWOTH);
}

// Resets fd to -1, so cleanup paths may overlap without closing a number that has since been
// reused.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::optional<uint16_t> ParseCorePort(std::string_view arg) {
  std::string_view t = TrimWhiteSpace(arg);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint32_t v = 0;
  // Further signs and inner spaces fail here: " +08080 " gives 8080, while "++1" and "+ 80" give
  // nothing. The range check on every digit keeps v at 65535 or less before the next
  // multiplication, so it cannot overflow.
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::string Sha256OfFd(int fd) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return {};
  }
  char buf[4096];
  off_t at = 0;
  bool ok = true;
  for (;;) {
    // pread leaves the descriptor's own offset alone and always hashes from byte 0.
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
    at += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Runs until the stream ends, carrying an unfinished line over from one read to the next: "ab"
// followed by "c\nd" pushes "abc" and keeps "d".
void ReadCorePipe(const std::string& tag, int fd, LogRing& ring) {
  const std::string prefix = "[" + tag + "] ";
  std::vector<char> buf(8192);
  std::string line;
  bool cut = false;  // the line outgrew the limit; the rest up to its end is dropped
  bool at_end = false;
  auto emit = [&](std::string_view text) {
    if (cut) {
      // Up to three bytes of a character the cut split are dropped with it.
      size_t keep = text.size();
      while (keep + 3 > text.size() && keep > 0 && !utils::ValidUtf8(text.substr(0, keep))) keep--;
      text = text.substr(0, keep);
    } else if (!text.empty() && text.back() == '\r') {
      text.remove_suffix(1);
    }
    // False makes the read loop stop, so neither this line nor anything after it reaches the ring.
    if (!utils::ValidUtf8(text)) return false;
    ring.Push(prefix + std::string(text) + (cut ? std::string(kCutMark) : std::string()));
    line.clear();
    cut = false;
    return true;
  };
  auto take = [&](std::string_view part) {
    if (cut) return;
    // A line of exactly 8192 bytes is kept whole; one byte more sets cut, and the rest is skipped
    // up to the newline.
    size_t room = kCoreLineLimit - line.size();
    if (part.size() > room) {
      part = part.substr(0, room);
      cut = true;
    }
    line.append(part);
  };
  for (bool go = true; go;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      at_end = n == 0;
      break;
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        take(chunk);
        break;
      }
      take(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (!emit(line)) {
        go = false;
        break;
      }
    }
  }
  // Pushes a last line that had no newline, but only at a real end of stream, not after a read
  // error or refused text.
  if (at_end && (!line.empty() || cut)) emit(line);
  ::close(fd);
  ring.Push(prefix + "stream closed");
}

CoreControl::CoreControl(CoreSettings settings, std::shared_ptr<LogRing> ring)
    : settings_(std::move(settings)), ring_(std::move(ring)), start_reader_(StartReaderThread) {}

// Reader threads are not joined; they end by themselves once their pipes close.
CoreControl::~CoreControl() { KillCore(); }

std::string CoreControl::StartCore(std::string_view arg) {
  auto port = ParseCorePort(arg);
  if (!port) return "invalid core argument: " + std::string(arg);
  const std::string path = settings_.folder.empty() ? std::string() : settings_.folder + "/" + kCoreFileName;
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return "core executable not found next to helper";
  // The file hashed is the file run: one descriptor serves the digest and the exec.
  int exe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  std::string digest;
  // fstat refills st from the opened descriptor, so the checks concern the file that will run and
  // not whatever the path names by now. The non-blocking open cannot hang on a FIFO, and S_ISREG
  // then turns it down.
  if (exe >= 0 && ::fstat(exe, &st) == 0 && S_ISREG(st.st_mode)) {
    // Whoever may write the file could change it between the digest and the
    // exec, and whoever may write the folder could swap it: only root (or
    // the helper's own user) may do either.
    struct stat dir{};
    if (!OnlyTrustedWrite(st) || ::stat(settings_.folder.c_str(), &dir) != 0 || !OnlyTrustedWrite(dir)) {
      CloseFd(exe);
      return "core executable or its folder can be written by other users than root: " + path;
    }
    digest = Sha256OfFd(exe);
  }
  // A file that could not be opened or read, or is not a regular one, has an empty digest, which
  // differs from any 64-character hash and is refused here too.
  if (digest != settings_.expected_sha256) {
    CloseFd(exe);
    return "The SHA256 hash of the program requesting execution is: " + digest +
           ". The helper program only allows execution of applications with the SHA256 hash: " +
           settings_.expected_sha256 + ".";
  }
  // Taken only after the checks, so a refused start leaves the running core alone. KillCore locks
  // slot_mu_ itself, and std::mutex is not recursive, so this function may lock it only
  // afterwards.
  std::lock_guard start(start_mu_);
  KillCore();
  std::lock_guard slot(slot_mu_);
  int out = -1, err = -1;
  auto child = Spawn(exe, path, *port, out, err);
  CloseFd(exe);
  if (!child) {
    ring_->Push("[helper] spawn failed: " + child.error().Message());
    return child.error().Message();
  }
  // Each pipe end passes to its reader once the thread runs; out is set to -1 then, so that only
  // the reader closes it.
  auto reader = start_reader_("out", out, ring_);
  if (!reader) {
    CloseFd(out);
  } else {
    out = -1;
    reader = start_reader_("err", err, ring_);
  }
  if (!reader) {
    // An unread core would block on a full pipe unobserved: stop it instead.
    CloseFd(err);
    Terminate(*child);
    ring_->Push("[helper] spawn failed: " + reader.error().Message());
    return reader.error().Message();
  }
  ring_->Push("[helper] core started pid=" + std::to_string(child->pid));
  // Child is a plain struct that closes nothing by itself; from here the slot owns the pidfd.
  slot_ = *child;
  return {};
}

Result<CoreControl::Child> CoreControl::Spawn(int exe_fd, const std::string& path, uint16_t port, int& out_fd,
                                              int& err_fd) {
  int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &report[0], &report[1]}) CloseFd(*fd);
  };
  // When one pipe2 fails, the later pairs are still -1 and close_all passes over them.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return Fail(Error::FromErrno(e, "create pipes"));
  }
  // The argument list is built before the fork, because the child of a threaded process must not
  // allocate memory.
  std::string port_text = std::to_string(port);
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), port_text.data(), nullptr};
  sigset_t all, old;
  sigfillset(&all);
  // Blocks every signal across the fork, so that no handler of the helper can run in the child
  // before the defaults are restored there.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until the exec.
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across an exec, so they are reset here. The calls for SIGKILL
    // and SIGSTOP fail, which does no harm.
    for (int s = 1; s < NSIG; s++) ::sigaction(s, &dfl, nullptr);
    // The signal mask also survives the exec; without emptying it the core would start with
    // everything blocked. The descriptors from 3 up are then marked close-on-exec rather than
    // closed, since the exec and the error report still need theirs.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::syscall(SYS_execveat, exe_fd, "", argv.data(), environ, AT_EMPTY_PATH);
    int e = errno;
    [[maybe_unused]] ssize_t w = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    close_all();
    return Fail(Error::FromErrno(fork_errno, "fork"));
  }
  CloseFd(out[1]);
  CloseFd(err[1]);
  // The parent must drop its own copy of the write end, or the read below would never see the end
  // of the pipe.
  CloseFd(report[1]);
  int exec_errno = 0;
  ssize_t n;
  // Waits for the outcome of the exec: success closes the child's write end and the read returns
  // 0, failure delivers the child's errno.
  do n = ::read(report[0], &exec_errno, sizeof exec_errno);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    close_all();
    return Fail(Error::FromErrno(exec_errno, "exec " + path));
  }
  Child child;
  child.pid = pid;
  child.pidfd = PidfdOpen(pid);  // the unreaped child's pid cannot be reused meanwhile
  // Without a pidfd the child could be neither watched nor stopped later, so it is killed and
  // reaped by pid at once.
  if (child.pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    close_all();
    return Fail(Error::FromErrno(e, "pidfd_open"));
  }
  CloseFd(report[0]);
  out_fd = out[0];
  err_fd = err[0];
  return child;
}

void CoreControl::Terminate(Child& child) {
  if (child.pidfd < 0) return;
  // An exit code means LogsText has already reaped the process; only the descriptor is left to
  // close.
  if (!child.exit_code) {
    PidfdKill(child.pidfd, SIGKILL);  // fails only when the process is gone already
    if (!WaitExit(child.pidfd, settings_.exit_wait, child.exit_code)) {
      // Stuck (uninterruptible); someone must still reap it.
      int fd = child.pidfd;
      try {
        std::thread([fd] {
          siginfo_t info{};
          ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED);
          ::close(fd);
        }).detach();
        // The reaper thread owns the descriptor now, so the close at the end must not touch it.
        child.pidfd = -1;
      } catch (const std::system_error&) {
      }
    }
  }
  CloseFd(child.pidfd);
}

// Empties the slot before the kill and holds slot_mu_ throughout, so LogsText and other stops wait
// until Terminate returns, up to exit_wait.
void CoreControl::KillCore() {
  std::lock_guard slot(slot_mu_);
  if (!slot_) return;
  Child child = *slot_;
  slot_.reset();
  Terminate(child);
}

std::string CoreControl::StopCore() {
  KillCore();
  return {};
}

std::string CoreControl::LogsText() {
  std::string status;
  {
    std::lock_guard slot(slot_mu_);
    if (!slot_) {
      status = "# core: not running";
    } else {
      if (!slot_->exit_code) {
        siginfo_t info{};
        // WNOHANG returns at once; si_pid stays 0 in the zeroed info while the core runs. An ended
        // core is reaped by this call, and a second one would fail, hence the stored exit code.
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(slot_->pidfd), &info, WEXITED | WNOHANG) != 0) {
          status = "# core: unknown (" + std::string(std::strerror(errno)) + ")";
        } else if (info.si_pid != 0) {
          slot_->exit_code = ExitCode(info);
        }
      }
      if (status.empty())
        status = slot_->exit_code ? "# core: exited code=" + std::to_string(*slot_->exit_code) : "# core: running";
    }
  }
  return status + "\n" + ring_->Joined();
}

}  // namespace nimbra::helper
