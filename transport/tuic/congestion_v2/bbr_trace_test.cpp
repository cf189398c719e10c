// Pins every decision both BBR senders make over one fixed, varied path:
// startup on a clean path, RTT rises and falls, random and tail losses,
// acknowledgements split into bursts, application-limited stretches and
// idle gaps, a minimum RTT left to expire, and datagram size changes. Each
// sender's trace (window, pacing, mode, gain, estimate, recovery) is
// reduced to a digest; a change to the digest is a change of behaviour.
// Set NIMBRA_BBR_TRACE_DIR to write the traces out to compare them line by
// line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "transport/tuic/congestion/bbr.h"
#include "transport/tuic/congestion_v2/bbr2.h"

namespace nimbra::congestion {
namespace {

using namespace std::chrono_literals;

// splitmix64: the path's own choices, apart from the senders' generator.
struct Rng {
  uint64_t x;
  uint64_t Next() {
    uint64_t z = (x += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
};

struct Trace {
  uint64_t digest = 0xcbf29ce484222325;
  size_t events = 0;
  std::FILE* out = nullptr;

  void Line(const std::string& line) {
    for (unsigned char c : line) digest = (digest ^ c) * 0x100000001b3;
    digest = (digest ^ '\n') * 0x100000001b3;
    ++events;
    if (out != nullptr) std::fprintf(out, "%s\n", line.c_str());
  }
};

struct Sent {
  PacketNumber pn;
  ByteCount bytes;
  bool ack_eliciting;
};

template <class Sender>
void Record(Trace& t, const char* what, Sender& s, TimePoint now, ByteCount in_flight) {
  char buf[320];
  TimePoint next = s.TimeUntilSend(in_flight);
  std::snprintf(buf, sizeof buf, "%s t=%lld if=%lld m=%d g=%.6f cw=%lld pr=%llu bw=%llu rtt=%lld fb=%d rec=%d ss=%d "
                "next=%lld bud=%d tr=%zu",
                what, static_cast<long long>(now.time_since_epoch().count()), static_cast<long long>(in_flight),
                static_cast<int>(s.mode()), s.pacing_gain(), static_cast<long long>(s.GetCongestionWindow()),
                static_cast<unsigned long long>(s.PacingRate()),
                static_cast<unsigned long long>(s.BandwidthEstimate()), static_cast<long long>(s.min_rtt().count()),
                s.is_at_full_bandwidth() ? 1 : 0, s.InRecovery() ? 1 : 0, s.InSlowStart() ? 1 : 0,
                static_cast<long long>(next.time_since_epoch().count()), s.HasPacingBudget(now) ? 1 : 0,
                s.sampler().tracked_packets());
  t.Line(buf);
}

// One stretch of the path: its one-way-and-back delay, how often a packet
// is lost, how many bursts an RTT's acknowledgements come in, and how many
// packets the application has per round (0: as many as the window allows).
struct Stretch {
  int rounds;
  Duration delay;
  int loss_per_mille;
  int bursts;
  int app_packets;
  ByteCount datagram;
  Duration idle_after{0};
  // Packets left unacknowledged into the next round, so that nothing
  // restarts from an empty pipe.
  size_t carry = 0;
};

template <class Sender>
void Drive(Sender& s, Trace& t) {
  RttStats rtt;
  s.SetRttStatsProvider(&rtt);
  Rng rng{42};
  TimePoint now{1000s};
  PacketNumber next = 1;
  ByteCount in_flight = 0;
  std::deque<Sent> unacked;
  ByteCount datagram = 1280;

  const Stretch stretches[] = {
      {12, 40ms, 0, 1, 0, 1280},        {6, 40ms, 0, 3, 0, 1280},       {10, 80ms, 10, 2, 0, 1280},
      {8, 30ms, 50, 4, 0, 1280, 2s},    {10, 30ms, 0, 1, 6, 1280},      {8, 30ms, 200, 2, 0, 1280},
      {300, 45ms, 5, 2, 40, 1400},      {12, 20ms, 0, 5, 0, 1400, 1s},  {10, 60ms, 30, 3, 0, 1200},
      {40, 25ms, 2, 1, 0, 1200},        {20, 25ms, 100, 6, 12, 1350},   {300, 50ms, 0, 2, 30, 1350, 3s, 4},
      {30, 35ms, 15, 3, 0, 1350},
  };

  for (const Stretch& st : stretches) {
    if (st.datagram != datagram) {
      datagram = st.datagram;
      s.SetMaxDatagramSize(datagram);
      Record(t, "mtu", s, now, in_flight);
    }
    for (int r = 0; r < st.rounds; ++r) {
      // Send what the window, the pacer and the application allow, at
      // 100 us per packet while the pacer holds them back.
      int budget = st.app_packets > 0 ? st.app_packets : 400;
      std::vector<Sent> round;
      while (budget-- > 0 && s.CanSend(in_flight)) {
        TimePoint at = s.TimeUntilSend(in_flight);
        if (at > now) now = at;
        bool eliciting = next % 23 != 0;
        s.OnPacketSent(now, in_flight, next, datagram, eliciting);
        Record(t, "send", s, now, in_flight);
        round.push_back({next++, datagram, eliciting});
        in_flight += datagram;
        now += 100us;
      }
      for (const Sent& p : round) unacked.push_back(p);
      if (unacked.empty()) {
        now += st.delay;
        continue;
      }
      // The round's acknowledgements arrive one delay later in bursts; a
      // burst now and then also declares lost a packet sent after the
      // last one it acknowledges.
      now += st.delay;
      rtt.latest_rtt = st.delay;
      rtt.smoothed_rtt = rtt.smoothed_rtt == Duration{0} ? st.delay : (rtt.smoothed_rtt * 7 + st.delay) / 8;
      if (rtt.min_rtt == Duration{0} || st.delay < rtt.min_rtt) rtt.min_rtt = st.delay;
      size_t due = unacked.size() > st.carry ? unacked.size() - st.carry : 0;
      size_t per_burst = (due + static_cast<size_t>(st.bursts) - 1) / static_cast<size_t>(st.bursts);
      while (unacked.size() > st.carry) {
        std::vector<AckedPacket> acked;
        std::vector<LostPacket> lost;
        for (size_t i = 0; i < per_burst && unacked.size() > st.carry; ++i) {
          Sent p = unacked.front();
          unacked.pop_front();
          if (rng.Below(1000) < st.loss_per_mille) {
            lost.push_back({p.pn, p.bytes});
          } else {
            acked.push_back({p.pn, p.bytes, TimePoint{}});
          }
        }
        if (unacked.size() > st.carry && rng.Below(8) == 0) {
          Sent p = unacked.back();
          unacked.pop_back();
          lost.push_back({p.pn, p.bytes});
        }
        ByteCount prior = in_flight;
        for (const AckedPacket& a : acked) in_flight -= a.bytes_acked;
        for (const LostPacket& l : lost) in_flight -= l.bytes_lost;
        s.OnCongestionEventEx(prior, now, acked, lost);
        Record(t, "ack", s, now, in_flight);
        now += 1ms;
      }
    }
    if (st.idle_after > Duration{0}) {
      now += st.idle_after;
      Record(t, "idle", s, now, in_flight);
    }
  }
}

TEST(BbrTrace, BothGenerationsDecideAsRecorded) {
  struct Case {
    const char* name;
    uint64_t digest;
    size_t events;
  };
  const Case cases[] = {
      {"v1", 0xba6557284690158a, 64876},
      {"v2-standard", 0xc4414c55f3575cef, 61611},
      {"v2-aggressive", 0x0d2d9b6ccf0c7011, 59600},
      {"v2-conservative", 0xe4e52f2cbd425c13, 40720},
  };
  const char* dir = std::getenv("NIMBRA_BBR_TRACE_DIR");
  size_t total = 0;
  for (const Case& c : cases) {
    Trace t;
    if (dir != nullptr) t.out = std::fopen((std::string(dir) + "/" + c.name + ".trace").c_str(), "w");
    uint64_t seed = 7;
    auto random = [seed]() mutable { return seed = seed * 6364136223846793005 + 1442695040888963407; };
    std::string name = c.name;
    if (name == "v1") {
      BbrSender s(1280, 32 * 1280, 12'800'000, random);
      Drive(s, t);
    } else {
      bbr2::BbrSender s(1280, 32 * 1280, 20000 * 1280, name.substr(3), random);
      Drive(s, t);
    }
    if (t.out != nullptr) std::fclose(t.out);
    total += t.events;
    EXPECT_EQ(t.digest, c.digest) << c.name << std::hex << " digest 0x" << t.digest << std::dec << " over "
                                  << t.events << " events";
    EXPECT_EQ(t.events, c.events) << c.name;
  }
  std::printf("traced %zu events\n", total);
}

}  // namespace
}  // namespace nimbra::congestion
