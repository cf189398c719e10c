// Keys that a Hysteria2 proxy and a Hysteria2 server both read and that mean
// the same on either side. The option records derive from these, so that a
// key added, a default changed or a check tightened holds for every side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "common/errors/error.h"
#include "common/structure/structure.h"

namespace nimbra::hysteria2 {

inline const ErrorKind ErrMissingObfsPassword{"missing obfs password"};

// A field of a base record as a field of the record T that derives from it:
// the form a record's Describe takes.
template <class T, class M, class B>
constexpr M T::*Inherited(M B::*member) {
  return member;
}

// The packet disguise: none, "salamander" or "gecko", its password and, for
// Gecko, the datagram size range (0 takes its default).
struct ObfsSettings {
  std::string Obfs, ObfsPassword;
  int ObfsMinPacketSize = 0, ObfsMaxPacketSize = 0;

  // Gecko's size range after its defaults ({0, 0} without Gecko). Fails on a
  // type it does not know, on a missing password (ErrMissingObfsPassword),
  // on one too short for Salamander (ErrSalamanderKey) and on Gecko sizes
  // out of range (ErrGeckoPacketSize).
  Result<std::pair<size_t, size_t>> CheckObfs() const;

  // Header-only, like the realm record: the listener's configuration records
  // describe these keys without linking the protocol's library.
  template <class T>
  static void DescribeInto(structure::Fields<T>& f) {
    using S = ObfsSettings;
    f("Obfs", Inherited<T>(&S::Obfs), R"(proxy:"obfs,omitempty" inbound:"obfs,omitempty" json:"obfs,omitempty")");
    f("ObfsPassword", Inherited<T>(&S::ObfsPassword),
      R"(proxy:"obfs-password,omitempty" inbound:"obfs-password,omitempty" json:"obfs-password,omitempty")");
    f("ObfsMinPacketSize", Inherited<T>(&S::ObfsMinPacketSize),
      R"(proxy:"obfs-min-packet-size,omitempty" inbound:"obfs-min-packet-size,omitempty" )"
      R"(json:"obfs-min-packet-size,omitempty")");
    f("ObfsMaxPacketSize", Inherited<T>(&S::ObfsMaxPacketSize),
      R"(proxy:"obfs-max-packet-size,omitempty" inbound:"obfs-max-packet-size,omitempty" )"
      R"(json:"obfs-max-packet-size,omitempty")");
  }
};

// QUIC's flow-control windows in bytes; 0 takes the side's default.
struct ReceiveWindows {
  uint64_t InitialStreamReceiveWindow = 0, MaxStreamReceiveWindow = 0, InitialConnectionReceiveWindow = 0,
           MaxConnectionReceiveWindow = 0;

  template <class T>
  static void DescribeInto(structure::Fields<T>& f) {
    using S = ReceiveWindows;
    f("InitialStreamReceiveWindow", Inherited<T>(&S::InitialStreamReceiveWindow),
      R"(proxy:"initial-stream-receive-window,omitempty" inbound:"initial-stream-receive-window,omitempty" )"
      R"(json:"initial-stream-receive-window,omitempty")");
    f("MaxStreamReceiveWindow", Inherited<T>(&S::MaxStreamReceiveWindow),
      R"(proxy:"max-stream-receive-window,omitempty" inbound:"max-stream-receive-window,omitempty" )"
      R"(json:"max-stream-receive-window,omitempty")");
    f("InitialConnectionReceiveWindow", Inherited<T>(&S::InitialConnectionReceiveWindow),
      R"(proxy:"initial-connection-receive-window,omitempty" inbound:"initial-connection-receive-window,omitempty" )"
      R"(json:"initial-connection-receive-window,omitempty")");
    f("MaxConnectionReceiveWindow", Inherited<T>(&S::MaxConnectionReceiveWindow),
      R"(proxy:"max-connection-receive-window,omitempty" inbound:"max-connection-receive-window,omitempty" )"
      R"(json:"max-connection-receive-window,omitempty")");
  }
};

}  // namespace nimbra::hysteria2
