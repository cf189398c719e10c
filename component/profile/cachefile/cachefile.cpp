/*
 * Keeps selections, fake-IP mappings and small cached records in one LMDB file, with a bucket for
 * each kind. Writes become closures on a queue that a single writer thread commits in batches; a
 * caller either waits for the commit's result or goes on at once, and an in-memory overlay shows
 * queued values to Get before they reach the file. Opening locks the file, opens the environment
 * and then starts the writer; closing drains the queue before the environment goes. If the file
 * can't be opened the object still exists, but reads find nothing and writes do nothing.
 */
#include "component/profile/cachefile/cachefile.h"

#include <fcntl.h>
#include <lmdb.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "component/profile/cachefile/msgpack.h"
#include "component/profile/profile.h"
#include "constant/path.h"
#include "log/log.h"

namespace nimbra::cachefile {

namespace {

const ErrorKind ErrLockTimeout{"timeout"};

// A bucket's position here is also its index in Impl::dbi.
constexpr std::string_view kBuckets[] = {"selected", "fakeip", "fakeip6", "etag", "subscriptioninfo", "storage"};
constexpr size_t kMapSize = size_t{1} << 30;  // address space only; the file grows as it fills
constexpr auto kLockWait = std::chrono::seconds(1);
// Writes nobody waits for (fake-IP mappings on the DNS path) are committed
// together at most this long after the first of them: every commit is
// synced, and a sync costs milliseconds.
constexpr auto kSyncInterval = std::chrono::milliseconds(100);

Error LmdbError(int rc) { return Error::New(mdb_strerror(rc)); }

// Borrows the bytes, so the string must outlive the LMDB call. MDB_val has a non-const pointer,
// hence the cast; the puts and lookups here only read through it.
MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
// The view points into LMDB's memory map and holds only until the transaction ends or writes
// again, so callers copy what they keep.
std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

std::string IPKey(const net::IP& ip) {
  std::string k(1, '\0');
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    k.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    auto b = ip.to_v6().to_bytes();
    k.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return k;
}

// The address without the marker byte, as stored under a host name: c6 12 00 01 for 198.18.0.1.
std::string IPValue(const net::IP& ip) { return IPKey(ip).substr(1); }

// The length alone tells the family; a value of neither 4 nor 16 bytes yields nothing.
std::optional<net::IP> ParseIPValue(std::string_view v) {
  if (v.size() == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy(v.begin(), v.end(), reinterpret_cast<char*>(b.data()));
    return net::IP(boost::asio::ip::address_v4(b));
  }
  if (v.size() == 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(v.begin(), v.end(), reinterpret_cast<char*>(b.data()));
    return net::IP(boost::asio::ip::address_v6(b));
  }
  return std::nullopt;
}

// A write transaction that aborts unless committed.
class WriteTxn {
 public:
  explicit WriteTxn(MDB_env* env) { rc_ = mdb_txn_begin(env, nullptr, 0, &txn_); }
  ~WriteTxn() {
    if (txn_) mdb_txn_abort(txn_);
  }
  int rc() const { return rc_; }
  MDB_txn* get() const { return txn_; }
  Result<> Commit() {
    int rc = mdb_txn_commit(txn_);
    // LMDB frees the handle even when the commit fails, so it is cleared before the result is
    // checked; otherwise the destructor would abort a freed transaction.
    txn_ = nullptr;
    if (rc != 0) return Fail(LmdbError(rc));
    return {};
  }

 private:
  MDB_txn* txn_ = nullptr;
  int rc_ = 0;
};

// A read snapshot. Aborting is the normal way to end it, and ending it soon lets LMDB reuse the
// old pages it holds on to.
class ReadTxn {
 public:
  explicit ReadTxn(MDB_env* env) { rc_ = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn_); }
  ~ReadTxn() {
    if (txn_) mdb_txn_abort(txn_);
  }
  int rc() const { return rc_; }
  MDB_txn* get() const { return txn_; }

