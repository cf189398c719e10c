// Writing the system clock (CLOCK_REALTIME). Needs CAP_SYS_TIME; without it
// the write fails with an error (EPERM), it never ends the process.
#pragma once

#include <chrono>

#include "common/errors/error.h"

namespace nimbra::ntp {

Result<> SetSystemTime(std::chrono::system_clock::time_point t);

}  // namespace nimbra::ntp
