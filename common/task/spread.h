// Spreading accepted connections over the worker pool. An accept loop runs on
// one worker; each connection it accepts is placed on the next worker in turn,
// before any of its own work starts, so the parallel connections of one port
// use every thread and each still lives on one executor for its whole life.
#pragma once

#include "common/asio/asio.h"

namespace nimbra::task {

class Spreader {
 public:
  // `home`: the executor the accept loop runs on. A home outside the worker
  // pool (the private io_context of a tool or a test) keeps every connection
  // on itself.
  explicit Spreader(Executor home);

  // The executor for the next connection: the workers in turn, one
  // process-wide sequence shared by every listener (so a few connections on
  // each of many ports still land on different threads).
  Executor Next();
  bool Spreads() const { return spreads_; }

 private:
  Executor home_;
  bool spreads_ = false;
};

// Whether `ex` runs on one of the worker pool's io_contexts.
bool IsWorker(const Executor& ex);

}  // namespace nimbra::task
