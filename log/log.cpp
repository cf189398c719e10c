/*
 * Fans log events out to subscribers and prints them on the console. Print decides from the
 * current level whether to print, hands the event to Publish whatever that level is, then writes
 * the line through Console. Publish pushes a copy into each subscriber's queue, where Receive or
 * TryReceive takes it. They share one State, made on first use by S(). Locks nest in one order:
 * fan_mu first, then a queue's own mu. The detail part turns printf-style formats into text:
 * FormatArgs parses them and FormatOne renders one verb through fmt.
 */
#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <deque>

#include "common/json/json.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"

namespace nimbra::log {

// A bounded queue with one waiting reader. Closing keeps what is queued:
// the reader takes it and then sees the end.
struct Subscription::Impl {
  std::mutex mu;
  std::deque<Event> queue;
  bool closed = false;
  std::shared_ptr<task::Event> waiter;  // set when an event arrives or the queue closes
  std::atomic<uint64_t> dropped{0};

  // Must be called with mu held and returns with it released. Moving the waiter out leaves the
  // field null, so the next Receive that has to wait makes a fresh event. Setting it after the
  // unlock lets the woken reader take mu at once.
  void Wake(std::unique_lock<std::mutex>& lock) {
    auto w = std::move(waiter);
    lock.unlock();
    if (w) w->Set();
  }
  void Push(const Event& e) {
    std::unique_lock lock(mu);
    if (closed) return;
    // A full queue loses the newest event and keeps the older ones: of 250 events pushed with no
    // reader, the first 200 stay and 50 are counted as dropped. Events refused because the queue
    // is closed are not counted.
    if (queue.size() >= kSubscriberQueue) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue.push_back(e);
    Wake(lock);
  }
  void Close() {
    std::unique_lock lock(mu);
    closed = true;
    Wake(lock);
  }
};

namespace {
struct State {
  std::atomic<int32_t> level{static_cast<int32_t>(LogLevel::INFO)};
  std::mutex fan_mu;  // one event at a time, so every subscriber sees the source order
  std::vector<std::shared_ptr<Subscription::Impl>> subscribers;
  // Mirrors subscribers.size() so that Enabled can test it without taking fan_mu. Every change of
  // the list must store it again.
  std::atomic<size_t> subscriber_count{0};
  std::mutex console_mu;
  bool colour = false;
};

State& S() {
  static State* s = [] {
    auto* st = new State();  // lives to the end of the process: logging may run in exit paths
    const char* force = std::getenv("CLICOLOR_FORCE");
    const char* cli = std::getenv("CLICOLOR");
    // Colour needs CLICOLOR_FORCE to be set to something other than "0", and CLICOLOR=0 still
    // turns it off. With neither variable set the output is plain.
    st->colour = force && std::string_view(force) != "0" && !(cli && std::string_view(cli) == "0");
    // The hook calls Print, which calls S() again. That works because the hook is only stored here
    // and runs later; logging inside this initializer would re-enter the static's own
    // initialization.
    task::SetFaultHook([](std::string_view task, std::string_view what) {
      Print(LogLevel::ERROR, fmt::format("task {} failed: {}", task, what));
    });
    return st;
  }();
  return *s;
}

// Tells whether a message can stand after msg= without quotes. A blank is enough to need them:
// "ready" is plain, "warn 7" is not. An empty message counts as plain and leaves nothing after the
// equals sign.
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
  // Bytes are read as unsigned so that the shift below gives a valid index into kHex: 0x1b becomes
  // \x1b. Bytes from 0x80 up are copied unchanged, which keeps UTF-8 text readable.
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
    // SILENT has no word, and Print takes the empty result as a sign to write nothing.
    default: return {};
  }
}

void Console(std::string_view word, std::string_view msg) {
  auto& s = S();
  // The line is built before the lock is taken, so console_mu covers only the write that must not
  // interleave with others. Two threads may therefore print in a different order than their
  // timestamps.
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
  // Relies on the levels being numbered 0 to 4 without gaps; a new level needs this bound raised.
  // Only whole names match, so "warn" is refused.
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
  for (;;) {
    std::shared_ptr<task::Event> wait;
    {
      // The lock ends with this block, before the co_await, because a mutex must not be held while
      // the coroutine is suspended. The waiter is registered under the same lock that saw the
      // queue empty, so a Push coming right after finds it and no wake-up is lost.
      std::lock_guard lock(impl_->mu);
      if (!impl_->queue.empty()) {
        Event e = std::move(impl_->queue.front());
        impl_->queue.pop_front();
        co_return e;
      }
      if (impl_->closed) co_return std::nullopt;
      if (!impl_->waiter) impl_->waiter = std::make_shared<task::Event>();
      wait = impl_->waiter;
    }
    // Being woken only means that something changed. The loop looks at the queue again, since the
    // cause may be a close or TryReceive may already have taken the event.
    co_await wait->Wait();
  }
}

