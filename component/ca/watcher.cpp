#include "component/ca/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <set>

namespace nimbra::ca {

namespace {
std::pair<std::string, std::string> Split(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}
}  // namespace

struct Watcher::State {
  ~State() {
    if (inotify >= 0) ::close(inotify);
    if (stop >= 0) ::close(stop);
  }
  int inotify = -1;
  int stop = -1;
  std::chrono::milliseconds quiet{100};
  std::vector<std::string> names;  // base names of the watched files
  std::function<void()> on_change;
};

std::unique_ptr<Watcher> Watcher::Start(std::vector<std::string> files, std::chrono::milliseconds quiet,
                                        std::function<void()> onChange) {
  auto s = std::make_shared<State>();
  s->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  s->stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->inotify < 0 || s->stop < 0) return nullptr;
  std::set<std::string> dirs;
  for (const auto& f : files) {
    auto [dir, name] = Split(f);
    dirs.insert(dir);
    s->names.push_back(name);
  }
  for (const auto& d : dirs) {
    if (::inotify_add_watch(s->inotify, d.c_str(),
                            IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ATTRIB) < 0)
      return nullptr;
  }
  s->quiet = quiet;
  s->on_change = std::move(onChange);
  std::unique_ptr<Watcher> w(new Watcher());
  w->s_ = s;
  // A change may already be waiting: the thread calls back (and the
  // callback may drop this watcher, whose destructor reads thread_) only
  // once thread_ is in place.
  std::promise<void> placed;
  w->thread_ = std::thread([s, go = placed.get_future()] {
    go.wait();
    Run(s);
  });
  placed.set_value();
  return w;
}

Watcher::~Watcher() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  (void)::write(s_->stop, &one, sizeof one);
  // Joining from the watcher's own thread would end the process.
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

void Watcher::Run(const std::shared_ptr<State>& s) {
  using Clock = std::chrono::steady_clock;
  // A flag beside the time rather than an optional: g++ 12 cannot see that
  // an engaged optional's time is set, and warns at every read of it.
  bool pending = false;
  Clock::time_point due{};
  alignas(inotify_event) char buf[4096];
  for (;;) {
    int timeout = -1;
    if (pending) timeout = static_cast<int>(std::max<int64_t>(
                     0, std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count()));
    pollfd fds[2] = {{s->inotify, POLLIN, 0}, {s->stop, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      ssize_t len;
      while ((len = ::read(s->inotify, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + len;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          if (ev->len && std::find(s->names.begin(), s->names.end(), std::string(ev->name)) != s->names.end()) {
            pending = true;
            due = Clock::now() + s->quiet;
          }
          p += sizeof(inotify_event) + ev->len;
        }
      }
    }
    if (pending && Clock::now() >= due) {
      pending = false;
      s->on_change();
    }
  }
}

}  // namespace nimbra::ca
