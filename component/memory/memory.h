// Memory figures of a process, from /proc/<pid>/statm on Linux.
#pragma once

#include <cstdint>
#include <string>

#include "common/errors/error.h"

namespace nimbra::memory {

struct MemoryInfoStat {
  uint64_t RSS = 0;  // "rss": resident size in bytes
  uint64_t VMS = 0;  // "vms": virtual size in bytes
  std::string MarshalJSON() const;
};

Result<MemoryInfoStat> GetMemoryInfo(int32_t pid);

}  // namespace nimbra::memory