std::optional<Event> Subscription::TryReceive() {
  std::lock_guard lock(impl_->mu);
  if (impl_->queue.empty()) return std::nullopt;
  Event e = std::move(impl_->queue.front());
  impl_->queue.pop_front();
  return e;
}

uint64_t Subscription::Dropped() const { return impl_->dropped.load(std::memory_order_relaxed); }

SubscriptionPtr Subscribe() {
  auto impl = std::make_shared<Subscription::Impl>();
  auto& s = S();
  std::lock_guard lock(s.fan_mu);
  // The list holds its own reference to the queue, so dropping the Subscription alone does not
  // remove it; UnSubscribe does.
  s.subscribers.push_back(impl);
  s.subscriber_count.store(s.subscribers.size(), std::memory_order_relaxed);
  return std::make_shared<Subscription>(std::move(impl));
}

void UnSubscribe(const SubscriptionPtr& sub) {
  if (!sub) return;
  auto& s = S();
  std::lock_guard lock(s.fan_mu);
  // Looks the queue up by identity, so a second call for the same subscription finds nothing and
  // returns. Erasing and closing both happen under fan_mu, so no Publish can run between them.
  auto it = std::find(s.subscribers.begin(), s.subscribers.end(), sub->impl_);
  if (it == s.subscribers.end()) return;
  s.subscribers.erase(it);
  s.subscriber_count.store(s.subscribers.size(), std::memory_order_relaxed);
  sub->impl_->Close();
}

void SetLevel(LogLevel l) { S().level.store(static_cast<int32_t>(l), std::memory_order_relaxed); }
LogLevel Level() { return static_cast<LogLevel>(S().level.load(std::memory_order_relaxed)); }

void Init() { (void)S(); }

void Publish(Event e) {
  auto& s = S();
  std::lock_guard lock(s.fan_mu);
  for (auto& sub : s.subscribers) sub->Push(e);
}

bool Enabled(LogLevel l) {
  auto& s = S();
  // Subscribers get events of every level, so a single one makes this true even for lines the
  // console will not show.
  return static_cast<int32_t>(l) >= s.level.load(std::memory_order_relaxed) ||
         s.subscriber_count.load(std::memory_order_relaxed) > 0;
}

void Print(LogLevel l, std::string text) {
  auto& s = S();
  bool print = static_cast<int32_t>(l) >= s.level.load(std::memory_order_relaxed);
  std::string copy;
  // The text is moved into the event below, so the console needs its own copy, made only when the
  // line will be printed.
  if (print) copy = text;
  Publish(Event{l, std::move(text)});
  if (!print) return;
  if (auto w = Word(l); !w.empty()) Console(w, copy);
}