 private:
  MDB_txn* txn_ = nullptr;
  int rc_ = 0;
};

}  // namespace

// A write applied inside the batch's transaction.
using WriteOp = std::function<Result<>(MDB_txn*)>;

struct CacheFile::Impl {
  std::string path;
  int lock_fd = -1;
  MDB_env* env = nullptr;
  std::array<MDB_dbi, std::size(kBuckets)> dbi{};

  // The writer thread owns every write transaction. Each batch is one synced
  // commit; until its batch commits, a write is visible to readers through
  // `pending`.
  struct Queued {
    WriteOp run;
    std::shared_ptr<std::promise<Result<>>> done;  // none: nobody waits
  };
  // seq is the number of the latest queued write to the key, so finishing an older batch can't
  // remove a newer value.
  struct Pending {
    uint64_t seq = 0;
    std::optional<std::string> value;  // none: deleted
  };
  struct BucketPending {
    std::map<std::string, Pending, std::less<>> keys;
    uint64_t dropped = 0;  // the pending drop of the whole bucket, if any
  };
  // Guards the queue, counter, flags, batch_since and pending. It is released during a commit, so
  // callers can go on queueing.
  std::mutex wmu;
  std::condition_variable wcv;
  std::vector<Queued> queue;
  uint64_t next_seq = 0;
  bool urgent = false, stopping = false;
  std::chrono::steady_clock::time_point batch_since;
  std::map<std::string, BucketPending, std::less<>> pending;
  std::thread writer;

  ~Impl() { CloseAll(); }

  void StartWriter() {
    {
      std::lock_guard lk(wmu);
      // CloseAll sets this flag, also when Open replaces a bad file, so it is cleared before the
      // thread starts.
      stopping = false;
    }
    writer = std::thread([this] { WriterLoop(); });
  }

  // Enqueue refuses new work once the flag is set, and the writer commits what is left before it
  // exits, so the join ends when the queue is drained.
  void StopWriter() {
    {
      std::lock_guard lk(wmu);
      stopping = true;
    }
    wcv.notify_all();
    if (writer.joinable()) writer.join();
  }

  // Queues `run`; `note` records its effect for readers (called with the
  // write's sequence number under the lock). With `wait` the caller gets the
  // commit's result, and the batch commits at once.
  Result<> Enqueue(WriteOp run, const std::function<void(uint64_t)>& note, bool wait) {
    std::future<Result<>> result;
    bool wake = false;
    {
      std::lock_guard lk(wmu);
      if (stopping) return Fail(ErrClosed);
      // The first write of a batch starts its clock and wakes the idle writer; later ones that
      // don't wait simply join the batch.
      if (queue.empty()) {
        batch_since = std::chrono::steady_clock::now();
        wake = true;
      }
      const uint64_t seq = ++next_seq;
      // Recorded under the lock that orders the queue, so the overlay agrees with the order of the
      // writes. The callback must not take wmu again, which rules out calling Get from it.
      if (note) note(seq);
      Queued q{std::move(run), nullptr};
      if (wait) {
        q.done = std::make_shared<std::promise<Result<>>>();
        result = q.done->get_future();
        urgent = wake = true;
      }
      queue.push_back(std::move(q));
    }
    if (wake) wcv.notify_one();
    if (!wait) return {};
    // Blocks until the writer sets the promise. A WriteOp must not come here, as the writer thread
    // would wait for itself.
    return result.get();
  }

  // The value a write still in the queue gives `key`: none when nothing
  // pending touches it, an empty optional inside when it is deleted.
  std::optional<std::optional<std::string>> PendingValue(std::string_view bucket, std::string_view key) {
    std::lock_guard lk(wmu);
    auto b = pending.find(bucket);
    if (b == pending.end()) return std::nullopt;
    // A key's own entry wins over a drop: DropBucket clears the keys, so one found here was
    // written after it.
    if (auto k = b->second.keys.find(key); k != b->second.keys.end()) return k->second.value;
    if (b->second.dropped) return std::optional<std::string>();
    return std::nullopt;
  }

