// Our readers of MaxMind-format databases (country records of the three
// layouts, ASN records) over libmaxminddb, which opens files only: the input
// is written to one memory file made at start and opened by its
// /proc/self/fd path, so an input costs no disk and no new descriptor.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "component/geodata/env/env.h"
#include "component/mmdb/mmdb.h"
#include "fuzz/targets.h"

namespace nimbra::fuzz {

int MaxMindReader(const uint8_t* data, size_t size) {
  static const int fd = [] {
    geodata::env::SetLogHook([](geodata::env::Level, std::string_view) {});  // "Unsupported ASN type" on most inputs
    return memfd_create("fuzz-mmdb", MFD_CLOEXEC);
  }();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  Check(fd >= 0, "mmdb: no memory file");
  Check(ftruncate(fd, 0) == 0 && (size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size)),
        "mmdb: the memory file takes no input");
  static const char* const kIps[] = {"1.2.3.4", "8.8.8.8", "0.0.0.0", "255.255.255.255", "::1", "2001:db8::5",
                                     "::ffff:1.2.3.4", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"};
  static const auto ips = [] {
    std::vector<net::IP> v;
    for (const char* s : kIps) v.push_back(*net::ParseIP(s));
    return v;
  }();
  if (auto r = mmdb::IPReader::Open(path)) {
    (void)(*r)->DatabaseType();
    for (const auto& ip : ips) {
      for (const auto& code : (*r)->LookupCode(ip)) Check(code.size() <= size, "mmdb: a code longer than the file");
    }
  }
  if (auto a = mmdb::ASNReader::Open(path)) {
    for (const auto& ip : ips) (void)(*a)->LookupASN(ip);
  }
  return 0;
}

}  // namespace nimbra::fuzz
