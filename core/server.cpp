/*
 * Connects to the given endpoint, splits the incoming bytes into newline-terminated requests and
 * runs the handler registered for each method. Serve blocks its caller while ServeTask reads on a
 * worker; handlers run as tasks of their own, so replies may leave in another order than the
 * requests came. Replies and pushes share one ChannelWriter. Handlers must be registered before
 * Serve, since the method table has no lock, and the exit clean-up runs once whether the channel's
 * end or a signal asks for it.
 */
#include "core/server.h"

#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <map>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/json/string.hpp>

#include "common/json/json.h"
#include "common/net/tcp.h"
#include "common/task/exit_work.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "core/writer.h"
#include "log/log.h"

namespace nimbra::core {

namespace {

// Lines longer than this are refused like an undecodable line; the largest
// legitimate requests (side-loaded subscriptions) stay far below it.
constexpr size_t kMaxLine = 64 << 20;

// Allocated once and never freed, so tasks still running at exit can't find it destroyed.
std::map<std::string, Handler, std::less<>>& Methods() {
  static auto* m = new std::map<std::string, Handler, std::less<>>();
  return *m;
}


std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** syms = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && syms; ++i) {
    out += syms[i];
    out += '\n';
  }
  // backtrace_symbols returns one block holding the strings too, so a single free is enough; it
  // also accepts the null of a failed call.
  std::free(syms);
  return out;
}

// Pushes queued beyond this are dropped while the desktop program does not
// read; a few seconds of a busy debug log fit.
constexpr size_t kPushQueueLimit = 4 << 20;

ChannelWriter& GetWriter() {
  static auto* w = new ChannelWriter(kPushQueueLimit);
  return *w;
}

// Encodes and queues one record; pushes carry no sent flag.
void SendRecord(const ActionResult& r, bool push) {
  std::string line;
  try {
    line = r.Json();
  } catch (const std::exception&) {
    // A reply that cannot be encoded still answers the request.
    if (push) return;
    // The copy keeps the id and method, so the error can still be matched to its request.
    ActionResult err = r;
    err.data = boost::json::string("internal panic: reply could not be encoded");
    err.code = -1;
    line = err.Json();
  }
  line += '\n';
  if (push) GetWriter().Push(std::move(line));
  else GetWriter().Reply(std::move(line));
}

// Set by the request channel's start on a worker, read by the exit on the
// signal watcher's thread (or the entry's): the lock orders the two.
struct ShutdownSlot {
  std::mutex mu;
  std::function<Task<void>()> step;
};
ShutdownSlot& ShutdownStep() {
  static auto* s = new ShutdownSlot();
  return *s;
}

}  // namespace

std::string Now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Taken from the same time point as the seconds, so the two agree; 1,234,567 ms since the epoch
  // gives 567.
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

void IpcLog(std::string_view message) {
  std::string line = fmt::format("{} [ipc] {}\n", Now(), message);
  // The whole line goes out in one call, so output from other threads does not land in the middle
  // of it.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void LogPanic(std::string_view name, std::string_view what) {
  std::string line = fmt::format("{} [panic] {}: {}\n{}\n", Now(), name, what, StackTrace());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  log::Errorln("[panic] %s: %v", std::string(name), std::string(what));
}

Request::Request(Action a) : action_(std::move(a)) {
  // Reads action_, because a has already been moved from.
  reply_.id = action_.id;
  reply_.method = action_.method;
  // Copies of reply_ share this flag through the pointer, so Success, Error and the Callback
  // closure compete for one claim, and a caller that fails to get it sends nothing.
  reply_.sent = std::make_shared<std::atomic<bool>>(false);
}

// Throws on data that is not a string. In a handler started through SafeGo, the exception becomes
// an error reply beginning with "internal panic: ".
std::string Request::DataText() const {
  if (!action_.data.is_string()) throw std::invalid_argument("interface conversion: request data is not a string");
  return std::string(action_.data.get_string());
}

void Request::Success(boost::json::value v) const {
  if (!reply_.Claim()) return;
  ActionResult r = reply_;
  r.data = std::move(v);
  r.code = 0;
  Send(r);
}

void Request::Error(boost::json::value v) const {
  if (!reply_.Claim()) return;
  ActionResult r = reply_;
  r.data = std::move(v);
  r.code = -1;
  Send(r);
}

std::function<void(std::string)> Request::Callback() const {
  // The closure owns a copy instead of pointing at the Request, so it may be called after the
  // Request is gone.
  ActionResult copy = reply_;
  return [copy](std::string text) {
    if (!copy.Claim()) return;
    ActionResult r = copy;
    r.data = boost::json::string(text);
    Send(r);
  };
}

// Registering a name again replaces its earlier handler.
void RegisterMethod(std::string name, Handler h) { Methods()[std::move(name)] = std::move(h); }

void Send(const ActionResult& r) { SendRecord(r, false); }

