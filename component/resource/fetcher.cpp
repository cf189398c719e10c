#include "component/resource/fetcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/task/blocking.h"
#include "common/task/spawn.h"
#include "common/utils/heap.h"
#include "component/http/http.h"
#include "log/log.h"

namespace nimbra::resource {

using namespace std::chrono_literals;

Duration BackoffDelay(Duration interval, int64_t attempts) {
  Duration lo = std::min<Duration>(interval, 10s), hi = interval;
  if (lo >= hi) return hi;
  Duration d = lo;
  for (int64_t i = 0; i < attempts && d < hi; ++i) d *= 2;
  return std::clamp(d, lo, hi);
}

Duration FirstWait(Duration interval, Duration age) { return std::min(interval, interval - age); }

namespace {

std::optional<SysTime> ModTimeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Duration Age(SysTime t) {
  return std::chrono::duration_cast<Duration>(std::chrono::system_clock::now() - t);
}

}  // namespace

FetcherCore::FetcherCore(std::string name, Duration interval, cp::VehiclePtr vehicle, BundleFile bundle,
                         AnyParser parser, AnyOnUpdate on_update)
    : name_(std::move(name)),
      interval_(interval),
      vehicle_(std::move(vehicle)),
      bundle_(std::move(bundle)),
      parser_(std::move(parser)),
      on_update_(std::move(on_update)) {
  auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

FetcherCore::~FetcherCore() { Close(); }

SysTime FetcherCore::UpdatedAt() const {
  std::lock_guard lock(mu_);
  return updated_at_;
}
utils::HashType FetcherCore::Hash() const {
  std::lock_guard lock(mu_);
  return hash_;
}

// Loads follow one another under load_mu_; mu_ is taken only to read or set
// the update time and digest, so the controller and the request channel,
// which read them on a worker, never wait for a parse.
Result<FetcherCore::Loaded> FetcherCore::LoadBuf(const std::string* bytes, const utils::HashType& digest,
                                                 bool write) {
  std::lock_guard load(load_mu_);
  auto now = std::chrono::system_clock::now();
  {
    std::lock_guard lock(mu_);
    if (digest.IsValid() && digest == hash_) {
      if (write) ::utimensat(AT_FDCWD, vehicle_->Path().c_str(), nullptr, 0);
      updated_at_ = now;
      attempts_ = 0;
      return Loaded{{}, true, bytes ? bytes->size() : 0};
    }
  }
  if (!bytes) return Loaded{{}, true};
  auto parsed = parser_(*bytes);
  if (!parsed) {
    ++attempts_;
    return Fail(parsed.error());
  }
  attempts_ = 0;
  if (write) {
    auto w = vehicle_->Write(*bytes);
    if (!w) return Fail(w.error());
  }
  // The content first, then its time: a reader that takes the time before
  // the content never sees a new time beside the old content.
  if (on_update_) on_update_(*parsed);
  {
    std::lock_guard lock(mu_);
    updated_at_ = now;
    hash_ = digest;
  }
  return Loaded{std::move(*parsed), false, bytes->size()};
}

namespace {
int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

void FetcherCore::LogStart() const {
  if (vehicle_->Type() == cp::VehicleType::HTTP)
    log::Infoln("[Provider] %s start download from %s", name_, http::Redacted(vehicle_->Url()));
}

void FetcherCore::LogLoaded(const Loaded& l, std::chrono::steady_clock::time_point start) const {
  if (vehicle_->Type() == cp::VehicleType::HTTP) {
    log::Infoln("[Provider] %s download finish: %d bytes in %dms%s", name_, l.bytes, MillisSince(start),
                l.same ? " (content unchanged)" : "");
  } else if (!l.same) {
    log::Infoln("[Provider] %s loaded %d bytes from %s in %dms", name_, l.bytes, vehicle_->Path(),
                MillisSince(start));
  }
}

// A refresh (timed, on a file change, or asked for over REST or the channel)
// says what it fetched as the first load does: its start, then the size, or
// the cause. The caller still gets the error.
Task<Result<FetcherCore::Loaded>> FetcherCore::Update() {
  const auto start = std::chrono::steady_clock::now();
  LogStart();
  auto r = co_await Pull();
  if (r) {
    LogLoaded(*r, start);
  } else {
    log::Warnln("[Provider] %s pull error: %s", name_, r.error());
  }
  co_return r;
}

void FetcherCore::Refuse(Error why) {
  std::lock_guard lock(mu_);
  refusal_ = std::move(why);
}

std::optional<Error> FetcherCore::Refusal() const {
  std::lock_guard lock(mu_);
  return refusal_;
}

Task<Result<FetcherCore::Loaded>> FetcherCore::Pull() {
  if (auto refused = Refusal()) co_return Fail(std::move(*refused));
  // The bytes read grow through copies before the parse sees them: the whole
  // update, download included, gives its memory back. The scope ends on the
  // blocking pool, where its trim belongs.
  utils::HeapReturnScope give_back;
  auto held = Hash();
  auto read = co_await vehicle_->Read(ctx_, held);
  if (!read) {
    ++attempts_;
    // A body refused at its limit was read and freed all the same.
    auto end = [scope = std::move(give_back)]() mutable {
      scope.End();
      return true;
    };
    co_await task::RunBlocking(std::move(end));
    co_return Fail(read.error());
  }
  // An answer of "unchanged" carries no bytes, only the held digest.
  bool unchanged = read->bytes.empty() && read->hash.IsValid() && read->hash == held;
  bool write = vehicle_->Type() != cp::VehicleType::File;
  auto self = shared_from_this();
  // Parsing a large list is long work: never on the connection worker. It
  // frees as much as it keeps (the bytes read, the replaced contents, the
  // parser's scratch), which the scope has the allocator give back; without
  // it a reload would raise the footprint by the size of the list.
  auto job = [self, content = std::move(*read), unchanged, write, scope = std::move(give_back)]() mutable {
    auto r = self->LoadBuf(unchanged ? nullptr : &content.bytes, content.hash, write);
    content.bytes = {};
    scope.End();
    return r;
  };
  auto loaded = co_await task::RunBlocking(std::move(job));
  co_return loaded;
}

Task<Result<FetcherCore::Loaded>> FetcherCore::SideUpdate(std::string bytes) {
  if (auto refused = Refusal()) co_return Fail(std::move(*refused));
  auto self = shared_from_this();
  auto job = [self, bytes = std::move(bytes)]() mutable {
    utils::HeapReturnScope give_back;
    auto r = self->LoadBuf(&bytes, utils::HashType::Of(bytes), true);
    bytes = {};
    return r;
  };
  auto loaded = co_await task::RunBlocking(std::move(job));
  co_return loaded;
}

// What the first load found before any download: the local copy or the
// bundle member, read and parsed off the connection workers.
struct FetcherCore::Early {
  enum class From { None, Local, Bundle } from = From::None;
  SysTime mtime{};
  Result<Loaded> loaded = Fail(ErrNotSupported);
};

FetcherCore::Early FetcherCore::LoadEarly() {
  Early out;
  const std::string path = vehicle_->Path();
  if (auto mtime = ModTimeOf(path)) {
    if (auto bytes = ReadFile(path)) {
      out.loaded = LoadBuf(&*bytes, utils::HashType::Of(*bytes), false);
      {
        std::lock_guard lock(mu_);
        updated_at_ = *mtime;
      }
      if (out.loaded) {
        out.from = Early::From::Local;
        out.mtime = *mtime;
        return out;
      }
    }
  }
  if (!bundle_) return out;
  auto opened = bundle_();
  if (!opened) {
    log::Warnln("[Provider] %s read bundle file error: %s", name_, opened.error());
    return out;
  }
  std::unique_ptr<BundleMember> member = std::move(*opened);
  auto bytes = member->ReadAll();
  auto btime = member->ModTime();
  SysTime when = btime ? *btime : SysTime{};
  member->Close();
  out.loaded = bytes ? LoadBuf(&*bytes, utils::HashType::Of(*bytes), true) : Result<Loaded>(Fail(bytes.error()));
  if (bytes) {
    std::lock_guard lock(mu_);
    updated_at_ = when;
  }
  if (out.loaded) {
    log::Infoln("[Provider] %s extract successful from bundle file", name_);
    out.from = Early::From::Bundle;
    out.mtime = when;
    return out;
  }
  log::Warnln("[Provider] %s read bundle file error: %s", name_, out.loaded.error());
  return out;
}

// The end of a successful first load is logged here, where its source and
// size are known; the start and a failure are the caller's lines.
Task<Result<std::any>> FetcherCore::Initial() {
  // Neither the file nor the bundle is read, and nothing refreshes later.
  if (auto refused = Refusal()) co_return Fail(std::move(*refused));
  auto ex = co_await asio::this_coro::executor;
  auto self = shared_from_this();
  const auto start = std::chrono::steady_clock::now();
  auto job = [self] {
    utils::HeapReturnScope give_back;
    return self->LoadEarly();
  };
  auto early = co_await task::RunBlocking(std::move(job));
  if (early.from != Early::From::None) {
    auto started = StartPullLoop(ex, Age(early.mtime) > interval_);
    if (!started) co_return Fail(started.error());
    log::Infoln("[Provider] %s loaded %d bytes from %s in %dms", name_, early.loaded->bytes,
                early.from == Early::From::Local ? vehicle_->Path() : std::string("the bundle file"),
                MillisSince(start));
    co_return std::move(early.loaded->value);
  }
  LogStart();
  auto updated = co_await Pull();
  auto started = StartPullLoop(ex, false);
  if (!started) co_return Fail(started.error());
  if (!updated) co_return Fail(updated.error());
  LogLoaded(*updated, start);
  co_return std::move(updated->value);
}

Result<> FetcherCore::StartPullLoop(const Executor& ex, bool force) {
  if (vehicle_->Type() != cp::VehicleType::File) {
    if (interval_ > Duration::zero()) task::Spawn(ex, PullLoop(shared_from_this(), force), "provider pull loop");
    return {};
  }
  std::weak_ptr<FetcherCore> weak = weak_from_this();
  auto w = FileWatcher::New(ex, {vehicle_->Path()}, [weak, ex](const std::string&) {
    if (auto self = weak.lock()) task::Spawn(ex, UpdateWithLog(self), "provider file update");
  });
  if (!w) return Fail(w.error());
  std::lock_guard lock(watcher_mu_);
  if (watcher_) watcher_->Close();
  watcher_ = *w;
  return {};
}

Duration FetcherCore::NextWait(Duration wait) const {
  int64_t n = attempts_.load();
  if (n > 0) wait = std::min(wait, BackoffDelay(interval_, n));
  return wait;
}

Task<void> FetcherCore::PullLoop(std::shared_ptr<FetcherCore> self, bool force) {
  auto ex = co_await asio::this_coro::executor;
  Duration wait = FirstWait(self->interval_, Age(self->UpdatedAt()));
  if (force) {
    log::Warnln("[Provider] %s not updated for a long time, force refresh", self->name_);
    co_await UpdateWithLog(self);
  }
  wait = self->NextWait(wait);
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto reg = self->ctx_.AfterFunc([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  while (!self->ctx_.IsDone()) {
    timer->expires_after(std::max(wait, Duration::zero()));
    co_await timer->async_wait(use_nothrow);
    if (self->ctx_.IsDone()) break;
    co_await UpdateWithLog(self);
    wait = self->NextWait(self->interval_);
  }
}

Task<void> FetcherCore::UpdateWithLog(std::shared_ptr<FetcherCore> self) {
  auto r = co_await self->Update();  // which logs a failure
  if (r && r->same) {
    log::Debugln("[Provider] %s's content doesn't change", self->name_);
  } else if (r) {
    log::Infoln("[Provider] %s's content update", self->name_);
  }
}

Result<> FetcherCore::Close() {
  cancel_();
  std::shared_ptr<FileWatcher> w;
  {
    std::lock_guard lock(watcher_mu_);
    w = std::move(watcher_);
  }
  if (w) w->Close();
  return {};
}

}  // namespace nimbra::resource
