#include "component/ca/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

namespace nimbra::ca {

namespace {
std::pair<std::string, std::string> Split(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}
}  // namespace

std::unique_ptr<Watcher> Watcher::Start(std::vector<std::string> files, std::chrono::milliseconds quiet,
                                        std::function<void()> onChange) {
  std::unique_ptr<Watcher> w(new Watcher());
  w->inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  w->stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->inotify_ < 0 || w->stop_ < 0) return nullptr;
  std::set<std::string> dirs;
  for (const auto& f : files) {
    auto [dir, name] = Split(f);
    dirs.insert(dir);
    w->names_.push_back(name);
  }
  for (const auto& d : dirs) {
    if (::inotify_add_watch(w->inotify_, d.c_str(),
                            IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ATTRIB) < 0)
      return nullptr;
  }
  w->quiet_ = quiet;
  w->on_change_ = std::move(onChange);
  w->thread_ = std::thread([p = w.get()] { p->Run(); });
  return w;
}

Watcher::~Watcher() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    thread_.join();
  }
  if (inotify_ >= 0) ::close(inotify_);
  if (stop_ >= 0) ::close(stop_);
}

void Watcher::Run() {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> due;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    int timeout = -1;
    if (due) timeout = static_cast<int>(std::max<int64_t>(
                 0, std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now()).count()));
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      ssize_t len;
      while ((len = ::read(inotify_, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + len;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          if (ev->len && std::find(names_.begin(), names_.end(), std::string(ev->name)) != names_.end())
            due = Clock::now() + quiet_;
          p += sizeof(inotify_event) + ev->len;
        }
      }
    }
    if (due && Clock::now() >= *due) {
      due.reset();
      on_change_();
    }
  }
}

}  // namespace nimbra::ca
