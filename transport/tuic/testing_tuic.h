// What the TUIC tests share.
#pragma once

#include <gtest/gtest.h>

#include <array>

#include "common/net/test_util.h"

namespace nimbra::tuic::testing {

// Writes back what a stream carries until its peer ends it.
inline Task<void> EchoStream(net::ConnPtr c) {
  std::array<std::byte, 4096> buf{};
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    auto w = co_await c->Write(std::span(buf).first(*n));
    if (!w) break;
  }
  (void)c->CloseWrite();
}

// One datagram of each size to `to` and its echo back, whole and from
// `to` (a piece lost or out of order shows in the size or the last byte).
inline Task<void> UdpEchoes(net::PacketConn& pc, net::AddrPort to, std::vector<size_t> sizes) {
  for (size_t size : sizes) {
    std::string d(size, 'u');
    d[size - 1] = 'z';
    auto w = co_await pc.WriteTo(net::AsBytes(d), to);
    NIMBRA_CO_ASSERT(w);
    std::vector<std::byte> buf(65536);
    // A hang guard: a datagram that is lost fails the test either way.
    (void)pc.SetReadDeadline(net::Clock::now() + std::chrono::seconds(90));
    auto r = co_await pc.ReadFrom(buf);
    if (!r) ADD_FAILURE() << "size " << size << ": " << r.error().Message();
    NIMBRA_CO_ASSERT(r);
    EXPECT_EQ(r->n, size);
    EXPECT_EQ(char(buf[size - 1]), 'z');
    EXPECT_EQ(r->from, to);
  }
}

}  // namespace nimbra::tuic::testing
