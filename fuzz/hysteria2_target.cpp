// The Hysteria 2 readers on peer bytes: the TCP request and response heads
// (fed in pieces as a stream delivers them) and a run of UDP messages
// through one session's reassembly.
#include <algorithm>

#include "fuzz/targets.h"
#include "transport/hysteria2/gecko.h"
#include "transport/hysteria2/protocol.h"

namespace nimbra::fuzz {

int Hysteria2Readers(const uint8_t* data, size_t size) {
  using namespace hysteria2;
  ByteView all(data, size);
  if (size == 0) return 0;
  uint8_t mode = data[0] % 3;
  ByteView in = all.subspan(1);
  if (mode < 2) {
    // A head parsed on every prefix: "need more" never claims bytes, a
    // complete head never claims more than it was given, and a longer
    // prefix agrees with a shorter complete one.
    std::optional<size_t> done;
    for (size_t n = 0; n <= in.size(); n += std::max<size_t>(1, in.size() / 64)) {
      std::string text;
      bool ok = false;
      auto r = mode == 0 ? ParseTcpRequest(in.first(n), text) : ParseTcpResponse(in.first(n), ok, text);
      if (!r) break;
      Check(*r <= n, "hysteria2: head claimed past its input");
      if (*r > 0) {
        Check(!done || *done == *r, "hysteria2: head length changed with more input");
        done = *r;
        Check(text.size() <= std::max(kMaxAddressLength, kMaxMessageLength), "hysteria2: text above its limit");
      }
    }
    return 0;
  }
  // UDP: two-byte lengths split the input into datagrams.
  Defragger d;
  ForEachDatagram(in, [&](ByteView dgram) {
    auto m = ParseUdpMessage(dgram);
    if (!m) return;
    Check(!m->payload.empty() && !m->address.empty(), "hysteria2: empty field accepted");
    auto whole = d.Feed(*m);
    if (whole && m->fragment_count > 1)
      Check(whole->size() <= kMaxUdpMessage, "hysteria2: reassembly above its bound");
  });
  return 0;
}

// Gecko frames from peers (two-byte lengths split the input; the byte
// after each length picks one of three sources) through one reassembler:
// it stays within its bounds, and every packet it gives back is made of
// the chunks it was given.
int GeckoReassembly(const uint8_t* data, size_t size) {
  using namespace hysteria2;
  ByteView in(data, size);
  GeckoReassembler r;
  auto now = GeckoReassembler::Clock::time_point{};
  size_t fed = 0;
  while (in.size() >= 3) {
    size_t n = std::min<size_t>(in.size() - 3, size_t{in[0]} << 8 | in[1]);
    std::string source(1, static_cast<char>('a' + in[2] % 3));
    ByteView frame = in.subspan(3, n);
    in = in.subspan(3 + n);
    fed += frame.size();
    auto whole = r.Feed(frame, source, now);
    if (whole) Check(!whole->empty() && whole->size() <= fed, "gecko: packet larger than what was fed");
    Check(r.Incomplete() <= 3 * kGeckoMaxIncompletePerSource, "gecko: incomplete packets beyond the bound");
    now += std::chrono::milliseconds(frame.size() % 4 == 0 ? 3000 : 1);
  }
  return 0;
}

}  // namespace nimbra::fuzz
