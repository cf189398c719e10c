// The engine log. Every call formats its message, publishes it as an Event to
// every subscriber (whatever the current level: subscribers filter for
// themselves) and prints it on standard output when its level is at or above
// the current level.
//
// Publishing never blocks the caller: the event is copied into each
// subscriber's bounded queue (200 events) at once, and a subscriber whose
// queue is full misses it. Messages use printf-style formats ("%s", "%d",
// "%v" for any value); a format that does not fit its arguments gives a
// marked message, never an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "common/asio/asio.h"
#include "common/errors/error.h"

namespace nimbra::log {

enum class LogLevel : int32_t { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3, SILENT = 4 };
std::string_view ToString(LogLevel l);  // "debug" .. "silent", else "unknown"
// Case-insensitive; anything else is "invalid log-level".
Result<LogLevel> ParseLevel(std::string_view s);

struct Event {
  log::LogLevel LogLevel = log::LogLevel::INFO;
  std::string Payload;
  std::string_view Type() const { return ToString(LogLevel); }
  // {"LogLevel":"<level text>","Payload":"<message>"}
  std::string MarshalJSON() const;
};

// One subscriber's queue of events.
class Subscription {
 public:
  // The next event; nullopt once the subscription was closed (by UnSubscribe)
  // and its queued events were taken.
  Task<std::optional<Event>> Receive();
  // An event when one is queued.
  std::optional<Event> TryReceive();
  // Events this subscriber missed because its queue was full.
  uint64_t Dropped() const;

  struct Impl;  // opaque
  explicit Subscription(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  friend void UnSubscribe(const std::shared_ptr<Subscription>&);
  std::shared_ptr<Impl> impl_;
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

inline constexpr size_t kSubscriberQueue = 200;

SubscriptionPtr Subscribe();
// Removes the subscriber and closes its queue; unknown ones are ignored.
void UnSubscribe(const SubscriptionPtr& sub);

void SetLevel(LogLevel l);
LogLevel Level();

// Sets up the log once (it is also done on first use): installs the task
// fault hook so that exceptions escaping a task are logged as errors.
void Init();

// Publishes and prints one finished message (no formatting).
void Print(LogLevel l, std::string text);
// False when a line of this level would reach neither the console nor any
// subscriber, so its formatting can be skipped.
bool Enabled(LogLevel l);
// Hands an event to every subscriber (no printing).
void Publish(Event e);
// Prints on the console at the fatal level, publishes nothing, exits with 1.
[[noreturn]] void FatalText(std::string text);

namespace detail {
// One argument of a printf-style call, reduced to the kinds the verbs use.
struct Arg {
  enum Kind { Int, Uint, Float, Bool, Text } kind = Text;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view text;
  std::string owned;  // for values converted to text
};

template <typename T>
Arg MakeArg(const T& v) {
  Arg a;
  if constexpr (std::is_same_v<T, bool>) {
    a.kind = Arg::Bool;
    a.u = v;
  } else if constexpr (std::is_enum_v<T>) {
    a.kind = Arg::Int;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = Arg::Int;
    a.i = v;
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = Arg::Uint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = Arg::Float;
    a.d = v;
  } else if constexpr (std::is_same_v<T, Error>) {
    a.owned = v.Message();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.text = std::string_view(v);
  } else {
    a.owned = fmt::format("{}", v);
  }
  return a;
}

// Go's printf rules over fmt: %v the default form, %d %x %o %b %c of
// integers, %f %e %g of floats, %s %q of texts, %t of booleans, flags
// "-+# 0", width and precision; a missing argument gives "%!d(MISSING)",
// a mismatched one "%!d(string=x)", extra ones "%!(EXTRA ...)".
std::string FormatArgs(std::string_view format, const Arg* args, size_t n);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, nullptr, 0);
  } else {
    const Arg list[] = {MakeArg(args)...};
    return FormatArgs(format, list, sizeof...(Args));
  }
}

// Go's fmt.Sprint: operands side by side, a blank between two operands when
// neither is a string.
template <typename T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;
template <typename... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto one = [&](const auto& a) {
    using A = std::decay_t<decltype(a)>;
    constexpr bool text = kIsText<A>;
    if (!first && !text && !prev_text) out += ' ';
    if constexpr (text) {
      out += std::string_view(a);
    } else {
      Arg one = MakeArg(a);
      out += FormatArgs("%v", &one, 1);
    }
    prev_text = text;
    first = false;
  };
  (one(args), ...);
  return out;
}
}  // namespace detail

template <typename... Args>
void Debugln(std::string_view format, const Args&... args) {
  if (!Enabled(LogLevel::DEBUG)) return;
  Print(LogLevel::DEBUG, detail::Sprintf(format, args...));
}
template <typename... Args>
void Infoln(std::string_view format, const Args&... args) {
  if (!Enabled(LogLevel::INFO)) return;
  Print(LogLevel::INFO, detail::Sprintf(format, args...));
}
template <typename... Args>
void Warnln(std::string_view format, const Args&... args) {
  if (!Enabled(LogLevel::WARNING)) return;
  Print(LogLevel::WARNING, detail::Sprintf(format, args...));
}
template <typename... Args>
void Errorln(std::string_view format, const Args&... args) {
  if (!Enabled(LogLevel::ERROR)) return;
  Print(LogLevel::ERROR, detail::Sprintf(format, args...));
}
template <typename... Args>
[[noreturn]] void Fatalln(std::string_view format, const Args&... args) {
  FatalText(detail::Sprintf(format, args...));
}

// The loggers handed to protocol and TUN libraries: their values are joined
// like a print without format and logged unchanged. The context argument of
// the *Context forms is ignored.
template <bool InfoToDebug>
class BasicPlatformLogger {
 public:
  template <typename... A>
  void Trace(const A&... a) const { Print(LogLevel::DEBUG, detail::Sprint(a...)); }
  template <typename... A>
  void Debug(const A&... a) const { Print(LogLevel::DEBUG, detail::Sprint(a...)); }
  template <typename... A>
  void Info(const A&... a) const { Print(InfoToDebug ? LogLevel::DEBUG : LogLevel::INFO, detail::Sprint(a...)); }
  template <typename... A>
  void Warn(const A&... a) const { Print(LogLevel::WARNING, detail::Sprint(a...)); }
  template <typename... A>
  void Error(const A&... a) const { Print(LogLevel::ERROR, detail::Sprint(a...)); }
  template <typename C, typename... A>
  void TraceContext(const C&, const A&... a) const { Trace(a...); }
  template <typename C, typename... A>
  void DebugContext(const C&, const A&... a) const { Debug(a...); }
  template <typename C, typename... A>
  void InfoContext(const C&, const A&... a) const { Info(a...); }
  template <typename C, typename... A>
  void WarnContext(const C&, const A&... a) const { Warn(a...); }
  template <typename C, typename... A>
  void ErrorContext(const C&, const A&... a) const { Error(a...); }
};
using PlatformLogger = BasicPlatformLogger<false>;
// For the stream-multiplexing service, whose info lines are debug detail.
using PlatformInfoToDebugLogger = BasicPlatformLogger<true>;

// The console line of one message, as printed (without colour unless asked).
std::string FormatConsoleLine(std::string_view level_word, std::string_view timestamp, std::string_view msg,
                              bool colour);

}  // namespace nimbra::log
