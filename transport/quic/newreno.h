// The transport's own congestion controller when none is installed: RFC
// 9002's NewReno (slow start, halving on loss once per round, recovery
// period), with a simple pacer spreading the window over the smoothed RTT.
// A loss halves the window no further than the rate the path delivered
// times the minimum RTT (DeliveryFloor): random loss does not shrink it.
#pragma once

#include <memory>

#include "transport/quic/congestion.h"

namespace nimbra::quic {

std::unique_ptr<SendAlgorithm> NewDefaultSender(ByteCount max_datagram_size);

}  // namespace nimbra::quic
