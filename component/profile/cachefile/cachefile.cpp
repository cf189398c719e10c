#include "component/profile/cachefile/cachefile.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <thread>

#include "component/profile/cachefile/msgpack.h"
#include "component/profile/profile.h"
#include "constant/path.h"
#include "log/log.h"

namespace nimbra::cachefile {

namespace {

const ErrorKind ErrLockTimeout{"timeout"};

constexpr std::string_view kBuckets[] = {"selected", "fakeip", "fakeip6", "etag", "subscriptioninfo", "storage"};
constexpr size_t kMapSize = size_t{1} << 30;  // address space only; the file grows as it fills
constexpr auto kLockWait = std::chrono::seconds(1);

Error LmdbError(int rc) { return Error::New(mdb_strerror(rc)); }

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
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

std::string IPValue(const net::IP& ip) { return IPKey(ip).substr(1); }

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
    txn_ = nullptr;
    if (rc != 0) return Fail(LmdbError(rc));
    return {};
  }

 private:
  MDB_txn* txn_ = nullptr;
  int rc_ = 0;
};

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

struct CacheFile::Impl {
  std::string path;
  int lock_fd = -1;
  MDB_env* env = nullptr;
  std::array<MDB_dbi, std::size(kBuckets)> dbi{};

  ~Impl() { CloseAll(); }

  void CloseAll() {
    if (env) {
      mdb_env_sync(env, 1);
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
    lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
    const auto until = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
      if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
      if (errno != EWOULDBLOCK && errno != EINTR) return Fail(Error::FromErrno(errno, "flock"));
      if (std::chrono::steady_clock::now() >= until) return Fail(ErrLockTimeout);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int rc = mdb_env_create(&env);
    if (rc == 0) rc = mdb_env_set_maxdbs(env, std::size(kBuckets) + 2);
    if (rc == 0) rc = mdb_env_set_mapsize(env, kMapSize);
    // A lost write only costs a fake address or a stored value; syncing on
    // every DNS answer would not.
    if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NOSYNC, 0600);
    if (rc != 0) {
      *lmdb_rc = rc;
      return Fail(LmdbError(rc));
    }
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

bool CacheFile::Valid() const { return impl_->env != nullptr; }
const std::string& CacheFile::Path() const { return impl_->path; }

std::shared_ptr<CacheFile> CacheFile::Open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  int lmdb_rc = 0;
  auto r = impl->OpenOnce(&lmdb_rc);
  if (!r && (lmdb_rc == MDB_INVALID || lmdb_rc == MDB_VERSION_MISMATCH || lmdb_rc == MDB_CORRUPTED ||
             lmdb_rc == MDB_INCOMPATIBLE)) {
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
  }
  return std::make_shared<CacheFile>(std::move(impl));
}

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
  ReadTxn txn(impl_->env);
  if (txn.rc() != 0) return std::nullopt;
  MDB_val k = Val(key), v{};
  if (mdb_get(txn.get(), *dbi, &k, &v) != 0) return std::nullopt;
  return std::string(View(v));
}

Result<> CacheFile::Put(std::string_view bucket, std::string_view key, std::string_view value) {
  if (!Valid()) return {};
  NIMBRA_TRY(auto dbi, impl_->Dbi(bucket));
  WriteTxn txn(impl_->env);
  if (txn.rc() != 0) return Fail(LmdbError(txn.rc()));
  MDB_val k = Val(key), v = Val(value);
  if (int rc = mdb_put(txn.get(), dbi, &k, &v, 0); rc != 0) return Fail(LmdbError(rc));
  return txn.Commit();
}

