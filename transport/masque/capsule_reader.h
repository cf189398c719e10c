// Capsules (RFC 9297) from a request or response body.
#pragma once

#include "common/net/conn.h"
#include "common/pool/pool.h"
#include "transport/masque/packet.h"

namespace nimbra::masque {

// Capsules from a request body: each value whole in a buffer of its exact
// length; a value above max_value ends the stream as malformed.
class CapsuleReader {
 public:
  explicit CapsuleReader(net::Conn& body, size_t max_value = kMaxCapsuleValue) : body_(body), max_(max_value) {}
  struct Item {
    uint64_t type = 0;
    pool::Buffer value;
  };
  // ErrEOF at a clean end between capsules.
  Task<Result<Item>> Next();

 private:
  net::Conn& body_;
  size_t max_;
  Bytes buf_;
  size_t off_ = 0, end_ = 0;
};

}  // namespace nimbra::masque
