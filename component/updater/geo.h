// Data-file updates while the core runs: each file is downloaded, checked,
// renamed into place, and its readers or matcher caches are reset.
// Blocking: call from the blocking pool or a thread of its own.
#pragma once

#include <string>

#include "common/errors/error.h"

namespace nimbra::updater {

inline const ErrorKind ErrGeoUpdating{"GEO database is updating, skip"};

// One data file of kind "MMDB", "ASN", "GEOIP" or "GEOSITE" from its
// configured location to path, whatever is there; "" on success (or for
// another kind), else the failure text. One update per kind at a time. A
// GeoIP or GeoSite file without the "CN" list is refused.
std::string UpdateGeoFile(const std::string& type, const std::string& path);

// Every data file in use, at its current path; the first failure. A second
// run while one is active fails with ErrGeoUpdating. Each request carries
// the validators (entity tag, date) the server gave for the copy on disk,
// kept beside it as "<file>.validators"; a 304 or the same bytes keep the
// file and its readers.
Result<> UpdateGeoDatabases();

}  // namespace nimbra::updater
