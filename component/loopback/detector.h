// Refuses to send a connection out directly when its source is a socket the
// engine itself opened for a direct connection (its own traffic came back in
// through an inbound).
#pragma once

#include <memory>

#include "common/errors/error.h"
#include "common/xsync/map.h"
#include "constant/adapters.h"

namespace nimbra::loopback {

inline const ErrorKind ErrReject{"reject loopback connection"};

class Detector {
 public:
  Detector();
  // Records the connection's local end until it is closed.
  constant::ConnPtr NewConn(constant::ConnPtr conn);
  constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr conn);
  Result<> CheckConn(const constant::Metadata& m);
  Result<> CheckPacketConn(const constant::Metadata& m);

 private:
  struct State;
  std::shared_ptr<State> s_;
};
using DetectorPtr = std::shared_ptr<Detector>;

// A detector, or none when DISABLE_LOOPBACK_DETECTOR is true (read once).
// The operations are also safe on an absent detector through these helpers.
DetectorPtr NewDetector();
inline constant::ConnPtr NewConn(const DetectorPtr& d, constant::ConnPtr c) { return d ? d->NewConn(std::move(c)) : c; }
inline constant::PacketConnPtr NewPacketConn(const DetectorPtr& d, constant::PacketConnPtr c) {
  return d ? d->NewPacketConn(std::move(c)) : c;
}
inline Result<> CheckConn(const DetectorPtr& d, const constant::Metadata& m) { return d ? d->CheckConn(m) : Ok(); }
inline Result<> CheckPacketConn(const DetectorPtr& d, const constant::Metadata& m) {
  return d ? d->CheckPacketConn(m) : Ok();
}

}  // namespace nimbra::loopback