Result<> CacheFile::DelByIP(std::string_view bucket, std::string_view ip_key) {
  if (!Valid()) return {};
  NIMBRA_TRY(auto dbi, impl_->Dbi(bucket));
  WriteTxn txn(impl_->env);
  if (txn.rc() != 0) return Fail(LmdbError(txn.rc()));
  MDB_val k = Val(ip_key), v{};
  int rc = mdb_get(txn.get(), dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return {};
  if (rc != 0) return Fail(LmdbError(rc));
  const std::string host(View(v));
  rc = mdb_del(txn.get(), dbi, &k, nullptr);
  if (rc != 0 && rc != MDB_NOTFOUND) return Fail(LmdbError(rc));
  if (!host.empty()) {
    MDB_val hk = Val(host);
    rc = mdb_del(txn.get(), dbi, &hk, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) return Fail(LmdbError(rc));
  }
  return txn.Commit();
}

Result<> CacheFile::DropBucket(std::string_view bucket) {
  if (!Valid()) return {};
  NIMBRA_TRY(auto dbi, impl_->Dbi(bucket));
  WriteTxn txn(impl_->env);
  if (txn.rc() != 0) return Fail(LmdbError(txn.rc()));
  if (int rc = mdb_drop(txn.get(), dbi, 0); rc != 0) return Fail(LmdbError(rc));
  return txn.Commit();
}

void CacheFile::SetSelected(std::string_view group, std::string_view selected) {
  if (!profile::StoreSelectedSwitch().load() || !Valid()) return;
  if (auto r = Put("selected", group, selected); !r) LogWriteFailure(r.error());
}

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

void CacheFile::SetETagWithHash(std::string_view url, const EtagWithHash& e) {
  if (!Valid()) return;
  auto bytes = EncodeEtagWithHash(e);
  std::string_view value(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto r = Put("etag", url, value); !r) LogWriteFailure(r.error());
}

EtagWithHash CacheFile::GetETagWithHash(std::string_view url) {
  EtagWithHash out;
  auto v = Get("etag", url);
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
  if (data.size() > kMaxStorageTotal) {
    log::Warnln("[CacheFile] skip storage for key %s: payload exceeds %d bytes", key, kMaxStorageTotal);
    return;
  }
  StorageData record;
  record.Data.assign(data.begin(), data.end());
  record.Time = std::chrono::system_clock::now();
  const auto encoded = EncodeStorageData(record);

  auto run = [&]() -> Result<> {
    NIMBRA_TRY(auto dbi, impl_->Dbi("storage"));
    WriteTxn txn(impl_->env);
    if (txn.rc() != 0) return Fail(LmdbError(txn.rc()));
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
      if (int rc = mdb_cursor_open(txn.get(), dbi, &cur); rc != 0) return Fail(LmdbError(rc));
      MDB_val k{}, v{};
      for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
        std::string ek(View(k));
        auto d = DecodeStorageData(std::span(static_cast<const uint8_t*>(v.mv_data), v.mv_size));
        if (!d) {
          log::Warnln("[CacheFile] drop corrupted storage entry %s: %s", ek, d.error().Message());
          corrupt.push_back(std::move(ek));
          continue;
        }
        if (ek == key) continue;
        total += d->Data.size();
        ++count;
        entries.push_back(Entry{std::move(ek), d->Data.size(), d->Time});
      }
      mdb_cursor_close(cur);
    }
    for (const auto& c : corrupt) {
      MDB_val k = Val(c);
      if (int rc = mdb_del(txn.get(), dbi, &k, nullptr); rc != 0) return Fail(LmdbError(rc));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.time != b.time) return a.time < b.time;
      return a.key < b.key;
    });
    for (size_t i = 0; i < entries.size() && (data.size() + total > kMaxStorageTotal || count >= kMaxStorageEntries); ++i) {
      MDB_val k = Val(entries[i].key);
      if (int rc = mdb_del(txn.get(), dbi, &k, nullptr); rc != 0) return Fail(LmdbError(rc));
      log::Infoln("[CacheFile] evict storage entry %s to make room for %s", entries[i].key, key);
      total -= entries[i].size;
      --count;
    }
    MDB_val k = Val(key);
    MDB_val v{encoded.size(), const_cast<uint8_t*>(encoded.data())};
    if (int rc = mdb_put(txn.get(), dbi, &k, &v, 0); rc != 0) return Fail(LmdbError(rc));
    return txn.Commit();
  };
  if (auto r = run(); !r) LogWriteFailure(r.error());
}

void CacheFile::DeleteStorage(std::string_view key) {
  if (!Valid()) return;
  auto run = [&]() -> Result<> {
    NIMBRA_TRY(auto dbi, impl_->Dbi("storage"));
    WriteTxn txn(impl_->env);
    if (txn.rc() != 0) return Fail(LmdbError(txn.rc()));
    MDB_val k = Val(key);
    int rc = mdb_del(txn.get(), dbi, &k, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) return Fail(LmdbError(rc));
    return txn.Commit();
  };
  if (auto r = run(); !r) log::Warnln("[CacheFile] delete cache from %s failed: %s", impl_->path, r.error().Message());
}

FakeIpStore CacheFile::FakeIpStore4() { return FakeIpStore(shared_from_this(), "fakeip"); }
FakeIpStore CacheFile::FakeIpStore6() { return FakeIpStore(shared_from_this(), "fakeip6"); }

std::optional<net::IP> FakeIpStore::GetByHost(std::string_view host) const {
  auto v = cf_->Get(bucket_, host);
  if (!v) return std::nullopt;
  return ParseIPValue(*v);
}

void FakeIpStore::PutByHost(std::string_view host, const net::IP& ip) const {
  if (!cf_->Valid()) return;
  if (auto r = cf_->Put(bucket_, host, IPValue(ip)); !r) cf_->LogWriteFailure(r.error());
}

std::optional<std::string> FakeIpStore::GetByIP(const net::IP& ip) const { return cf_->Get(bucket_, IPKey(ip)); }

void FakeIpStore::PutByIP(const net::IP& ip, std::string_view host) const {
  if (!cf_->Valid()) return;
  if (auto r = cf_->Put(bucket_, IPKey(ip), host); !r) cf_->LogWriteFailure(r.error());
}

void FakeIpStore::DelByIP(const net::IP& ip) const {
  if (!cf_->Valid()) return;
  if (auto r = cf_->DelByIP(bucket_, IPKey(ip)); !r) cf_->LogWriteFailure(r.error());
}

Result<> FakeIpStore::FlushFakeIP() const { return cf_->DropBucket(bucket_); }

std::vector<uint8_t> EncodeEtagWithHash(const EtagWithHash& e) {
  msgpack::Encoder enc;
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

Result<> DecodeEtagWithHash(std::span<const uint8_t> in, EtagWithHash& out) {
  msgpack::Decoder dec(in);
  NIMBRA_TRY(auto n, dec.MapHeader());
  for (size_t i = 0; i < n; ++i) {
    NIMBRA_TRY(auto key, dec.Str());
    if (key == "Hash") {
      NIMBRA_TRY(auto b, dec.Bin());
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
    NIMBRA_TRY(auto key, dec.Str());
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

std::shared_ptr<CacheFile> Cache() {
  static std::once_flag once;
  static std::shared_ptr<CacheFile> cache;
  std::call_once(once, [] { cache = CacheFile::Open(constant::Paths().Cache()); });
  return cache;
}

}  // namespace nimbra::cachefile