void FatalText(std::string text) {
  // Goes straight to Console without looking at the level, so the line appears even when the level
  // is SILENT.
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
    // Four letters keep the coloured column even: "warning" shows as WARN and "debug" as DEBU.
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
namespace {
std::string_view KindName(const Arg& a) {
  switch (a.kind) {
    case Arg::Int: return "int";
    case Arg::Uint: return "uint";
    case Arg::Float: return "float64";
    case Arg::Bool: return "bool";
    case Arg::Text: return "string";
  }
  return "?";
}

// The text member is a view of the caller's argument, so the result must not outlive the logging
// call.
std::string_view TextOf(const Arg& a) { return a.owned.empty() ? a.text : std::string_view(a.owned); }

std::string Default(const Arg& a) {
  switch (a.kind) {
    case Arg::Int: return std::to_string(a.i);
    case Arg::Uint: return std::to_string(a.u);
    case Arg::Float: return fmt::format("{}", a.d);
    case Arg::Bool: return a.u ? "true" : "false";
    case Arg::Text: return std::string(TextOf(a));
  }
  return {};
}

// One verb with its fmt spec ("<+#0" flags, width, precision).
void FormatOne(std::string& out, char verb, std::string_view flags, std::string_view width, std::string_view prec,
               const Arg& a) {
  // The pieces are added in the order fmt's grammar demands: alignment, sign, '#', '0', width,
  // then precision and type in run. "%05d" becomes "{:05d}" and gives 00042 for 42; "%4s" becomes
  // "{:>4}" and gives "  cd" for "cd".
  std::string spec = "{:";
  bool left = flags.find('-') != std::string_view::npos;
  if (left) spec += '<';
  else if (!width.empty() && (a.kind == Arg::Text || a.kind == Arg::Bool || verb == 'v' || verb == 's' ||
                              verb == 'q' || verb == 't'))
    spec += '>';  // printf pads on the left by default, fmt texts on the right
  if (flags.find('+') != std::string_view::npos) spec += '+';
  else if (flags.find(' ') != std::string_view::npos) spec += ' ';
  if (flags.find('#') != std::string_view::npos) spec += '#';
  if (!left && flags.find('0') != std::string_view::npos && a.kind != Arg::Text && a.kind != Arg::Bool) spec += '0';
  spec += width;
  auto bad = [&] { out += fmt::format("%!{}({}={})", verb, KindName(a), Default(a)); };
  // Finishes the spec and formats with it. fmt throws when the spec does not suit the value;
  // catching that here turns it into a marker in the text, so logging does not throw for a bad
  // format. with_prec is false for integers, whose precision fmt rejects.
  auto run = [&](auto value, std::string_view type, bool with_prec) {
    std::string s = spec;
    if (with_prec && !prec.empty()) {
      s += '.';
      s += prec;
    }
    s += type;
    s += '}';
    try {
      out += fmt::format(fmt::runtime(s), value);
    } catch (const std::exception&) {
      bad();
    }
  };
  bool integer = a.kind == Arg::Int || a.kind == Arg::Uint;
  switch (verb) {
    case 'v':
      if (a.kind == Arg::Float) return run(a.d, "", true);
      return run(Default(a), "", true);
    case 's':
      if (a.kind != Arg::Text) return bad();
      return run(TextOf(a), "", true);
    case 'q': {
      if (a.kind != Arg::Text) return bad();
      return run(fmt::format("{:?}", TextOf(a)), "", false);
    }
    case 'd': case 'x': case 'X': case 'o': case 'b': case 'c': {
      if (verb == 'x' || verb == 'X') {
        if (a.kind == Arg::Text) {
          std::string hex;
          // Two digits for each byte, so "hi" gives 6869.
          for (unsigned char c : TextOf(a)) hex += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
          return run(hex, "", false);
        }
      }
      if (!integer) return bad();
      std::string_view type = verb == 'd' ? "d" : std::string_view(&verb, 1);
      if (a.kind == Arg::Int) return run(a.i, type, false);
      return run(a.u, type, false);
    }
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': {
      if (a.kind != Arg::Float) return bad();
      std::string_view type(&verb, 1);
      return run(a.d, verb == 'F' ? "f" : type, true);
    }
    case 't':
      if (a.kind != Arg::Bool) return bad();
      return run(Default(a), "", false);
    default:
      out += fmt::format("%!{}({}={})", verb, KindName(a), Default(a));
  }
}
}  // namespace

// Walks the format once, copying plain characters and giving each verb the next argument. Problems
// are marked in the output and the walk goes on where it can. A '*' width is not parsed: it is
// taken as the verb itself and ends in a marker.
std::string FormatArgs(std::string_view f, const Arg* args, size_t n) {
  std::string out;
  out.reserve(f.size() + 16);
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t j = i + 1;
    size_t fs = j;
    while (j < f.size() && std::string_view("+-# 0").find(f[j]) != std::string_view::npos) ++j;
    auto flags = f.substr(fs, j - fs);
    size_t ws = j;
    while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) ++j;
    auto width = f.substr(ws, j - ws);
    std::string_view prec;
    if (j < f.size() && f[j] == '.') {
      size_t ps = ++j;
      while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) ++j;
      prec = f.substr(ps, j - ps);
      // A point without digits means precision zero, so "%.f" formats like "%.0f".
      if (prec.empty()) prec = "0";
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[j];
    // Leaves i on the verb, so the loop's own increment moves past it.
    i = j;
    // Uses up no argument, so "%5.1f%%" needs just one.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= n) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    FormatOne(out, verb, flags, width, prec, args[next++]);
  }
  // Arguments left over are listed with their kinds: the format "a" with 1 and "b" gives a%!(EXTRA
  // int=1, string=b).
  if (next < n) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < n; ++k) {
      if (k > next) out += ", ";
      out += fmt::format("{}={}", KindName(args[k]), Default(args[k]));
    }
    out += ')';
  }
  return out;
}
}  // namespace detail

}  // namespace nimbra::log
