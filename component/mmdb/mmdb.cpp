/*
 * Maps IP addresses to country codes or AS data by reading MaxMind-format files through
 * libmaxminddb. Database owns one mapped file; the readers share it by pointer and pick a record
 * layout from its type text. A lookup turns the address into a sockaddr, finds the tree entry and
 * then decodes values out of the mapping. The two process-wide readers are opened lazily under a
 * mutex and replaced on the first use after a reload, while earlier holders keep the one they
 * have.
 */
#include "component/mmdb/mmdb.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "component/geodata/env/env.h"

namespace nimbra::mmdb {

namespace env = geodata::env;

// Owns the library handle and with it the mapping. Entries and strings returned by the library
// point into that mapping, so it is released in the destructor, while Close just raises a flag.
// Copying is deleted because two copies would close the same handle.
class Database {
 public:
  static Result<std::shared_ptr<Database>> Open(const std::string& path) {
    auto db = std::shared_ptr<Database>(new Database());
    int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db->mmdb_);
    if (rc != MMDB_SUCCESS) {
      std::string why = MMDB_strerror(rc);
      if (rc == MMDB_IO_ERROR && errno) why += std::string(": ") + std::strerror(errno);
      return Failf("{}: {}", path, why);
    }
    // Set after success alone, so the destructor does not close a handle that MMDB_open failed to
    // set up.
    db->open_ = true;
    return db;
  }
  ~Database() {
    if (open_) MMDB_close(&mmdb_);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  std::string Type() const { return mmdb_.metadata.database_type ? mmdb_.metadata.database_type : ""; }
  // Relaxed order is enough: the flag publishes no other data, and a lookup already past the check
  // still has a valid mapping.
  void Close() { closed_.store(true, std::memory_order_relaxed); }

  // The entry of the address, or false when it is unknown or the database closed.
  bool Lookup(const net::IP& ip, MMDB_entry_s* entry) const {
    if (closed_.load(std::memory_order_relaxed)) return false;
    sockaddr_storage ss{};
    if (ip.is_v4()) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      auto b = ip.to_v4().to_bytes();
      // to_bytes gives network order, which is what sin_addr holds, so no swap is needed.
      std::memcpy(&sa->sin_addr, b.data(), 4);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      auto b = ip.to_v6().to_bytes();
      std::memcpy(&sa->sin6_addr, b.data(), 16);
    }
    int err = MMDB_SUCCESS;
    MMDB_lookup_result_s r = MMDB_lookup_sockaddr(&mmdb_, reinterpret_cast<sockaddr*>(&ss), &err);
    // A library error, such as an IPv6 address in an IPv4-only file or a corrupt tree, counts as
    // an unknown address.
    if (err != MMDB_SUCCESS || !r.found_entry) return false;
    *entry = r.entry;
    return true;
  }

 private:
  Database() { std::memset(&mmdb_, 0, sizeof(mmdb_)); }
  MMDB_s mmdb_;
  bool open_ = false;
  std::atomic<bool> closed_{false};
};

