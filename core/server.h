// The request channel: the one connection to the desktop program, its line
// reader, the method table with its dispatch, fault catching and reply-once
// rule, the serialised writer and the pushes.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/asio/asio.h"
#include "common/net/conn.h"
#include "core/codec.h"

namespace nimbra::json {
class Writer;
}

namespace nimbra::core {

// One request with its reply record. Success/Error answer at most once per
// request, whoever calls them first (handler or fault fallback).
class Request {
 public:
  Request(Action a);
  const Action& action() const { return action_; }
  const boost::json::value& data() const { return action_.data; }
  // The request's "data" as text; a fault (exception) when it is not one.
  std::string DataText() const;
  void Success(boost::json::value v) const;
  void Error(boost::json::value v) const;
  // The reply callback that handlers answering from another task receive.
  std::function<void(std::string)> Callback() const;

 private:
  Action action_;
  ActionResult reply_;
};
using RequestPtr = std::shared_ptr<const Request>;

// A handler answers its request itself (Success/Error) or starts a task that
// does. An exception leaving it is a fault: reported, and answered with code
// -1 "internal panic: ...".
using Handler = std::function<Task<void>(RequestPtr)>;

// Adds a method to the table (start-up only, before Serve).
void RegisterMethod(std::string name, Handler h);

// The text of a caught fault: its what(), or "unknown fault".
std::string DescribeFault(std::exception_ptr e);

// Writes one record as one line; thread-safe; lines never interleave.
void Send(const ActionResult& r);
// A push: {"id":"","method":"message","data":{"type":..,"data":..},"code":0}.
void SendMessage(std::string_view type, boost::json::value payload);
// The same with the payload written by `write` straight into the line (one
// per tracked connection, so it is not built, parsed and encoded again), made
// only while the desktop program's connection is attached (a push before
// that is discarded anyway). `size_hint` is the payload's expected length.
void SendMessageWriting(std::string_view type, size_t size_hint, const std::function<void(json::Writer&)>& write);

// Starts `body` as a named task whose faults are reported and answered by
// `fallback` with "internal panic: <what>" (a fault of the fallback is
// reported as "<name> (onPanic)").
void SafeGo(std::string name, std::function<Task<void>()> body, std::function<void(std::string)> fallback);
// The report of a caught fault: standard error and an error-level log event.
void LogPanic(std::string_view name, std::string_view what);
// "%s [ipc] %s\n" on standard error with the local time in milliseconds.
void IpcLog(std::string_view message);
std::string Now();

// The process-wide state lock: one task may take it and another release it.
class StateLock {
 public:
  Task<void> Lock();
  void Unlock();
};
StateLock& GetStateLock();

// Runs the shutdown step once per process (later callers wait), giving up
// after 3 seconds with [E-IPC-03].
void ReleaseOnExit();
// The shutdown step that ReleaseOnExit runs (the "shutdown" handler).
void SetShutdownStep(std::function<Task<void>()> step);

// Connects to the endpoint text (a decimal port → 127.0.0.1:port, else a
// Unix-socket path) and serves requests until the stream ends.
// Returns the process exit status.
int Serve(const std::string& endpoint);

// Waits until every queued line has been written (used before exiting).
void FlushWrites();

}  // namespace nimbra::core
