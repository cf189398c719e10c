// The UDP flow table and the write-back proxy of a flow.
#pragma once

#include <memory>

#include "constant/tunnel.h"

namespace nimbra::tunnel {

// A table of flows on the concurrent map: GetOrCreate runs its maker at most
// once per key, also when several workers ask at once.
std::shared_ptr<constant::NatTable> NewNatTable();

// Writes answers through the write-back it holds; UpdateWriteBack swaps it
// atomically (answers of a flow go through its latest datagram).
constant::WriteBackProxyPtr NewWriteBackProxy(constant::PacketWriteBackPtr wb);

}  // namespace nimbra::tunnel
