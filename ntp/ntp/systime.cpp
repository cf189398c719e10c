/*
 * Splits a time point into whole seconds and nanoseconds and hands them to clock_settime.
 */
#include "ntp/ntp/systime.h"

#include <time.h>

#include <cerrno>

namespace nimbra::ntp {

Result<> SetSystemTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  // Division truncates towards zero: -1 ns gives 0 s and -1 ns, which becomes -1 s and 999999999
  // ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    --ts.tv_sec;
  }
  if (clock_settime(CLOCK_REALTIME, &ts) != 0) return Fail(Error::FromErrno(errno, "clock_settime"));
  return Ok();
}

}  // namespace nimbra::ntp
