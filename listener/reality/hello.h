// The first flight of a REALITY port's client: handshake records collected
// until one whole ClientHello is in, however the client cut them into
// records and writes.
#pragma once

#include <optional>

#include "common/net/conn.h"
#include "component/tlsengine/record.h"

namespace nimbra::reality {

// How much a client may send before its ClientHello must be whole.
inline constexpr size_t kMaxHello = 64 * 1024;

// Takes the client's bytes as they arrive.
class HelloAssembler {
 public:
  enum class State { kMore, kHello, kNotHello };
  // Appends bytes just read and says whether more are needed, the hello is
  // whole, or the bytes are not a ClientHello's records (or too long).
  State Feed(tlsengine::ByteView in);
  State state() const { return state_; }
  // Every byte fed so far: what the destination gets on a fallback.
  const tlsengine::Bytes& Buffered() const { return buffered_; }
  tlsengine::Bytes& Buffered() { return buffered_; }
  // The handshake message (type and length included), once State::kHello.
  const tlsengine::Bytes& Hello() const { return message_; }
  tlsengine::Bytes TakeHello() { return std::move(message_); }

 private:
  State Step();
  tlsengine::Bytes buffered_;
  tlsengine::Bytes message_;
  size_t at_ = 0;  // start of the next unread record in buffered_
  State state_ = State::kMore;
};

// A client's hello as read from the stream: every byte read so far and the
// message, once whole.
struct ReadHello {
  tlsengine::Bytes buffered;
  std::optional<tlsengine::Bytes> hello;
};

// Reads until the hello is whole, the bytes cannot be one, or a read fails
// (a deadline the caller set ends it so).
Task<ReadHello> ReadClientHello(net::Conn& c);

}  // namespace nimbra::reality
