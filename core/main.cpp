// NimbraCore: connects back to the desktop program named by its one argument
// and serves the request channel until it ends or a signal arrives.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string_view>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include "common/asio/asio.h"
#include "common/utils/heap.h"
#include "component/tun/device.h"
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

// "NimbraCore cleanup-tun [table [rule-index]]": removes the policy rules
// and the routes of the device's table that a run killed while its TUN had
// auto-route left behind (strict-route's unreachable routes among them).
int CleanupTun(int argc, char** argv) {
  const int table = argc > 2 ? std::atoi(argv[2]) : 2022;
  const int rule = argc > 3 ? std::atoi(argv[3]) : 9000;
  if (rule <= 0) {
    std::fprintf(stderr, "usage: NimbraCore cleanup-tun [table [rule-index]]\n");
    return 2;
  }
  auto r = nimbra::tun::RemoveStale(table, rule);
  if (!r) {
    std::fprintf(stderr, "cleanup-tun: %s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf("removed %d\n", *r);
  return 0;
}

// Every connection holds a descriptor (two while it is relayed), and the
// desktop's usual soft limit of 1,024 is far below what the kernel allows.
void RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("Arguments error\n");
    return 1;
  }
  if (std::string_view(argv[1]) == "cleanup-tun") return CleanupTun(argc, argv);
  // A peer that vanishes must give a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  // Before any thread: large buffers are reused, and a large load gives its
  // memory back on its own (utils::HeapReturnScope).
  nimbra::utils::SetSteadyHeapThresholds();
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
