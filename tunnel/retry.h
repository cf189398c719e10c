// Bounded dial retries with a jittered exponential back-off.
#pragma once

#include <chrono>
#include <functional>

#include "common/errors/error.h"
#include "common/task/context.h"
#include "constant/adapters.h"

namespace nimbra::tunnel {

inline constexpr int kMaxDialAttempts = 10;
inline constexpr std::chrono::milliseconds kBackoffMin{10};
inline constexpr std::chrono::milliseconds kBackoffMax{1000};

// The n-th wait (n from 0): a draw between min and min·2^n, `r` being a
// random fraction in [0, 1), truncated to nanoseconds and kept within
// [min, max].
std::chrono::nanoseconds BackoffFor(int n, double r);

// Errors after which another try cannot help: no address for the host, the
// wrong address family, IPv6 off, a connection that would loop back, a
// "dialer-proxy" chain that leads back to itself.
bool ShouldStopRetry(const Error& err);

template <class T>
using DialStep = std::function<Task<Result<T>>(task::Context)>;
using OnDialError = std::function<void(const Error&)>;

// Up to kMaxDialAttempts tries of `dial`; every failed try is reported to
// `on_error` (may be empty) and followed by a back-off wait. Returns the first
// success, or the last try's error after a stop error, after the last try, or
// when `ctx` ends during a wait.
Task<Result<constant::ConnPtr>> Retry(task::Context ctx, DialStep<constant::ConnPtr> dial, OnDialError on_error);
Task<Result<constant::PacketConnPtr>> Retry(task::Context ctx, DialStep<constant::PacketConnPtr> dial,
                                            OnDialError on_error);

}  // namespace nimbra::tunnel
