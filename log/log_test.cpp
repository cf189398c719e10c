/*
 * Checks the log from the caller's side: what is printed, what subscribers receive, and how
 * formats turn into text. The LogTest cases run with one subscription open, which also keeps
 * Enabled true, so messages below the current level are still formatted and published. The
 * LogFormat cases compare exact strings and need no subscription.
 */
#include "log/log.h"

#include <thread>

#include <gtest/gtest.h>

#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"

namespace nimbra::log {
namespace {

// Drains what a subscription holds right now.
std::vector<Event> Drain(const SubscriptionPtr& s) {
  // Uses TryReceive, so it stops at an empty queue instead of waiting, and events published later
  // are not included.
  std::vector<Event> out;
  while (auto e = s->TryReceive()) out.push_back(std::move(*e));
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { sub_ = Subscribe(); }
  // The level belongs to the whole process, so it is put back to INFO here; otherwise a test that
  // set SILENT would affect the ones after it.
  void TearDown() override {
    UnSubscribe(sub_);
    SetLevel(LogLevel::INFO);
  }
  SubscriptionPtr sub_;
};

TEST_F(LogTest, LevelGatesPrintingNotPublishing) {
  SetLevel(LogLevel::WARNING);
  testing::internal::CaptureStdout();
  Infoln("[DNS] %s --> %s", "example.org", "1.2.3.4");
  Warnln("warn %d", 7);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("example.org"), std::string::npos);
  EXPECT_NE(out.find(" level=warning msg=\"warn 7\"\n"), std::string::npos) << out;
  // A match at position 0 also shows that the suppressed info line wrote nothing ahead of the
  // warning.
  EXPECT_EQ(out.rfind("time=\"", 0), 0u);

  SetLevel(LogLevel::SILENT);
  testing::internal::CaptureStdout();
  Errorln("quiet");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  auto events = Drain(sub_);
  // All three messages arrive although only the warning was printed.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Payload, "[DNS] example.org --> 1.2.3.4");
  EXPECT_EQ(events[0].LogLevel, LogLevel::INFO);
  EXPECT_EQ(events[1].Type(), "warning");
  EXPECT_EQ(events[2].MarshalJSON(), R"({"LogLevel":"error","Payload":"quiet"})");
}

TEST_F(LogTest, FullQueueDropsWithoutBlocking) {
  auto stalled = Subscribe();  // never read
  // Sends 250 messages to a queue of 200 that nobody reads, so the last 50 are lost and n=0 to
  // n=199 remain. Debug lines are below the default level, which keeps them off the console.
  for (size_t i = 0; i < kSubscriberQueue + 50; ++i) Debugln("n=%d", static_cast<int>(i));
  EXPECT_EQ(stalled->Dropped(), 50u);
  auto kept = Drain(stalled);
  ASSERT_EQ(kept.size(), kSubscriberQueue);
  EXPECT_EQ(kept.front().Payload, "n=0");
  EXPECT_EQ(kept.back().Payload, "n=199");
  UnSubscribe(stalled);
  UnSubscribe(stalled);  // a second time changes nothing
  Debugln("after");
  EXPECT_FALSE(stalled->TryReceive());
}

TEST_F(LogTest, ReceiveWaitsAndEndsAfterUnsubscribe) {
  // Subscribing before the thread starts matters: a subscription only gets events published after
  // it was made.
  auto s = Subscribe();
  std::vector<std::string> got;
  std::thread producer([] {
    Infoln("one");
    Infoln("two");
  });
  task::RunSyncVoid([&]() -> Task<void> {
    for (int i = 0; i < 2; ++i) {
      auto e = co_await s->Receive();
      if (e) got.push_back(e->Payload);
    }
  });
  // Joining first guarantees that "one" and "two" were published before "three", so the order
  // checked at the end is fixed.
  producer.join();
  Infoln("three");
  UnSubscribe(s);
  task::RunSyncVoid([&]() -> Task<void> {
    // Queued events are still delivered, then the end.
    auto e = co_await s->Receive();
    if (e) got.push_back(e->Payload);
    auto end = co_await s->Receive();
    EXPECT_FALSE(end.has_value());
  });
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(LogTest, EscapingTaskExceptionIsLogged) {
  Init();
  task::Event done;
  task::Spawn(task::Workers().Next(), []() -> Task<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would be thrown
    // at the call itself, on this thread, and not inside the task.
    co_return;
  }(), "thrower");
  // The hook runs on the worker; wait boundedly for its event.
  bool seen = false;
  // Waits at most 500 rounds of 10 ms, about 5 seconds, and leaves as soon as the event is seen.
  for (int i = 0; i < 500 && !seen; ++i) {
    for (auto& e : Drain(sub_)) seen |= e.Payload == "task thrower failed: boom" && e.LogLevel == LogLevel::ERROR;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
}

TEST(LogLevel, TextsAndParsing) {
  EXPECT_EQ(*ParseLevel("WARNING"), LogLevel::WARNING);
  EXPECT_EQ(*ParseLevel("silent"), LogLevel::SILENT);
  EXPECT_EQ(ParseLevel("warn").error().Message(), "invalid log-level");
  // 5 is one past SILENT, the last level.
  EXPECT_EQ(ToString(static_cast<LogLevel>(5)), "unknown");
}

TEST(LogFormat, PrintfAndPrint) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {detail::Sprintf("%s: %v, %5.1f%%", std::string("a"), 42, 3.14159), "a: 42,   3.1%"},
      {detail::Sprintf("%v|%v|%t", Error::New("bad"), true, false), "bad|true|false"},
      {detail::Sprintf("%-4s|%4s|%.2s", "ab", "cd", "efg"), "ab  |  cd|ef"},
      {detail::Sprintf("%05d|%x|%X|%+d|%x", 42, 255, 255u, 3, std::string("hi")), "00042|ff|FF|+3|6869"},
      {detail::Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {detail::Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {detail::Sprintf("%d", "x"), "%!d(string=x)"},
      {detail::Sprintf("a", 1, "b"), "a%!(EXTRA int=1, string=b)"},
      {detail::Sprintf("100%"), "100%!(NOVERB)"},
      {detail::Sprintf("no args: %%d"), "no args: %d"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // A text operand is appended as it is and not read as a format, so its percent sign survives.
  EXPECT_EQ(detail::Sprint("50%", "done"), "50%done");
  // Only 1 and 2 get a blank between them; the text "x" takes none on either side.
  EXPECT_EQ(detail::Sprint(1, 2, "x", 3), "1 2x3");
}

TEST(LogFormat, ConsoleLines) {
  const char* ts = "2024-01-02T03:04:05.000000006+01:00";
  EXPECT_EQ(FormatConsoleLine("info", ts, "ready", false),
            "time=\"2024-01-02T03:04:05.000000006+01:00\" level=info msg=ready\n");
  EXPECT_EQ(FormatConsoleLine("error", ts, "say \"hi\"\n", false),
            "time=\"2024-01-02T03:04:05.000000006+01:00\" level=error msg=\"say \\\"hi\\\"\\n\"\n");
  EXPECT_EQ(FormatConsoleLine("debug", ts, "", false), "time=\"2024-01-02T03:04:05.000000006+01:00\" level=debug msg=\n");
  // The coloured form pads the message to 44 columns, so "w" is followed by 43 blanks.
  EXPECT_EQ(FormatConsoleLine("warning", ts, "w", true),
            "\x1b[33mWARN\x1b[0m[2024-01-02T03:04:05.000000006+01:00] w" + std::string(43, ' ') + "\n");
}

}  // namespace
}  // namespace nimbra::log