void SendMessage(std::string_view type, boost::json::value payload) {
  boost::json::object msg;
  msg["type"] = boost::json::string(type);
  msg["data"] = std::move(payload);
  ActionResult r;
  r.method = "message";
  r.data = std::move(msg);
  SendRecord(r, true);
}

// Builds the push directly as text, without a JSON tree for the payload. The write callback must
// emit exactly one JSON value, because the "data" key before it is already written. With no
// connection attached, it returns before calling write.
void SendMessageWriting(std::string_view type, size_t size_hint, const std::function<void(json::Writer&)>& write) {
  if (!GetWriter().Attached()) return;
  json::Writer w;
  // Without spaces the fixed fields come to 64 bytes, so 96 leaves 32 for the type name and the
  // newline.
  w.Reserve(size_hint + 96);
  w.BeginObject();
  w.Key("id").String("");
  w.Key("method").String("message");
  w.Key("data").BeginObject().Key("type").String(type).Key("data");
  write(w);
  w.EndObject();
  w.Key("code").Int(0);
  w.EndObject();
  std::string line = w.Take();
  line += '\n';
  GetWriter().Push(std::move(line));
}

void FlushWrites() { GetWriter().Flush(); }

namespace {
// Parameters are taken by value so that they live in the coroutine frame until body ends. A fault
// is logged first and then given to fallback as text; if fallback itself throws, that is logged
// too and goes no further.
Task<void> RunGuarded(std::string name, std::function<Task<void>()> body, std::function<void(std::string)> fallback) {
  std::exception_ptr fault;
  try {
    co_await body();
  } catch (...) {
    fault = std::current_exception();
  }
  if (!fault) co_return;
  std::string what = DescribeFault(fault);
  LogPanic(name, what);
  if (!fallback) co_return;
  try {
    fallback("internal panic: " + what);
  } catch (...) {
    LogPanic(name + " (onPanic)", DescribeFault(std::current_exception()));
  }
}
}  // namespace

void SafeGo(std::string name, std::function<Task<void>()> body, std::function<void(std::string)> fallback) {
  // The name is copied for both uses: moving it into one argument could leave the other empty, as
  // their evaluation order is not fixed.
  task::Spawn(task::Workers().Next(), RunGuarded(name, std::move(body), std::move(fallback)), name);
}

// --- state lock ------------------------------------------------------------

namespace {
using TokenChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
// A one-slot channel used as a lock: the token in the slot means free, an empty slot means held.
// The token put in at creation is what lets the first Lock through.
TokenChannel& Tokens() {
  static auto* ch = [] {
    auto* c = new TokenChannel(task::Workers().At(0), 1);
    c->try_send(boost::system::error_code{}, 0);
    return c;
  }();
  return *ch;
}
}  // namespace

// Waiting suspends the coroutine and leaves its worker thread free for other tasks.
Task<void> StateLock::Lock() { (void)co_await Tokens().async_receive(use_nothrow); }
// For the holder to call: a stray call while another task holds the lock would let a second one
// in.
void StateLock::Unlock() { Tokens().try_send(boost::system::error_code{}, 0); }
StateLock& GetStateLock() {
  static StateLock l;
  return l;
}

// --- exit ------------------------------------------------------------------

void SetShutdownStep(std::function<Task<void>()> step) {
  ShutdownSlot& slot = ShutdownStep();
  std::lock_guard lock(slot.mu);
  slot.step = std::move(step);
}

// Blocks for up to about five seconds: three for the shutdown step, then two for the connection
// closes. A second caller waits in call_once until the first has finished, so neither thread ends
// the process halfway through the clean-up.
void ReleaseOnExit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Shared with the task, because after a timeout this function moves on while the task may
    // still be running and set the promise later.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    std::function<Task<void>()> step;
    {
      ShutdownSlot& slot = ShutdownStep();
      std::lock_guard lock(slot.mu);
      // Copied out so that the lock is not held while the step runs.
      step = slot.step;
    }
    SafeGo(
        "releaseOnExit",
        [step, done]() -> Task<void> {
          // The destructor fulfils the promise even when the step throws, so a failed step ends
          // the wait at once instead of using up the three seconds.
          struct Signal {
            std::shared_ptr<std::promise<void>> p;
            ~Signal() { p->set_value(); }
          } signal{done};
          if (step) co_await step();
        },
        nullptr);
    if (fut.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
      IpcLog("[E-IPC-03] core cleanup did not finish before exit");
    // Every QUIC connection still open (proxies, DNS clients, listeners,
    // dials in their handshake) tells its peer, HTTP/3 with a GOAWAY first:
    // a peer left to its idle timeout holds the connection for minutes.
    size_t left = task::RunExitWork(std::chrono::seconds(2));
    if (left) IpcLog(fmt::format("{} connection closes did not leave before exit", left));
  });
}

// --- reader ----------------------------------------------------------------