  std::vector<Result<>> Commit(std::vector<Queued>& ops) {
    std::vector<Result<>> out(ops.size(), Result<>{});
    {
      // Kept in its own block because LMDB allows one write transaction at a time: it must be
      // aborted before the loop below begins another on this thread, which would otherwise wait
      // forever.
      WriteTxn txn(env);
      if (txn.rc() == 0) {
        bool ok = true;
        for (auto& op : ops) {
          if (!op.run(txn.get())) {
            ok = false;
            break;
          }
        }
        if (ok) {
          auto c = txn.Commit();
          // One commit decides for the whole batch, so each caller gets the same result and
          // nothing is retried.
          for (auto& r : out) r = c;
          return out;
        }
      }
    }
    // One write failed (or the batch could not start): each on its own, so
    // the others still land and every failure goes to its own caller.
    for (size_t i = 0; i < ops.size(); ++i) {
      WriteTxn txn(env);
      if (txn.rc() != 0) {
        out[i] = Fail(LmdbError(txn.rc()));
        continue;
      }
      out[i] = ops[i].run(txn.get());
      // When the operation failed, the destructor aborts its transaction instead.
      if (out[i]) out[i] = txn.Commit();
    }
    return out;
  }

  void WriterLoop() {
    std::unique_lock lk(wmu);
    for (;;) {
      wcv.wait(lk, [&] { return stopping || !queue.empty(); });
      // Reached with an empty queue only when stopping; work still queued is committed first.
      if (queue.empty()) return;
      // Gathers writes until 100 ms after the first: those made at 0 and 60 ms are committed
      // together at 100 ms, but if the one at 60 ms is waited for, it sets urgent and the commit
      // starts then.
      wcv.wait_until(lk, batch_since + kSyncInterval, [&] { return stopping || urgent; });
      auto ops = std::exchange(queue, {});
      urgent = false;
      // Writes arriving during the commit get higher numbers. If a key has write 3 in this batch
      // and write 4 comes meanwhile, last is 3, the overlay holds 4, and the clean-up below keeps
      // it.
      const uint64_t last = next_seq;
      lk.unlock();
      auto results = Commit(ops);
      lk.lock();
      // Committed writes are read from the file from now on.
      for (auto it = pending.begin(); it != pending.end();) {
        // Entries of failed writes go too, after which readers see the file's old contents again.
        std::erase_if(it->second.keys, [&](const auto& kv) { return kv.second.seq <= last; });
        if (it->second.dropped <= last) it->second.dropped = 0;
        if (it->second.keys.empty() && !it->second.dropped) it = pending.erase(it);
        else ++it;
      }
      lk.unlock();
      // Callers are released after the clean-up and outside the lock, so they can queue again at
      // once.
      for (size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].done) ops[i].done->set_value(std::move(results[i]));
        else if (!results[i]) log::Warnln("[CacheFile] write cache to %s failed: %s", path, results[i].error().Message());
      }
      lk.lock();
    }
  }

  // Can be called again, since each handle is reset once released. The order matters: the writer
  // uses env until it is joined, and the file lock is held until the environment is closed.
  void CloseAll() {
    StopWriter();
    if (env) {
      mdb_env_close(env);
      env = nullptr;
    }
    if (lock_fd >= 0) {
      ::flock(lock_fd, LOCK_UN);
      ::close(lock_fd);
      lock_fd = -1;
    }
  }

  Result<MDB_dbi> Dbi(std::string_view bucket) const {
    for (size_t i = 0; i < std::size(kBuckets); ++i)
      if (kBuckets[i] == bucket) return dbi[i];
    return Failf("bucket {} not found", bucket);
  }

  // Locks the file (waiting at most one second) and opens the environment.
  // MDB_INVALID / MDB_VERSION_MISMATCH come back as the LMDB code in *lmdb_rc.
  Result<> OpenOnce(int* lmdb_rc) {
    *lmdb_rc = 0;
    // On failure, whatever has been opened stays in lock_fd and env for the caller to release with
    // CloseAll.
    lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
    const auto until = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
      if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
      if (errno != EWOULDBLOCK && errno != EINTR) return Fail(Error::FromErrno(errno, "flock"));
      // *lmdb_rc is still 0 here, so Open doesn't mistake a file in use for a damaged one and
      // delete it.
      if (std::chrono::steady_clock::now() >= until) return Fail(ErrLockTimeout);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int rc = mdb_env_create(&env);
    if (rc == 0) rc = mdb_env_set_maxdbs(env, std::size(kBuckets) + 2);
    if (rc == 0) rc = mdb_env_set_mapsize(env, kMapSize);
    // Every commit is synced (a power loss must not corrupt the file); the
    // writer thread batches writes so the DNS path does not pay for it.
    if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
    if (rc != 0) {
      *lmdb_rc = rc;
      return Fail(LmdbError(rc));
    }
    // Creating buckets needs a write transaction, and other transactions can use the handles only
    // once it has committed.
    WriteTxn txn(env);
    if (txn.rc() != 0) return Fail(LmdbError(txn.rc()));
    for (size_t i = 0; i < std::size(kBuckets); ++i) {
      std::string name(kBuckets[i]);
      rc = mdb_dbi_open(txn.get(), name.c_str(), MDB_CREATE, &dbi[i]);
      if (rc != 0) {
        *lmdb_rc = rc;
        return Fail(LmdbError(rc));
      }
    }
    return txn.Commit();
  }
};

