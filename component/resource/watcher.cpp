/*
 * Turns inotify events on folders into delayed callbacks for single files. New opens the
 * descriptor, adds one watch for each distinct folder and starts the read loop. ReadNext maps an
 * event back to a full path and restarts that path's timer, whose expiry calls on_change. The
 * pending read itself keeps Impl alive, so the loop goes on until a read fails or Close ends it.
 */
#include "component/resource/watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <boost/asio/posix/stream_descriptor.hpp>

namespace nimbra::resource {

struct FileWatcher::Impl : std::enable_shared_from_this<Impl> {
  Impl(const Executor& ex, int fd) : sd(ex, fd) {}
  asio::posix::stream_descriptor sd;
  std::map<int, std::string> dirs;                    // watch descriptor -> folder
  std::map<std::string, std::shared_ptr<asio::steady_timer>> files;  // full path -> debounce timer
  OnChange on_change;
  std::chrono::milliseconds debounce{100};
  bool closed = false;
  alignas(inotify_event) char buf[16 * 1024];

  void ReadNext() {
    auto self = shared_from_this();
    sd.async_read_some(asio::buffer(buf), [self](boost::system::error_code ec, size_t n) {
      if (ec || self->closed) return;
      // Events lie back to back and vary in size: a fixed header plus len bytes of name. The
      // offset must therefore move on before any of the continues below.
      for (size_t off = 0; off + sizeof(inotify_event) <= n;) {
        auto* ev = reinterpret_cast<const inotify_event*>(self->buf + off);
        off += sizeof(inotify_event) + ev->len;
        if (ev->len == 0) continue;
        auto d = self->dirs.find(ev->wd);
        if (d == self->dirs.end()) continue;
        std::string full = (std::filesystem::path(d->second) / ev->name).string();
        auto f = self->files.find(full);
        if (f == self->files.end()) continue;
        // A new expiry cancels the wait still pending, which then ends with an error and stays
        // silent. With 100 ms, events at 0, 40 and 90 ms lead to a call at 190 ms.
        f->second->expires_after(self->debounce);
        f->second->async_wait([self, full](boost::system::error_code ec) {
          if (!ec && !self->closed) self->on_change(full);
        });
      }
      self->ReadNext();
    });
  }
};

Result<std::shared_ptr<FileWatcher>> FileWatcher::New(const Executor& ex, std::vector<std::string> paths,
                                                      OnChange on_change, std::chrono::milliseconds debounce) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "inotify_init1"));
  auto impl = std::make_shared<Impl>(ex, fd);
  impl->on_change = std::move(on_change);
  impl->debounce = debounce;
  std::map<std::string, int> by_dir;
  for (const auto& p : paths) {
    // Events are looked up as folder plus name, so the keys need this same absolute, normalised
    // form.
    auto abs = std::filesystem::absolute(p).lexically_normal();
    std::string dir = abs.parent_path().string();
    if (!by_dir.contains(dir)) {
      int wd = inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_DELETE);
      if (wd < 0) return Fail(Error::FromErrno(errno, "watch " + dir));
      by_dir[dir] = wd;
      impl->dirs[wd] = dir;
    }
    impl->files[abs.string()] = std::make_shared<asio::steady_timer>(ex);
  }
  asio::dispatch(ex, [impl] { impl->ReadNext(); });
  return std::shared_ptr<FileWatcher>(new FileWatcher(impl));
}

FileWatcher::~FileWatcher() { Close(); }

void FileWatcher::Close() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  // Handlers on this executor also use closed and the timers, so they are changed there. Closing
  // sd ends the pending read, which releases its hold on Impl.
  asio::dispatch(impl->sd.get_executor(), [impl] {
    impl->closed = true;
    boost::system::error_code ec;
    impl->sd.close(ec);
    for (auto& [_, t] : impl->files) t->cancel();
  });
}

}  // namespace nimbra::resource
