// Congestion control by configuration name, for every QUIC user that takes
// a congestion-controller option:
//   "cubic", "new_reno"       Cubic / NewReno, 32 x P initial window
//   "bbr_vantor_v1"           first-generation BBR, W x 1,280 initial window
//   "bbr", "bbr_vantor_v2"    second-generation BBR with a profile, W x P
// P is the connection's initial packet size, W the window argument (0 means
// 32). Names match exactly; any other name keeps the transport's own
// controller.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "transport/quic/congestion.h"

namespace nimbra::quic {
class Connection;
}

namespace nimbra::tuic {

// The sender a name selects, or null for a name not in the table.
std::unique_ptr<quic::SendAlgorithm> NewCongestionController(std::string_view name, int64_t window_packets,
                                                             std::string_view bbr_profile,
                                                             quic::ByteCount initial_packet_size);

// Installs the named sender on a live connection (client or server side);
// a later call replaces it. Never fails.
void SetCongestionController(quic::Connection& conn, std::string_view name, int64_t window_packets,
                             std::string_view bbr_profile);

}  // namespace nimbra::tuic