CacheFile::CacheFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CacheFile::~CacheFile() = default;

// False after a failed Open and after Close.
bool CacheFile::Valid() const { return impl_->env != nullptr; }
const std::string& CacheFile::Path() const { return impl_->path; }

std::shared_ptr<CacheFile> CacheFile::Open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  int lmdb_rc = 0;
  auto r = impl->OpenOnce(&lmdb_rc);
  if (!r && (lmdb_rc == MDB_INVALID || lmdb_rc == MDB_VERSION_MISMATCH || lmdb_rc == MDB_CORRUPTED ||
             lmdb_rc == MDB_INCOMPATIBLE)) {
    // OpenOnce overwrites lock_fd and env, so both are released first. The replacement is a
    // different file, and the second OpenOnce locks it anew.
    impl->CloseAll();
    const std::string lock_file = path + "-lock";
    if (::unlink(path.c_str()) != 0) {
      r = Fail(Error::FromErrno(errno, "remove " + path));
      log::Warnln("[CacheFile] remove invalid cache file error: %s", r.error().Message());
    } else {
      ::unlink(lock_file.c_str());
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      r = impl->OpenOnce(&lmdb_rc);
    }
  }
  if (!r) {
    log::Warnln("[CacheFile] can't open cache file: %s", r.error().Message());
    impl->CloseAll();
  } else {
    impl->StartWriter();
  }
  return std::make_shared<CacheFile>(std::move(impl));
}

// Queued writes are committed before this returns; later writes report success without storing
// anything.
Result<> CacheFile::Close() {
  impl_->CloseAll();
  return {};
}

void CacheFile::LogWriteFailure(const Error& e) const {
  log::Warnln("[CacheFile] write cache to %s failed: %s", impl_->path, e.Message());
}

std::optional<std::string> CacheFile::Get(std::string_view bucket, std::string_view key) const {
  if (!Valid()) return std::nullopt;
  auto dbi = impl_->Dbi(bucket);
  if (!dbi) return std::nullopt;
  // The overlay is checked before the read transaction begins. A write leaves the overlay only
  // after its commit, so one that finishes between the two steps is seen in the file; in the
  // opposite order it could be missed in both.
  if (auto p = impl_->PendingValue(bucket, key)) return *p;
  ReadTxn txn(impl_->env);
  if (txn.rc() != 0) return std::nullopt;
  MDB_val k = Val(key), v{};
  if (mdb_get(txn.get(), *dbi, &k, &v) != 0) return std::nullopt;
  return std::string(View(v));
}

