// The sniffers read the first bytes of connections and datagrams from
// anyone: a host they return must lie inside the input, and the QUIC
// reassembly must stay inside its bounded buffer.
#include <string_view>
#include <vector>

#include "component/sniffer/parse.h"
#include "fuzz/targets.h"

namespace nimbra::fuzz {

namespace {
bool Inside(const std::string& host, const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size).find(host) != std::string_view::npos;
}
}  // namespace

int SniffHttp(const uint8_t* data, size_t size) {
  auto h = sniffer::SniffHTTP({data, size});
  // The host comes lower-cased out of the Host line; its length cannot exceed the input.
  if (h) Check(h->size() <= size, "sniff http: host longer than the input");
  return 0;
}

int SniffTls(const uint8_t* data, size_t size) {
  size_t need = 0;
  auto h = sniffer::SniffTLS({data, size}, &need);
  if (h) Check(Inside(*h, data, size), "sniff tls: host not taken from the input");
  if (!h && need) Check(need > size, "sniff tls: asked for bytes it already had");
  auto m = sniffer::ReadClientHello({data, size});
  if (m) Check(Inside(*m, data, size), "sniff tls: hello host not taken from the input");
  return 0;
}

// The input is split: the first byte chooses whether the rest is a whole
// datagram or an already decrypted Initial payload (frames).
int SniffQuic(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<sniffer::CryptoFrame> frames;
  sniffer::View rest(data + 1, size - 1);
  std::vector<uint8_t> work(sniffer::kQuicWorkSize);  // the frames point into it
  if (data[0] & 1) {
    (void)sniffer::ReadQuicInitial(rest, work, frames);
  } else {
    (void)sniffer::ReadQuicFrames(rest, frames);
  }
  sniffer::CryptoStream s;
  for (const auto& f : frames) {
    const uint8_t* base = (data[0] & 1) ? work.data() : rest.data();
    const size_t len = (data[0] & 1) ? work.size() : rest.size();
    Check(f.data.data() >= base && f.data.data() + f.data.size() <= base + len, "sniff quic: frame outside its buffer");
    if (!s.Add(f.offset, f.data)) break;
    Check(s.Bytes().size() <= sniffer::CryptoStream::kMax, "sniff quic: stream beyond its bound");
  }
  if (s.Complete()) (void)sniffer::ReadClientHello(s.Bytes());
  return 0;
}

}  // namespace nimbra::fuzz