namespace {

// Lists of a kind-2 record beyond this are cut: each index lookup walks the
// list from its start.
constexpr uint32_t kMaxCodes = 256;

// Walks the null-terminated key list in path from the entry. The text in the mapping has no
// terminating zero, so it is copied by its length. On failure out is left as it was.
bool GetString(MMDB_entry_s* entry, std::string* out, const char* const* path) {
  MMDB_entry_data_s d{};
  if (MMDB_aget_value(entry, &d, path) != MMDB_SUCCESS || !d.has_data) return false;
  if (d.type != MMDB_DATA_TYPE_UTF8_STRING) return false;
  out->assign(d.utf8_string, d.data_size);
  return true;
}

// Accepts several integer widths, since the stored type depends on the file. A negative int32 goes
// through uint32_t, so -1 becomes 4294967295 and is not sign-extended to 64 bits. On failure out
// keeps the caller's default.
bool GetUnsigned(MMDB_entry_s* entry, uint64_t* out, const char* const* path) {
  MMDB_entry_data_s d{};
  if (MMDB_aget_value(entry, &d, path) != MMDB_SUCCESS || !d.has_data) return false;
  switch (d.type) {
    case MMDB_DATA_TYPE_UINT16: *out = d.uint16; return true;
    case MMDB_DATA_TYPE_UINT32: *out = d.uint32; return true;
    case MMDB_DATA_TYPE_UINT64: *out = d.uint64; return true;
    case MMDB_DATA_TYPE_INT32: *out = uint64_t(uint32_t(d.int32)); return true;
    default: return false;
  }
}

// Opened at most once until reloaded; lookups on every connection take the
// lock-free path once the reader is in place.
template <typename Reader>
struct Instance {
  std::mutex mu;
  std::atomic<bool> done{false};
  // Stays set after a reload until the next Get replaces it. It is atomic because the fast path
  // loads it without holding mu.
  std::atomic<std::shared_ptr<Reader>> reader;

  template <typename OpenFn>
  std::shared_ptr<Reader> Get(OpenFn&& open) {
    if (done.load(std::memory_order_acquire)) return reader.load(std::memory_order_acquire);
    std::lock_guard lk(mu);
    // Second check under the lock: threads that waited while another one opened the file take its
    // result and do not open it again.
    if (!done.load(std::memory_order_relaxed)) {
      // The reader must be stored before done, as the fast path trusts done to mean that a reader
      // is in place. What open returns is kept even if it is an empty reader, so a failed open is
      // not repeated on each lookup.
      reader.store(open(), std::memory_order_release);
      done.store(true, std::memory_order_release);
    }
    return reader.load(std::memory_order_acquire);
  }
  void Reload() {
    std::lock_guard lk(mu);
    done.store(false, std::memory_order_release);
  }
};

}  // namespace

Result<std::shared_ptr<IPReader>> IPReader::Open(const std::string& path) {
  NIMBRA_TRY(auto db, Database::Open(path));
  auto r = std::make_shared<IPReader>();
  std::string type = db->Type();
  // A type text matching neither name, such as "GeoLite2-Country", is read as MaxMind country
  // records.
  r->kind_ = type == "sing-geoip" ? IPKind::kSing : type == "Vantor-geoip0" ? IPKind::kVantor : IPKind::kMaxMind;
  r->db_ = std::move(db);
  return r;
}

std::string IPReader::DatabaseType() const { return db_ ? db_->Type() : ""; }
void IPReader::Close() {
  if (db_) db_->Close();
}

std::vector<std::string> IPReader::LookupCode(const net::IP& ip) const {
  std::vector<std::string> codes;
  MMDB_entry_s entry;
  if (!db_ || !db_->Lookup(ip, &entry)) return codes;
  std::string s;
  switch (kind_) {
    case IPKind::kMaxMind: {
      static const char* const kPath[] = {"country", "iso_code", nullptr};
      if (GetString(&entry, &s, kPath) && !s.empty()) {
        // ASCII letters alone are shifted, independent of the locale: 'C' (67) becomes 'c' (99).
        for (auto& c : s) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
        codes.push_back(std::move(s));
      }
      break;
    }
    case IPKind::kSing: {
      // An empty key list selects the entry's own value, as these records are a bare text and not
      // a map.
      static const char* const kRoot[] = {nullptr};
      if (GetString(&entry, &s, kRoot) && !s.empty()) codes.push_back(std::move(s));
      break;
    }
    case IPKind::kVantor: {
      static const char* const kRoot[] = {nullptr};
      MMDB_entry_data_s d{};
      if (MMDB_aget_value(&entry, &d, kRoot) != MMDB_SUCCESS || !d.has_data) break;
      if (d.type == MMDB_DATA_TYPE_UTF8_STRING) {
        codes.emplace_back(d.utf8_string, d.data_size);
      } else if (d.type == MMDB_DATA_TYPE_ARRAY) {
        // Items that are not texts are skipped.
        for (uint32_t i = 0; i < d.data_size && i < kMaxCodes; ++i) {
          // The library takes array positions as decimal text. The string has to outlive path,
          // which keeps a pointer into it. For an array, data_size counts items, not bytes.
          std::string idx = std::to_string(i);
          const char* const path[] = {idx.c_str(), nullptr};
          if (GetString(&entry, &s, path)) codes.push_back(s);
        }
      }
      break;
    }
  }
  return codes;
}