namespace {

Result<> PutIn(MDB_txn* txn, MDB_dbi dbi, std::string_view key, std::string_view value) {
  MDB_val k = Val(key), v = Val(value);
  if (int rc = mdb_put(txn, dbi, &k, &v, 0); rc != 0) return Fail(LmdbError(rc));
  return {};
}

Result<> DelIn(MDB_txn* txn, MDB_dbi dbi, std::string_view key) {
  MDB_val k = Val(key);
  int rc = mdb_del(txn, dbi, &k, nullptr);
  // A missing key counts as deleted and doesn't fail the batch.
  if (rc != 0 && rc != MDB_NOTFOUND) return Fail(LmdbError(rc));
  return {};
}

}  // namespace

Result<> CacheFile::Write(std::string_view bucket, std::string_view key, std::string_view value, bool wait) {
  if (!Valid()) return {};
  NIMBRA_TRY(auto dbi, impl_->Dbi(bucket));
  auto note = [&](uint64_t seq) { impl_->pending[std::string(bucket)].keys[std::string(key)] = {seq, std::string(value)}; };
  // The closure owns copies, because a caller that doesn't wait may free its strings before the
  // writer runs.
  return impl_->Enqueue([dbi, k = std::string(key), v = std::string(value)](MDB_txn* txn) { return PutIn(txn, dbi, k, v); },
                        note, wait);
}

Result<> CacheFile::Put(std::string_view bucket, std::string_view key, std::string_view value) {
  return Write(bucket, key, value, true);
}

void CacheFile::PutLater(std::string_view bucket, std::string_view key, std::string_view value) {
  (void)Write(bucket, key, value, false);
}

void CacheFile::DelByIPLater(std::string_view bucket, std::string_view ip_key) {
  if (!Valid()) return;
  auto dbi = impl_->Dbi(bucket);
  if (!dbi) return;
  // The name the address stands for now, queued writes included.
  auto host = Get(bucket, ip_key);
  if (!host) return;
  // Both directions are marked deleted in one step under the lock, so readers don't see half of
  // the pair.
  auto note = [&](uint64_t seq) {
    auto& keys = impl_->pending[std::string(bucket)].keys;
    keys[std::string(ip_key)] = {seq, std::nullopt};
    if (!host->empty()) keys[*host] = {seq, std::nullopt};
  };
  (void)impl_->Enqueue(
      [dbi = *dbi, ip = std::string(ip_key), name = *host](MDB_txn* txn) -> Result<> {
        NIMBRA_TRY_VOID(DelIn(txn, dbi, ip));
        // LMDB refuses empty keys, and the error would undo the address's deletion as well.
        if (!name.empty()) NIMBRA_TRY_VOID(DelIn(txn, dbi, name));
        return {};
      },
      note, false);
}

Result<> CacheFile::DropBucket(std::string_view bucket) {
  if (!Valid()) return {};
  NIMBRA_TRY(auto dbi, impl_->Dbi(bucket));
  auto note = [&](uint64_t seq) {
    // Values queued before the drop are forgotten and dropped hides what the file still holds;
    // keys written afterwards show through.
    auto& b = impl_->pending[std::string(bucket)];
    b.keys.clear();
    b.dropped = seq;
  };
  return impl_->Enqueue(
      [dbi](MDB_txn* txn) -> Result<> {
        // The 0 empties the bucket but keeps its handle, which later transactions still use.
        if (int rc = mdb_drop(txn, dbi, 0); rc != 0) return Fail(LmdbError(rc));
        return {};
      },
      note, true);
}

Result<> CacheFile::Flush() {
  if (!Valid()) return {};
  // Writes nothing itself, but the queue keeps its order, so the writes queued earlier have been
  // committed or have failed when this returns.
  return impl_->Enqueue([](MDB_txn*) -> Result<> { return {}; }, nullptr, true);
}

