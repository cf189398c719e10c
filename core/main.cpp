// NimbraCore: connects back to the desktop program named by its one argument
// and serves the request channel until it ends or a signal arrives.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include "common/asio/asio.h"
#include "core/action.h"
#include "core/engine.h"
#include "core/server.h"
#include "log/log.h"

namespace {

// Waits for the first interrupt or termination signal, runs the exit
// clean-up and ends the process with status 0.
void StartTerminationWatcher() {
  std::promise<void> ready;
  auto installed = ready.get_future();
  std::thread([&ready] {
    nimbra::asio::io_context ctx;
    nimbra::asio::signal_set signals(ctx, SIGINT, SIGTERM);
    ready.set_value();
    signals.async_wait([](const boost::system::error_code& ec, int) {
      if (ec) return;
      nimbra::core::ReleaseOnExit();
      nimbra::core::FlushWrites();
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(0);
    });
    ctx.run();
  }).detach();
  installed.wait();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("Arguments error\n");
    return 1;
  }
  // A peer that vanishes must give a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The watcher starts first; every thread made after the mask below leaves
  // the termination signals to it.
  StartTerminationWatcher();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  nimbra::log::Init();
  nimbra::core::InitEngine();
  nimbra::core::RegisterActions();
  int status = nimbra::core::Serve(argv[1]);
  nimbra::core::FlushWrites();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}