Result<std::shared_ptr<ASNReader>> ASNReader::Open(const std::string& path) {
  NIMBRA_TRY(auto db, Database::Open(path));
  auto r = std::make_shared<ASNReader>();
  r->db_ = std::move(db);
  return r;
}

std::string ASNReader::DatabaseType() const { return db_ ? db_->Type() : ""; }
void ASNReader::Close() {
  if (db_) db_->Close();
}

std::pair<std::string, std::string> ASNReader::LookupASN(const net::IP& ip) const {
  if (!db_) return {};
  std::string type = db_->Type();
  MMDB_entry_s entry;
  // The result is held until the layout is known, because a miss reads differently by type: "0"
  // and an empty name for the GeoLite2 layout, two empty texts for the ipinfo one.
  bool found = db_->Lookup(ip, &entry);
  if (type == "GeoLite2-ASN" || type == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    uint64_t number = 0;
    std::string org;
    if (found) {
      static const char* const kNum[] = {"autonomous_system_number", nullptr};
      static const char* const kOrg[] = {"autonomous_system_organization", nullptr};
      GetUnsigned(&entry, &number, kNum);
      GetString(&entry, &org, kOrg);
    }
    return {std::to_string(number), org};
  }
  if (type == "ipinfo generic_asn_free.mmdb") {
    std::string asn, name;
    if (found) {
      static const char* const kAsn[] = {"asn", nullptr};
      static const char* const kName[] = {"name", nullptr};
      GetString(&entry, &asn, kAsn);
      GetString(&entry, &name, kName);
    }
    // Drops the two-letter prefix: "AS15169" gives "15169". The size check matters because
    // substr(2) throws on a text shorter than two characters.
    return {asn.size() >= 2 ? asn.substr(2) : std::string(), name};
  }
  env::Warnln("Unsupported ASN type: {}", type);
  return {};
}

namespace {

Instance<IPReader> g_ip;
Instance<ASNReader> g_asn;

}  // namespace

std::shared_ptr<IPReader> IPInstance() {
  // The lambda runs under the instance's mutex, so concurrent first users wait for one open. The
  // path is asked for on each open, so a reload follows a changed location. Failure returns an
  // empty reader, which keeps the result non-null.
  return g_ip.Get([] {
    std::string path = env::MMDBPath();
    env::Infoln("Load MMDB file: {}", path);
    auto r = IPReader::Open(path);
    if (r) return *r;
    env::Errorln("Can't load MMDB: {}", r.error().Message());
    return std::make_shared<IPReader>();
  });
}

std::shared_ptr<ASNReader> ASNInstance() {
  return g_asn.Get([] {
    std::string path = env::ASNPath();
    env::Infoln("Load ASN file: {}", path);
    auto r = ASNReader::Open(path);
    if (r) return *r;
    env::Errorln("Can't load ASN: {}", r.error().Message());
    return std::make_shared<ASNReader>();
  });
}

void ReloadIP() { g_ip.Reload(); }
void ReloadASN() { g_asn.Reload(); }

// Opens the file and drops it again at once. The type text is not looked at, so an ASN database
// passes too.
bool Verify(const std::string& path) { return bool(Database::Open(path)); }

}  // namespace nimbra::mmdb