void CacheFile::SetSelected(std::string_view group, std::string_view selected) {
  if (!profile::StoreSelectedSwitch().load() || !Valid()) return;
  if (auto r = Put("selected", group, selected); !r) LogWriteFailure(r.error());
}

// No map means switched off or no open file; an empty one means nothing stored or a failed read.
// It skips the overlay, which is enough because SetSelected waits for its commit.
std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
  if (!profile::StoreSelectedSwitch().load() || !Valid()) return std::nullopt;
  std::map<std::string, std::string> out;
  auto dbi = impl_->Dbi("selected");
  ReadTxn txn(impl_->env);
  if (txn.rc() != 0) return out;
  MDB_cursor* cur = nullptr;
  if (mdb_cursor_open(txn.get(), *dbi, &cur) != 0) return out;
  MDB_val k{}, v{};
  for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
    out.emplace(std::string(View(k)), std::string(View(v)));
  mdb_cursor_close(cur);
  return out;
}

std::string CacheFile::EtagKey(std::string_view url) const {
  // LMDB limits the key length, so a longer URL is replaced by "sha256:" and 64 hex digits, 71
  // bytes in all. Reads and writes both come through here and so agree on the key.
  if (!Valid() || url.size() <= static_cast<size_t>(mdb_env_get_maxkeysize(impl_->env))) return std::string(url);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  SHA256(reinterpret_cast<const unsigned char*>(url.data()), url.size(), md.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "sha256:";
  for (unsigned char b : md) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

void CacheFile::SetETagWithHash(std::string_view url, const EtagWithHash& e) {
  if (!Valid()) return;
  auto bytes = EncodeEtagWithHash(e);
  std::string_view value(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto r = Put("etag", EtagKey(url), value); !r) LogWriteFailure(r.error());
}

EtagWithHash CacheFile::GetETagWithHash(std::string_view url) {
  EtagWithHash out;
  auto v = Get("etag", EtagKey(url));
  if (!v) return out;
  (void)DecodeEtagWithHash(std::span(reinterpret_cast<const uint8_t*>(v->data()), v->size()), out);
  return out;
}

void CacheFile::SetSubscriptionInfo(std::string_view name, std::string_view info) {
  if (!Valid()) return;
  if (auto r = Put("subscriptioninfo", name, info); !r) LogWriteFailure(r.error());
}

std::string CacheFile::GetSubscriptionInfo(std::string_view name) {
  auto v = Get("subscriptioninfo", name);
  return v ? *v : std::string();
}

std::optional<std::vector<uint8_t>> CacheFile::GetStorage(std::string_view key) {
  auto v = Get("storage", key);
  if (!v) return std::nullopt;
  auto d = DecodeStorageData(std::span(reinterpret_cast<const uint8_t*>(v->data()), v->size()));
  if (!d) {
    log::Warnln("[CacheFile] read cache for key %s failed: %s", key, d.error().Message());
    // Removed so that the next call finds it missing instead of failing to decode it again.
    DeleteStorage(key);
    return std::nullopt;
  }
  return std::move(d->Data);
}

void CacheFile::SetStorage(std::string_view key, std::span<const uint8_t> data) {
  if (!Valid()) return;
  if (key.size() > kMaxStorageKey) {
    log::Warnln("[CacheFile] skip storage for key %s: key exceeds %d bytes", key, kMaxStorageKey);
    return;
  }
  // With the payload itself within the limit, evicting the other entries is enough to make room.
  if (data.size() > kMaxStorageTotal) {
    log::Warnln("[CacheFile] skip storage for key %s: payload exceeds %d bytes", key, kMaxStorageTotal);
    return;
  }
  StorageData record;
  record.Data.assign(data.begin(), data.end());
  // Eviction goes by this time of writing; reading an entry doesn't renew it.
  record.Time = std::chrono::system_clock::now();
  const auto encoded = EncodeStorageData(record);

  auto dbi_r = impl_->Dbi("storage");
  if (!dbi_r) return;
  const MDB_dbi dbi = *dbi_r;
  // Runs in the writer's transaction, after every write queued before it.
  auto run = [&](MDB_txn* txn) -> Result<> {
    struct Entry {
      std::string key;
      size_t size;
      Time time;
    };
    std::vector<Entry> entries;
    std::vector<std::string> corrupt;
    size_t total = 0, count = 0;
    {
      MDB_cursor* cur = nullptr;
      if (int rc = mdb_cursor_open(txn, dbi, &cur); rc != 0) return Fail(LmdbError(rc));
      MDB_val k{}, v{};
      for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
        // Copied, because the deletes below invalidate the cursor's pointers.
        std::string ek(View(k));
        auto d = DecodeStorageData(std::span(static_cast<const uint8_t*>(v.mv_data), v.mv_size));
        if (!d) {
          log::Warnln("[CacheFile] drop corrupted storage entry %s: %s", ek, d.error().Message());
          corrupt.push_back(std::move(ek));
          continue;
        }
        // The value about to be replaced doesn't count towards the limits.
        if (ek == key) continue;
        total += d->Data.size();
        ++count;
        entries.push_back(Entry{std::move(ek), d->Data.size(), d->Time});
      }
      mdb_cursor_close(cur);
    }
    for (const auto& c : corrupt) {
      MDB_val k = Val(c);
      if (int rc = mdb_del(txn, dbi, &k, nullptr); rc != 0) return Fail(LmdbError(rc));
    }
    // Oldest first, with ties settled by key so that the order is always the same.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.time != b.time) return a.time < b.time;
      return a.key < b.key;
    });
    // The test on count leaves a place for the new entry: if the limit were 3 and 3 others were
    // stored, the oldest would go, leaving 2 and the new one.
    for (size_t i = 0; i < entries.size() && (data.size() + total > kMaxStorageTotal || count >= kMaxStorageEntries); ++i) {
      MDB_val k = Val(entries[i].key);
      if (int rc = mdb_del(txn, dbi, &k, nullptr); rc != 0) return Fail(LmdbError(rc));
      log::Infoln("[CacheFile] evict storage entry %s to make room for %s", entries[i].key, key);
      total -= entries[i].size;
      --count;
    }
    MDB_val k = Val(key);
    MDB_val v{encoded.size(), const_cast<uint8_t*>(encoded.data())};
    if (int rc = mdb_put(txn, dbi, &k, &v, 0); rc != 0) return Fail(LmdbError(rc));
    return Result<>{};
  };
  // The closure refers to this call's locals, so the call must wait. No overlay note is given,
  // since what gets evicted is known only inside the transaction.
  if (auto r = impl_->Enqueue(run, nullptr, true); !r) LogWriteFailure(r.error());
}

