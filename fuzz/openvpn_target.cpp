// What an OpenVPN server sends the client: control packets (plain and under
// tls-crypt), the server's key-method 2 record, the push reply, data packets
// (AEAD and CBC channels whose keys the input cannot know, so nothing may
// open), the comp-lzo framing and the static key file. The first byte picks
// the reader.
#include <string>

#include "fuzz/targets.h"
#include "transport/openvpn/codec.h"

namespace nimbra::fuzz {

namespace {

using namespace openvpn;

KeyMaterial Keys() {
  KeyMaterial k;
  k.SendCipherKey = Bytes(32, 1), k.SendHMACKey = Bytes(64, 2), k.RecvCipherKey = Bytes(32, 3),
  k.RecvHMACKey = Bytes(64, 4);
  return k;
}

}  // namespace

int OpenVPNPackets(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  View in(data + 1, size - 1);
  static auto crypt = *TLSCrypt::New(Bytes(256, 7), true);
  static auto gcm = std::move(*DataChannel::New(Keys(), "AES-256-GCM", "SHA256", 5));
  static auto cbc = std::move(*DataChannel::New(Keys(), "AES-256-CBC", "SHA1", kNoPeerID));
  switch (data[0] % 5) {
    case 0: {
      auto d = DecodeControlPacket(nullptr, in);
      if (d) {
        // What decodes encodes to the same bytes.
        auto e = d->packet.Encode(nullptr, 0, 0);
        Check(e && View(*e).size() == in.size() && std::equal(e->begin(), e->end(), in.begin()),
              "openvpn: control packet does not round-trip");
      }
      auto w = DecodeControlPacket(crypt.get(), in);
      Check(!w || in.size() > 48, "openvpn: short tls-crypt packet accepted");
      break;
    }
    case 1:
      (void)ParseServerKeyMethod2Record(in);
      break;
    case 2: {
      auto r = ParsePushReply(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
      Check(!r || !r->Prefixes.empty(), "openvpn: push reply without an address");
      break;
    }
    case 3: {
      Bytes a(in.begin(), in.end()), b = a;
      Check(!gcm->Decrypt(a), "openvpn: forged AEAD packet opened");
      Check(!cbc->Decrypt(b), "openvpn: forged CBC packet opened");
      break;
    }
    case 4: {
      Bytes out;
      auto p = LZO1XDecompressSafe(in, out);
      Check(!p || p->size() <= kMaxDecompressed, "openvpn: decompressed past the bound");
      (void)DecodeStaticKey(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
      break;
    }
  }
  return 0;
}

}  // namespace nimbra::fuzz
