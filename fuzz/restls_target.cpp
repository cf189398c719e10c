// The RESTLS readers on peer bytes: a script line list (the configuration
// a profile hands over), a ServerHello record, a record opened under a
// fixed session both ways (with and without TLS 1.2 explicit nonces), and a
// record sealed from the input that must open again to the same data and
// fail once a byte of it flips.
#include <cstring>

#include "fuzz/targets.h"
#include "transport/restls/restls.h"

namespace nimbra::fuzz {

int RestlsReaders(const uint8_t* data, size_t size) {
  using namespace restls;
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  ByteView in(data + 1, size - 1);
  Session s;
  s.key = DeriveKey("fuzz");
  for (size_t i = 0; i < 32; i++) s.server_random[i] = static_cast<uint8_t>(i + 1);
  s.client_finished = {0x17, 3, 3, 0, 1, 0};
  switch (mode) {
    case 0: {
      std::mt19937_64 rng(1);
      auto sc = ParseScript(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()), rng);
      if (sc) {
        Check(sc->size() <= kMaxScriptLines, "restls: script past its line bound");
        for (const auto& l : *sc) {
          Check(size_t(l.length) + l.range <= kMaxBody, "restls: script length past a record");
          Check(l.response <= kMaxResponse, "restls: response count past its bound");
        }
      }
      return 0;
    }
    case 1: {
      for (bool nonce : {false, true}) {
        s.nonce_to_server = s.nonce_to_client = nonce;
        for (auto d : {Direction::kClientToServer, Direction::kServerToClient})
          for (bool first : {false, true}) {
            auto o = OpenRecord(in, s, d, 0, first);
            if (o)
              Check(o->data.size() + kTlsHeader + kRecordHeader + (nonce ? 8 : 0) <= in.size(),
                    "restls: data past the record");
          }
      }
      return 0;
    }
    case 2: {
      auto f = ParseServerHello(in);
      if (f) Check(in.size() >= kTlsHeader + 4 + 2 + 32 + 1 + 2 + 1, "restls: a hello shorter than its fields");
      return 0;
    }
    default: {
      if (in.size() < 2) return 0;
      const size_t pad = in[0] % 64;
      s.nonce_to_client = in[0] & 64;
      const Command cmd = in[1] & 1 ? Command{1, static_cast<uint8_t>(in[1] >> 1)} : Command{};
      auto payload = in.subspan(2).first(std::min(in.size() - 2, kMaxBody - pad));
      Bytes rec;
      SealRecord(rec, s, Direction::kServerToClient, 7, true, payload, pad, cmd);
      auto o = OpenRecord(rec, s, Direction::kServerToClient, 7, true);
      Check(o.has_value(), "restls: a sealed record does not open");
      Check(o->data.size() == payload.size() && std::equal(payload.begin(), payload.end(), o->data.begin()),
            "restls: opened data differs");
      Check(o->cmd.kind == cmd.kind && o->cmd.n == cmd.n, "restls: opened command differs");
      Check(!OpenRecord(rec, s, Direction::kServerToClient, 8, true), "restls: opened under another counter");
      rec[rec.size() / 2] ^= 1;
      Check(!OpenRecord(rec, s, Direction::kServerToClient, 7, true), "restls: a flipped record opens");
      return 0;
    }
  }
}

}  // namespace nimbra::fuzz