void CacheFile::DeleteStorage(std::string_view key) {
  if (!Valid()) return;
  auto run = [&]() -> Result<> {
    NIMBRA_TRY(auto dbi, impl_->Dbi("storage"));
    return impl_->Enqueue([dbi, k = std::string(key)](MDB_txn* txn) { return DelIn(txn, dbi, k); }, nullptr, true);
  };
  if (auto r = run(); !r) log::Warnln("[CacheFile] delete cache from %s failed: %s", impl_->path, r.error().Message());
}

// Each family has its own bucket, so flushing one keeps the other's mappings.
FakeIpStore CacheFile::FakeIpStore4() { return FakeIpStore(shared_from_this(), "fakeip"); }
FakeIpStore CacheFile::FakeIpStore6() { return FakeIpStore(shared_from_this(), "fakeip6"); }

std::optional<net::IP> FakeIpStore::GetByHost(std::string_view host) const {
  auto v = cf_->Get(bucket_, host);
  if (!v) return std::nullopt;
  return ParseIPValue(*v);
}

// The fake-IP writes are made on the DNS path: nobody waits for their sync.
void FakeIpStore::PutByHost(std::string_view host, const net::IP& ip) const {
  cf_->PutLater(bucket_, host, IPValue(ip));
}

std::optional<std::string> FakeIpStore::GetByIP(const net::IP& ip) const { return cf_->Get(bucket_, IPKey(ip)); }

