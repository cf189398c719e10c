/*
 * Reads a process's total and resident page counts from the kernel's statm file, converts them to
 * bytes and can render the result as JSON.
 */
#include "component/memory/memory.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace nimbra::memory {

std::string MemoryInfoStat::MarshalJSON() const { return fmt::format(R"({{"rss":{},"vms":{}}})", RSS, VMS); }

Result<MemoryInfoStat> GetMemoryInfo(int32_t pid) {
  auto path = fmt::format("/proc/{}/statm", pid);
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return Fail(Error::FromErrno(errno, "open " + path));
  unsigned long long size = 0, resident = 0;
  int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return Fail(Error(ErrInvalidArgument, "read " + path + ": invalid argument"));
  // statm counts pages, not bytes: with 4096-byte pages a resident count of 100 becomes 409600.
  uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return MemoryInfoStat{resident * page, size * page};
}

}  // namespace nimbra::memory