namespace {

void Dispatch(Action a) {
  auto req = std::make_shared<const Request>(std::move(a));
  const std::string& method = req->action().method;
  auto it = Methods().find(method);
  if (it == Methods().end()) {
    req->Error(boost::json::string("not implemented: " + method));
    return;
  }
  Handler h = it->second;
  if (method == "crash") {
    // Deliberately outside any fault catcher.
    task::Spawn(task::Workers().Next(), h(req), "action crash");
    return;
  }
  // The closure holds h and req and is itself kept in RunGuarded's frame, so both last until the
  // handler ends. The fallback's Error sends nothing if the handler had already replied.
  SafeGo(
      "action " + method, [h, req]() -> Task<void> { co_await h(req); },
      [req](std::string text) { req->Error(boost::json::string(text)); });
}

// An undecodable line gets a log entry but no reply.
void HandleLine(std::string_view line) {
  auto a = DecodeAction(line);
  if (!a) {
    // The line may carry the profile key or a subscription: never its content.
    IpcLog(fmt::format("[E-IPC-01] server unmarshal error: {} (method: {:?}, length: {})", a.error().Message(),
                       SniffMethod(line), line.size()));
    return;
  }
  Dispatch(std::move(*a));
}

Task<Result<net::ConnPtr>> DialEndpoint(std::string endpoint) {
  bool numeric = !endpoint.empty();
  size_t i = numeric && (endpoint[0] == '+' || endpoint[0] == '-') ? 1 : 0;
  if (i == endpoint.size()) numeric = false;
  for (size_t j = i; j < endpoint.size() && numeric; ++j) numeric = std::isdigit(static_cast<unsigned char>(endpoint[j]));
  if (numeric) {
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // mislead the check.
    errno = 0;
    (void)std::strtoll(endpoint.c_str(), nullptr, 10);
    if (errno == ERANGE) numeric = false;
  }
  auto ex = co_await asio::this_coro::executor;
  if (numeric) {
    asio::ip::tcp::resolver r(ex);
    auto [ec, eps] = co_await r.async_resolve("127.0.0.1", endpoint, use_nothrow);
    if (ec) co_return Fail(Error::FromCode(ec, "dial tcp 127.0.0.1:" + endpoint));
    net::TcpSocket s(ex);
    auto [cec, ep] = co_await asio::async_connect(s, eps, use_nothrow);
    if (cec) co_return Fail(Error::FromCode(cec, "dial tcp 127.0.0.1:" + endpoint));
    co_return net::NewTcpConn(std::move(s));
  }
  net::UnixSocket s(ex);
  auto [ec] = co_await s.async_connect(asio::local::stream_protocol::endpoint(endpoint), use_nothrow);
  if (ec) co_return Fail(Error::FromCode(ec, "dial unix " + endpoint));
  co_return net::NewUnixConn(std::move(s));
}

// Gives 2 when the connection cannot be made and 0 once an established one ends; Serve runs the
// clean-up only on 0.
Task<int> ServeTask(std::string endpoint) {
  auto c = co_await DialEndpoint(endpoint);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().Message().c_str());
    co_return 2;
  }
  net::ConnPtr conn = *c;
  GetWriter().Attach(conn);
  // Carries an unfinished line over to the next read.
  std::string pending;
  bool discarding = false;
  size_t discarded = 0;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto r = co_await conn->Read(buf);
    if (!r) {
      IpcLog("[E-IPC-02] server read error (connection closed): " + r.error().Message());
      break;
    }
    std::string_view chunk(reinterpret_cast<const char*>(buf.data()), *r);
    // One read may hold several lines or part of one: "ab\ncd" handles "ab" and leaves "cd"
    // pending.
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (discarding) {
        discarded += part.size();
      } else {
        pending.append(part);
        // A line of exactly 64 MiB still passes. Beyond that the buffer's memory is given back and
        // the rest is merely counted up to the newline, after which reading resumes normally.
        if (pending.size() > kMaxLine) {
          discarding = true;
          discarded = pending.size();
          pending.clear();
          pending.shrink_to_fit();
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (discarding) {
        IpcLog(fmt::format("[E-IPC-01] server unmarshal error: line too long (length: {})", discarded));
        discarding = false;
      } else {
        HandleLine(pending);
      }
      pending.clear();
    }
  }
  // The clean-up runs from the entry's thread (Serve), never on a worker
  // that its own shutdown step may need.
  co_return 0;
}

}  // namespace

// Blocks the calling thread until ServeTask ends, so it must not run on a worker that the task
// needs.
int Serve(const std::string& endpoint) {
  std::promise<int> result;
  auto fut = result.get_future();
  asio::co_spawn(task::Workers().Next(), ServeTask(endpoint), [&result](std::exception_ptr e, int status) {
    if (e) {
      LogPanic("server", DescribeFault(e));
      // After an exception the status arrives as a default 0, which would otherwise pass for a
      // normal end of the channel.
      status = 2;
    }
    result.set_value(status);
  });
  int status = fut.get();
  if (status == 0) ReleaseOnExit();
  return status;
}

// Needs a non-null pointer, since rethrowing a null one is undefined.
std::string DescribeFault(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace nimbra::core
