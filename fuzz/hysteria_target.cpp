// The first-generation Hysteria readers on peer bytes: the server hello and
// response heads (on every prefix, as a stream delivers them), XPlus
// de-obfuscation of a datagram, and a run of UDP messages through the
// client's reassembly.
#include <algorithm>

#include "fuzz/targets.h"
#include "transport/hysteria/obfs.h"
#include "transport/hysteria/protocol.h"

namespace nimbra::fuzz {

int HysteriaReaders(const uint8_t* data, size_t size) {
  using namespace hysteria;
  if (size == 0) return 0;
  uint8_t mode = data[0] % 4;
  ByteView in(data + 1, size - 1);
  if (mode < 2) {
    std::optional<size_t> done;
    for (size_t n = 0; n <= in.size(); n += std::max<size_t>(1, in.size() / 64)) {
      ServerHello h;
      ServerResponse r;
      size_t took = mode == 0 ? ParseServerHello(in.first(n), h) : ParseServerResponse(in.first(n), r);
      Check(took <= n, "hysteria: head claimed past its input");
      if (took == 0) continue;
      Check(!done || *done == took, "hysteria: head length changed with more input");
      done = took;
    }
    return 0;
  }
  if (mode == 2) {
    auto x = NewXPlusObfuscator("fuzz");
    Bytes out(in.size());
    size_t n = x->Deobfuscate(in, out);
    Check(n == (in.size() > kXPlusSalt ? in.size() - kXPlusSalt : 0), "hysteria: xplus length");
    return 0;
  }
  // UDP: two-byte lengths split the input into datagrams.
  Defragger d;
  ForEachDatagram(in, [&](ByteView dgram) {
    UdpMessage m;
    if (!m.Unpack(dgram)) return;
    Check(m.Size() == dgram.size(), "hysteria: unpacked size differs from the datagram");
    auto whole = d.Feed(m);
    if (whole) {
      // A count of 0 or 1 is an unfragmented message and passes as it came.
      Check(whole->message.frag_count <= 1, "hysteria: a fragment handed out as whole");
      Check(whole->message.data.size() <= kMaxUdpPayload, "hysteria: reassembly above its bound");
    }
  });
  return 0;
}

}  // namespace nimbra::fuzz
