// Readers of the MaxMind-format country and ASN databases, and the two
// process-wide instances opened on first use. A database that cannot be
// opened is logged at error level and gives a reader that knows nothing; it
// never stops the process.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/net/addr.h"

namespace nimbra::mmdb {

// Record layout of a country database, from its database type text.
enum class IPKind {
  kMaxMind = 0,  // country records with country.iso_code
  kSing = 1,     // "sing-geoip": one text per address
  kVantor = 2,   // "Vantor-geoip0": a text or a list of texts
};

class Database;  // one opened file

class IPReader {
 public:
  static Result<std::shared_ptr<IPReader>> Open(const std::string& path);
  // A reader without a database: every lookup finds nothing.
  IPReader() = default;

  // Country codes of the address (lower-cased for MaxMind country records,
  // as stored otherwise); empty when nothing is known. Never fails.
  std::vector<std::string> LookupCode(const net::IP& ip) const;
  IPKind Kind() const { return kind_; }
  std::string DatabaseType() const;
  // Later lookups find nothing; the mapping goes when the last holder drops.
  void Close();

 private:
  std::shared_ptr<Database> db_;
  IPKind kind_ = IPKind::kMaxMind;
};

class ASNReader {
 public:
  static Result<std::shared_ptr<ASNReader>> Open(const std::string& path);
  ASNReader() = default;

  // (AS number in decimal, organisation); the layout is chosen from the
  // database type text; two empty texts for an unsupported type or no database.
  std::pair<std::string, std::string> LookupASN(const net::IP& ip) const;
  std::string DatabaseType() const;
  void Close();

 private:
  std::shared_ptr<Database> db_;
};

// Shared instances; never null. The first use after start or a reload opens
// the file at the country-database (ASN) path, logging "Load MMDB file: %s"
// ("Load ASN file: %s"); a failure logs "Can't load MMDB: %s" ("Can't load
// ASN: %s") at error level and leaves an empty reader until the next reload.
std::shared_ptr<IPReader> IPInstance();
std::shared_ptr<ASNReader> ASNInstance();
// Marks the instance for reopening on next use (the current reader is not closed).
void ReloadIP();
void ReloadASN();

// Whether the file opens as a MaxMind database.
bool Verify(const std::string& path);

}  // namespace nimbra::mmdb
