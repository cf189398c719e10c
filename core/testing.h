// Test support: the real NimbraCore executable started with the port of a
// loopback listener, and the request channel it dials back on, read line by
// line. Needs NIMBRA_CORE_PATH.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nimbra::core::testing {

class CoreProcess {
 public:
  // Starts the core with `args`, its standard output and error optionally
  // redirected.
  static pid_t Spawn(std::vector<std::string> args, int stdout_fd = -1, int stderr_fd = -1) {
    pid_t pid = fork();
    if (pid == 0) {
      if (stdout_fd >= 0) dup2(stdout_fd, 1);
      if (stderr_fd >= 0) dup2(stderr_fd, 2);
      std::vector<char*> argv;
      std::string path = NIMBRA_CORE_PATH;
      argv.push_back(path.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    return pid;
  }

  // Waits up to `limit` for the process; nullopt when it is still running.
  static std::optional<int> Wait(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      usleep(10000);
    }
    return std::nullopt;
  }
};

// One core and its channel; the core's standard error is kept for checks.
class CoreChannel {
 public:
  // Call with ASSERT_NO_FATAL_FAILURE.
  void Start() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listen_fd_, 1), 0);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    pid_ = CoreProcess::Spawn({std::to_string(ntohs(a.sin_port))}, -1, err_pipe[1]);
    close(err_pipe[1]);
    err_fd_ = err_pipe[0];
    // A hang guard: a sanitizer build starting beside a loaded test run can
    // take many seconds.
    pollfd p{listen_fd_, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 90000), 1) << "the core did not dial back";
    fd_ = accept(listen_fd_, nullptr, nullptr);
    ASSERT_GE(fd_, 0);
  }

  void CloseChannel() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // The core's exit status once it ended within `limit`; nullopt while it runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    auto st = CoreProcess::Wait(pid_, limit);
    if (st) pid_ = -1;
    return st;
  }

  // Closes the channel and waits up to `limit` for the core to end, then
  // kills it.
  void Stop(std::chrono::milliseconds limit) {
    CloseChannel();
    if (pid_ > 0 && !WaitExit(limit)) {
      kill(pid_, SIGKILL);
      WaitExit(std::chrono::milliseconds(1000));
    }
  }

  ~CoreChannel() {
    Stop(std::chrono::milliseconds(5000));
    if (listen_fd_ >= 0) close(listen_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  void SendLine(const std::string& s) {
    std::string line = s + "\n";
    ASSERT_EQ(write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next line from the core, or "" after a time-out.
  std::string ReadLine(int timeout_ms = 30000) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) != 1) return "";
      char tmp[65536];
      ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf_.append(tmp, n);
    }
  }

  // What the core wrote to standard error so far.
  std::string Stderr() {
    std::string out;
    char tmp[4096];
    pollfd p{err_fd_, POLLIN, 0};
    while (poll(&p, 1, 100) == 1) {
      ssize_t n = read(err_fd_, tmp, sizeof tmp);
      if (n <= 0) break;
      out.append(tmp, n);
    }
    return out;
  }

  pid_t Pid() const { return pid_; }
  int Fd() const { return fd_; }

 private:
  int listen_fd_ = -1, fd_ = -1, err_fd_ = -1;
  pid_t pid_ = -1;
  std::string buf_;
};

}  // namespace nimbra::core::testing
