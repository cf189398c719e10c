// What the TUIC tests share.
#pragma once

#include <gtest/gtest.h>

#include "common/net/test_util.h"

namespace nimbra::tuic::testing {

// One datagram of each size to `to` and its echo back, whole and from
// `to` (a piece lost or out of order shows in the size or the last byte).
inline Task<void> UdpEchoes(net::PacketConn& pc, net::AddrPort to, std::vector<size_t> sizes) {
  for (size_t size : sizes) {
    std::string d(size, 'u');
    d[size - 1] = 'z';
    auto w = co_await pc.WriteTo(net::AsBytes(d), to);
    NIMBRA_CO_ASSERT(w);
    std::vector<std::byte> buf(4096);
    (void)pc.SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
    auto r = co_await pc.ReadFrom(buf);
    if (!r) ADD_FAILURE() << "size " << size << ": " << r.error().Message();
    NIMBRA_CO_ASSERT(r);
    EXPECT_EQ(r->n, size);
    EXPECT_EQ(char(buf[size - 1]), 'z');
    EXPECT_EQ(r->from, to);
  }
}

}  // namespace nimbra::tuic::testing
