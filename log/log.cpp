#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/json/json.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"

namespace nimbra::log {

using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

struct Subscription::Impl {
  explicit Impl(const Executor& ex) : channel(ex, kSubscriberQueue) {}
  EventChannel channel;
  std::atomic<uint64_t> dropped{0};
};

namespace {
struct State {
  std::atomic<int32_t> level{static_cast<int32_t>(LogLevel::INFO)};
  std::mutex fan_mu;  // one event at a time, so every subscriber sees the source order
  std::vector<std::shared_ptr<Subscription::Impl>> subscribers;
  std::mutex console_mu;
  bool colour = false;
};

State& S() {
  static State* s = [] {
    auto* st = new State();  // lives to the end of the process: logging may run in exit paths
    const char* force = std::getenv("CLICOLOR_FORCE");
    const char* cli = std::getenv("CLICOLOR");
    st->colour = force && std::string_view(force) != "0" && !(cli && std::string_view(cli) == "0");
    task::SetFaultHook([](std::string_view task, std::string_view what) {
      Print(LogLevel::ERROR, fmt::format("task {} failed: {}", task, what));
    });
    return st;
  }();
  return *s;
}

bool Plain(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+')
      continue;
    return false;
  }
  return true;
}

// A double-quoted value with backslash escapes (Go's %q of the text).
void AppendQuoted(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string_view Word(LogLevel l) {
  switch (l) {
    case LogLevel::DEBUG: return "debug";
    case LogLevel::INFO: return "info";
    case LogLevel::WARNING: return "warning";
    case LogLevel::ERROR: return "error";
    default: return {};
  }
}

void Console(std::string_view word, std::string_view msg) {
  auto& s = S();
  std::string line = FormatConsoleLine(word, json::FormatTime(std::chrono::system_clock::now(), false), msg, s.colour);
  std::lock_guard lock(s.console_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

std::string_view ToString(LogLevel l) {
  switch (l) {
    case LogLevel::DEBUG: return "debug";
    case LogLevel::INFO: return "info";
    case LogLevel::WARNING: return "warning";
    case LogLevel::ERROR: return "error";
    case LogLevel::SILENT: return "silent";
  }
  return "unknown";
}

Result<LogLevel> ParseLevel(std::string_view s) {
  std::string l(s);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (int i = 0; i <= 4; ++i)
    if (ToString(static_cast<LogLevel>(i)) == l) return static_cast<LogLevel>(i);
  return Failf("invalid log-level");
}

std::string Event::MarshalJSON() const {
  json::Writer w;
  w.BeginObject().Key("LogLevel").String(Type()).Key("Payload").String(Payload).EndObject();
  return w.Take();
}

Task<std::optional<Event>> Subscription::Receive() {
  auto [ec, e] = co_await impl_->channel.async_receive(use_nothrow);
  if (ec) co_return std::nullopt;
  co_return std::move(e);
}

std::optional<Event> Subscription::TryReceive() {
  std::optional<Event> out;
  impl_->channel.try_receive([&](boost::system::error_code ec, Event e) {
    if (!ec) out = std::move(e);
  });
  return out;
}

uint64_t Subscription::Dropped() const { return impl_->dropped.load(std::memory_order_relaxed); }

SubscriptionPtr Subscribe() {
  auto impl = std::make_shared<Subscription::Impl>(task::TimerExecutor());
  auto& s = S();
  std::lock_guard lock(s.fan_mu);
  s.subscribers.push_back(impl);
  return std::make_shared<Subscription>(std::move(impl));
}

void UnSubscribe(const SubscriptionPtr& sub) {
  if (!sub) return;
  auto& s = S();
  std::lock_guard lock(s.fan_mu);
  auto it = std::find(s.subscribers.begin(), s.subscribers.end(), sub->impl_);
  if (it == s.subscribers.end()) return;
  s.subscribers.erase(it);
  sub->impl_->channel.close();
}

void SetLevel(LogLevel l) { S().level.store(static_cast<int32_t>(l), std::memory_order_relaxed); }
LogLevel Level() { return static_cast<LogLevel>(S().level.load(std::memory_order_relaxed)); }

void Init() { (void)S(); }

void Publish(Event e) {
  auto& s = S();
  std::lock_guard lock(s.fan_mu);
  for (auto& sub : s.subscribers) {
    if (!sub->channel.try_send(boost::system::error_code{}, e)) sub->dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void Print(LogLevel l, std::string text) {
  auto& s = S();
  bool print = static_cast<int32_t>(l) >= s.level.load(std::memory_order_relaxed);
  std::string copy;
  if (print) copy = text;
  Publish(Event{l, std::move(text)});
  if (!print) return;
  if (auto w = Word(l); !w.empty()) Console(w, copy);
}

void FatalText(std::string text) {
  Console("fatal", text);
  std::exit(1);
}

std::string FormatConsoleLine(std::string_view word, std::string_view timestamp, std::string_view msg, bool colour) {
  std::string line;
  if (colour) {
    int code = 37;
    if (word == "error" || word == "fatal") code = 31;
    else if (word == "warning") code = 33;
    else if (word == "info") code = 36;
    std::string upper(word.substr(0, 4));
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    line = fmt::format("\x1b[{}m{}\x1b[0m[{}] {:<44}\n", code, upper, timestamp, msg);
    return line;
  }
  line = "time=";
  AppendQuoted(line, timestamp);
  line += " level=";
  line += word;
  line += " msg=";
  if (Plain(msg)) line += msg;
  else AppendQuoted(line, msg);
  line += '\n';
  return line;
}

namespace detail {
std::string NormaliseFormat(std::string_view format) {
  std::string out;
  out.reserve(format.size());
  for (size_t i = 0; i < format.size(); ++i) {
    out += format[i];
    if (format[i] != '%' || i + 1 >= format.size()) continue;
    if (format[i + 1] == '%') {
      out += format[++i];
      continue;
    }
    // Flags, width and precision pass; the verb v means "default form".
    size_t j = i + 1;
    while (j < format.size() && std::string_view("+-# 0123456789.").find(format[j]) != std::string_view::npos) ++j;
    if (j < format.size() && format[j] == 'v') {
      out.append(format.substr(i + 1, j - i - 1));
      out += 's';
      i = j;
    }
  }
  return out;
}

std::string BadFormat(std::string_view format, const char* what) {
  return fmt::format("{}%!(BADFORMAT {})", format, what);
}
}  // namespace detail

}  // namespace nimbra::log
