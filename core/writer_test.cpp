// The request channel's writer over a real socket pair whose far end stops
// reading: pushes beyond the bound are dropped and counted, replies all
// arrive, in order, and lines stay whole.
#include "core/writer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "log/log.h"

namespace nimbra::core {
namespace {

constexpr std::string_view kStarted = "[IPC] the desktop program is not reading";

struct Pair {
  int far = -1;
  net::ConnPtr near;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    far = fds[1];
    net::UnixSocket s(task::Workers().Next());
    s.assign(asio::local::stream_protocol(), fds[0]);
    near = net::NewUnixConn(std::move(s));
  }
  ~Pair() {
    (void)near->Close();
    ::close(far);
  }
  // Every whole line until `last` has arrived.
  std::vector<std::string> ReadUntil(std::string_view last) {
    std::vector<std::string> lines;
    std::string buf;
    char chunk[65536];
    while (lines.empty() || lines.back() != last) {
      ssize_t n = ::read(far, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) lines.push_back(buf.substr(0, nl));
    }
    return lines;
  }
};

TEST(ChannelWriter, AStalledReaderCostsPushesNeverReplies) {
  auto sub = log::Subscribe();
  Pair p;
  ChannelWriter w(64 << 10);
  w.Attach(p.near);
  // Far more than the socket buffer and the bound hold while nobody reads.
  const std::string push_body(200, 'p');
  constexpr int kReplies = 200, kPushesPerReply = 100;
  for (int r = 0; r < kReplies; ++r) {
    for (int i = 0; i < kPushesPerReply; ++i) w.Push("push " + push_body + "\n");
    w.Reply("reply " + std::to_string(r) + "\n");
  }
  auto lines = p.ReadUntil("reply " + std::to_string(kReplies - 1));

  int next_reply = 0;
  uint64_t pushes = 0;
  for (const auto& l : lines) {
    if (l.starts_with("reply ")) {
      EXPECT_EQ(l, "reply " + std::to_string(next_reply++));
    } else if (l.starts_with("push ")) {
      EXPECT_EQ(l, "push " + push_body);
      ++pushes;
    } else {
      ADD_FAILURE() << "a line that was never sent: " << l.substr(0, 80);
    }
  }
  EXPECT_EQ(next_reply, kReplies);
  EXPECT_GT(w.Dropped(), 0u);
  EXPECT_EQ(pushes + w.Dropped(), uint64_t{kReplies} * kPushesPerReply);

  // Each time dropping starts one warning, and one with the count once the
  // queue has caught up; the counts add up to every dropped push.
  w.Flush();
  int starts = 0, summaries = 0;
  uint64_t counted = 0;
  task::RunSyncVoid([&]() -> Task<void> {
    while (counted < w.Dropped()) {
      auto ev = co_await sub->Receive();
      if (!ev) co_return;
      if (ev->LogLevel != log::LogLevel::WARNING || !ev->Payload.starts_with("[IPC]")) continue;
      if (ev->Payload.starts_with(kStarted)) {
        ++starts;
        continue;
      }
      unsigned long long n = 0;
      if (std::sscanf(ev->Payload.c_str(), "[IPC] %llu pushed messages were dropped", &n) != 1) {
        ADD_FAILURE() << ev->Payload;
        co_return;
      }
      ++summaries;
      counted += n;
    }
  });
  log::UnSubscribe(sub);
  EXPECT_EQ(counted, w.Dropped());
  EXPECT_GE(starts, 1);
  EXPECT_EQ(starts, summaries);
}

}  // namespace
}  // namespace nimbra::core