// The reverse of PutByHost's record; DelByIP reads it to find which name to delete too.
void FakeIpStore::PutByIP(const net::IP& ip, std::string_view host) const { cf_->PutLater(bucket_, IPKey(ip), host); }

void FakeIpStore::DelByIP(const net::IP& ip) const { cf_->DelByIPLater(bucket_, IPKey(ip)); }

Result<> FakeIpStore::FlushFakeIP() const { return cf_->DropBucket(bucket_); }

void FakeIpStore::Sync() const {
  if (auto r = cf_->Flush(); !r) cf_->LogWriteFailure(r.error());
}

std::vector<uint8_t> EncodeEtagWithHash(const EtagWithHash& e) {
  msgpack::Encoder enc;
  // Must equal the number of key and value pairs written below, as the decoder loops by it.
  enc.MapHeader(3);
  enc.Str("Hash");
  const auto h = e.Hash.Bytes();
  enc.Bin(h);
  enc.Str("ETag");
  enc.Str(e.ETag);
  enc.Str("Time");
  enc.Timestamp(e.Time);
  return enc.Take();
}

// Accepts the keys in any order and skips unknown ones. Fields missing from the record keep the
// values they had on entry.
Result<> DecodeEtagWithHash(std::span<const uint8_t> in, EtagWithHash& out) {
  msgpack::Decoder dec(in);
  NIMBRA_TRY(auto n, dec.MapHeader());
  for (size_t i = 0; i < n; ++i) {
    // Read in place: g++ 12 takes a key moved out of its Result for unset.
    auto key_r = dec.Str();
    if (!key_r) return std::unexpected(std::move(key_r).error());
    const std::string_view key = *key_r;
    if (key == "Hash") {
      NIMBRA_TRY(auto b, dec.Bin());
      // Checked before the copy into the fixed 16-byte array.
      if (b.size() != utils::HashType::Len()) return Failf("invalid hash length {}", b.size());
      std::array<uint8_t, 16> a{};
      std::copy(b.begin(), b.end(), a.begin());
      out.Hash = utils::HashType(a);
    } else if (key == "ETag") {
      NIMBRA_TRY(out.ETag, dec.Str());
    } else if (key == "Time") {
      NIMBRA_TRY(out.Time, dec.Timestamp());
    } else {
      NIMBRA_TRY_VOID(dec.Skip());
    }
  }
  return {};
}

std::vector<uint8_t> EncodeStorageData(const StorageData& d) {
  msgpack::Encoder enc;
  enc.MapHeader(2);
  enc.Str("Data");
  enc.Bin(d.Data);
  enc.Str("Time");
  enc.Timestamp(d.Time);
  return enc.Take();
}

Result<StorageData> DecodeStorageData(std::span<const uint8_t> in) {
  StorageData out;
  msgpack::Decoder dec(in);
  NIMBRA_TRY(auto n, dec.MapHeader());
  for (size_t i = 0; i < n; ++i) {
    auto key_r = dec.Str();
    if (!key_r) return std::unexpected(std::move(key_r).error());
    // Refers to the string inside key_r, which must live until the end of the pass.
    const std::string_view key = *key_r;
    if (key == "Data") {
      NIMBRA_TRY(out.Data, dec.Bin());
    } else if (key == "Time") {
      NIMBRA_TRY(out.Time, dec.Timestamp());
    } else {
      NIMBRA_TRY_VOID(dec.Skip());
    }
  }
  return out;
}

// The first call fixes the path and opens the file; later calls return the same object, even if
// that open failed.
std::shared_ptr<CacheFile> Cache() {
  static std::once_flag once;
  static std::shared_ptr<CacheFile> cache;
  std::call_once(once, [] { cache = CacheFile::Open(constant::Paths().Cache()); });
  return cache;
}

}  // namespace nimbra::cachefile
