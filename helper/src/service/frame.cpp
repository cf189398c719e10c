/*
 * Runs the helper service from its first status report to its exit code. Signals arrive on a
 * control thread and become stop events, which reach the server through the sender and receiver of
 * a shared context. The server runs as a coroutine on a worker executor while the calling thread
 * waits for its result, reports the stopped state and passes any error up to be logged.
 */
#include "helper/src/service/frame.h"

#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <future>

#include "common/task/runtime.h"
#include "common/task/spawn.h"

namespace nimbra::helper {

// The sender is dropped after the first stop, so a repeated stop sends nothing and still returns
// kNoError.
uint32_t HandleControlEvent(ControlContext& ctx, uint32_t control) {
  switch (control) {
    case kControlStop:
      if (ctx.sender) ctx.sender->Send(true);
      ctx.sender.reset();
      return kNoError;
    case kControlInterrogate:
      return kNoError;
    case kControlShutdown:
    case kControlPreshutdown:
      // Drops the sender without sending true, so a later stop has nothing left to send through.
      ctx.sender.reset();
      return kErrorCallNotImplemented;
    default:
      return kErrorCallNotImplemented;
  }
}

namespace {

// Runs the service body; its error chain on failure.
Result<> Run(FrameParts& p, uint32_t& exit_code) {
  // Set to failure first, so that every early return below leaves 1.
  exit_code = 1;
  auto ctx = std::make_shared<ControlContext>();
  ctx->sender.emplace();
  // Must come before the control thread starts, since a stop handled there empties the sender.
  StopReceiver rx = ctx->sender->Subscribe();

  // The control handler: SIGTERM and SIGINT are STOP. Its signal set lives on
  // a thread of its own, so it works before and after the runtime.
  asio::io_context control_io;
  asio::signal_set signals(control_io);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  if (!ec) signals.add(SIGINT, ec);
  if (ec) return Fail(Error::FromCode(ec).Wrap("register helper service control handler"));
  std::function<void(const boost::system::error_code&, int)> on_signal = [&](const boost::system::error_code& e, int) {
    if (e) return;
    HandleControlEvent(*ctx, kControlStop);
    // Waits again because one async_wait covers a single signal; without it the control loop would
    // run out of work.
    signals.async_wait(on_signal);  // later signals do nothing more
  };
  signals.async_wait(on_signal);
  std::thread control_thread([&] { control_io.run(); });
  // Declared after everything the handler refers to, so it is destroyed first and joins the thread
  // while those objects still exist, on early returns too.
  struct StopControl {
    asio::io_context& io;
    std::thread& t;
    ~StopControl() {
      io.stop();
      t.join();
    }
  } stop_control{control_io, control_thread};

  if (auto r = p.status.Report(StartPendingStatus()); !r) return Fail(r.error().Wrap("report helper service startup"));

  Executor ex;
  try {
    ex = task::Workers().Next();
  } catch (const std::exception& e) {
    (void)p.status.Report(StoppedStatus(1));
    return Fail(Error::New(e.what()).Wrap("create helper runtime"));
  }

  std::promise<Result<>> done;
  auto served = done.get_future();
  asio::co_spawn(ex, ServeHelper(p.status, rx, p.core, p.log, p.serve),
                 [&done](std::exception_ptr e, Result<> r) {
                   // An exception becomes an error result, so the promise is filled on this path
                   // as well and the wait below ends.
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       r = Fail(Error::New(std::string("server fault: ") + x.what()));
                     } catch (...) {
                       r = Fail(Error::New("server fault"));
                     }
                   }
                   done.set_value(std::move(r));
                 });
  Result<> result = served.get();
  exit_code = result ? 0 : 1;
  auto stopped = p.status.Report(StoppedStatus(exit_code));
  // A server error takes precedence over a failed stopped report.
  if (!result) return Fail(result.error().Wrap("run helper service"));
  if (!stopped) return Fail(stopped.error().Wrap("report helper service stopped"));
  return Ok();
}

}  // namespace

uint32_t RunHelperService(FrameParts parts) {
  uint32_t exit_code = 1;
  auto r = Run(parts, exit_code);
  if (!r) {
    parts.log.Append("[helper] service stopped with error: " + r.error().Message());
    std::fprintf(stderr, "Error: %s\n", r.error().Message().c_str());
    std::fflush(stderr);
  }
  return exit_code;
}

}  // namespace nimbra::helper
