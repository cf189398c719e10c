// The QUIC transport's readers on hostile input: packet headers with
// protection removal, frames, transport parameters, and a server connection
// fed Initial packets whose protected payload is the input.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "common/task/spawn.h"
#include "component/tls/server.h"
#include "fuzz/quic_fuzz.h"
#include "fuzz/targets.h"
#include "transport/quic/conn.h"
#include "transport/quic/frames.h"
#include "transport/quic/packet.h"
#include "transport/quic/protection.h"
#include "transport/quic/transport_params.h"

namespace nimbra::fuzz {

namespace q = quic;

namespace {

// Parses the frames of a payload that opened, as the connection does.
void ReadFrames(q::ByteView payload) {
  q::Reader r(payload);
  while (!r.Empty()) {
    q::Frame f;
    q::FrameError e{};
    if (!q::ParseFrame(r, f, e)) break;
  }
}

// The packet's bytes past its packet number taken as plaintext and sealed
// the way a sender does, under the Initial keys of its DCID or a fixed
// secret for the other levels; then the receiver's side: header
// protection off, the packet number decoded, the payload opened (which
// must succeed and give the plaintext back) and its frames read.
void SealAndOpen(q::Bytes p, const q::Header& h) {
  if (h.type == q::PacketType::kRetry || h.type == q::PacketType::kVersionNegotiation) return;
  if (h.type != q::PacketType::kOneRtt && !q::IsSupportedVersion(h.version)) return;
  const size_t len = h.packet_len, pn_off = h.pn_offset, pn_len = (p[0] & 0x03) + 1, hdr = pn_off + pn_len;
  // A sample (16 bytes from 4 past the packet number's start) and a tag.
  if (hdr + q::kTagLen > len || pn_off + 4 + 16 > len) return;
  static const q::Bytes kSecret(32, 0x42);
  Result<q::DirectionKeys> keys =
      h.type == q::PacketType::kInitial
          ? q::InitialKeys(h.version, h.dcid, true)
          : q::DirectionKeys::FromSecret(tlsengine::Cipher::kAes128Gcm, tlsengine::Hash::kSha256, kSecret,
                                         h.type == q::PacketType::kOneRtt ? q::kVersion1 : h.version);
  Check(keys.has_value(), "quic: keys of a supported version");
  uint64_t truncated = 0;
  for (size_t i = 0; i < pn_len; ++i) truncated = truncated << 8 | p[pn_off + i];
  const uint64_t pn = q::DecodePacketNumber(0x12345, truncated, pn_len);
  const q::Bytes plain(p.begin() + static_cast<std::ptrdiff_t>(hdr), p.begin() + static_cast<std::ptrdiff_t>(len - q::kTagLen));
  const q::Bytes head(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(hdr));
  Check(keys->packet.Seal(pn, q::ByteView(p.data(), hdr), p.data() + hdr, plain.size()), "quic: seal");
  Check(q::ProtectHeader(keys->header, p.data(), len, pn_off, pn_len), "quic: header protection");
  // The receiver's side, with its own copy of the keys.
  auto rx = h.type == q::PacketType::kInitial
                ? q::InitialKeys(h.version, h.dcid, true)
                : q::DirectionKeys::FromSecret(tlsengine::Cipher::kAes128Gcm, tlsengine::Hash::kSha256, kSecret,
                                               h.type == q::PacketType::kOneRtt ? q::kVersion1 : h.version);
  Check(rx.has_value(), "quic: keys again");
  size_t got_len = q::UnprotectHeader(rx->header, p.data(), len, pn_off);
  Check(got_len == pn_len && std::equal(head.begin(), head.end(), p.begin()), "quic: header protection round trip");
  Check(rx->packet.Open(pn, q::ByteView(p.data(), hdr), p.data() + hdr, len - hdr), "quic: a sealed packet does not open");
  Check(std::equal(plain.begin(), plain.end(), p.begin() + static_cast<std::ptrdiff_t>(hdr)), "quic: opened bytes differ");
  ReadFrames(plain);
}

}  // namespace

// Each packet of the datagram as it came (header parsing, protection
// removal and the open that fails on forged bytes) and as a sender would
// have sealed it, so that payloads also authenticate and reach the frames.
int QuicPacket(const uint8_t* data, size_t size) {
  std::vector<uint8_t> d(data, data + size);
  size_t off = 0;
  while (off < d.size()) {
    auto h = q::ParseHeader(q::ByteView(d.data() + off, d.size() - off), 8);
    if (!h) break;
    Check(h->packet_len > 0 && h->packet_len <= d.size() - off, "packet length");
    Check(h->pn_offset <= h->packet_len, "packet number offset");
    q::Bytes copy(d.begin() + static_cast<std::ptrdiff_t>(off),
                  d.begin() + static_cast<std::ptrdiff_t>(off + h->packet_len));
    auto hc = q::ParseHeader(copy, 8);
    if (hc) SealAndOpen(std::move(copy), *hc);
    if (h->type == q::PacketType::kInitial && q::IsSupportedVersion(h->version)) {
      auto keys = q::InitialKeys(h->version, h->dcid, true);
      Check(keys.has_value(), "initial keys");
      uint8_t* p = d.data() + off;
      size_t pn_len = q::UnprotectHeader(keys->header, p, h->packet_len, h->pn_offset);
      if (pn_len) {
        size_t hdr = h->pn_offset + pn_len;
        Check(hdr <= h->packet_len, "header length");
        (void)keys->packet.Open(0, q::ByteView(p, hdr), p + hdr, h->packet_len - hdr);
      }
    }
    off += h->packet_len;
  }
  return 0;
}

int QuicFrames(const uint8_t* data, size_t size) {
  q::Reader r(q::ByteView(data, size));
  while (!r.Empty()) {
    q::Frame f;
    q::FrameError e{};
    if (!q::ParseFrame(r, f, e)) break;
    if (f.IsAck()) {
      uint64_t prev = UINT64_MAX;
      size_t n = 0;
      q::AckRanges(f, [&](uint64_t lo, uint64_t hi) {
        Check(lo <= hi, "ACK range order");
        Check(hi < prev, "ACK ranges descend");
        prev = lo;
        ++n;
      });
      Check(n == f.range_count + 1, "ACK range count");
    }
    if (f.IsStream() || f.type == q::frame::kCrypto) Check(f.offset + f.data.size() <= q::kMaxStreamOffset, "offset");
  }
  return 0;
}

int QuicTransportParameters(const uint8_t* data, size_t size) {
  for (bool from_server : {false, true}) {
    auto p = q::TransportParameters::Parse(q::ByteView(data, size), from_server);
    if (!p) continue;
    auto again = q::TransportParameters::Parse(p->Marshal(), from_server);
    Check(again.has_value(), "marshalled parameters parse");
    Check(again->Marshal() == p->Marshal(), "parameters round trip");
  }
  return 0;
}

namespace {

// Swallows what the connection sends.
class SinkPacketConn final : public net::PacketConn {
 public:
  explicit SinkPacketConn(Executor ex) : ex_(std::move(ex)) {}
  Executor GetExecutor() const override { return ex_; }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes) override { co_return Fail(ErrClosed); }
  Task<Result<size_t>> WriteTo(net::ConstBytes b, const net::AddrPort&) override { co_return b.size(); }
  Result<> Close() override { return Ok(); }
  net::Addr LocalAddr() const override { return {}; }
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  Executor ex_;
};


// Moves the virtual clock to the connection's next deadline and lets its
// timer look again.
void WakeAtNextDeadline(q::detail::ConnectionImpl& c, q::TimePoint& now) {
  auto wake = c.NextWake();
  if (wake != q::TimePoint::max()) now = std::max(now, wake);
  c.ClockMoved();
}

}  // namespace

// A self-signed P-256 certificate made once, so the server answers hellos.
tls::KeyPairPtr QuicFuzzKeyPair() {
  static tls::KeyPairPtr kp = []() -> tls::KeyPairPtr {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    if (!key || !x) return nullptr;
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    auto out = std::make_shared<tls::KeyPair>();
    out->chain.push_back(tls::Der(der, der + n));
    out->key = std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
    OPENSSL_free(der);
    X509_free(x);
    return out;
  }();
  return kp;
}

// The input is split into payloads by 2-byte lengths; each goes out as a
// client Initial under the keys of a fixed connection ID, so the frames
// reach the connection (CRYPTO into the TLS server machine, ACKs, padding).
// A length with its top bit set first moves the clock to the connection's
// next deadline (a probe, a loss, the handshake's end); with its 0x40 bit
// the datagram's padding goes inside the packet. Time is a virtual clock
// that moves only so: its readings lie far in the real future, so no timer
// fires by itself and nothing waits on real time but the close's 1 ms.
int QuicServerInitial(const uint8_t* data, size_t size) {
  // The IDs of the RFC 9001 sample hello, whose transport parameters name
  // the same source ID.
  static const uint8_t kDcid[8] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  static const uint8_t* kScid = kDcid;
  asio::io_context io;
  auto pc = std::make_shared<SinkPacketConn>(io.get_executor());
  q::detail::Role role;
  role.server = true;
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->GetCertificate = [] { return QuicFuzzKeyPair(); };
  role.srv.tls = cfg;
  role.srv.transport.enable_datagrams = true;
  auto now = std::make_shared<q::TimePoint>(std::chrono::time_point_cast<q::Duration>(std::chrono::steady_clock::now()) +
                                            std::chrono::hours(24 * 365));
  role.srv.transport.clock = [now] { return *now; };
  auto c = std::make_shared<q::detail::ConnectionImpl>(pc, net::AddrPort(asio::ip::make_address("127.0.0.1"), 1),
                                                        role, false);
  if (!c->StartServer(kDcid, kDcid, q::ByteView(kScid, 8), {}, std::nullopt)) return 0;
  auto keys = q::InitialKeys(q::kVersion1, kDcid, true);
  Check(keys.has_value(), "initial keys");
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  uint64_t pn = 0;
  while (rest.size() >= 2 && !c->Terminated()) {
    const bool wait = rest[0] & 0x80, pad_inside = rest[0] & 0x40;
    size_t n = ((uint8_t(rest[0]) & 0x3f) << 8 | uint8_t(rest[1])) % 1400;
    rest.remove_prefix(2);
    if (wait) {
      WakeAtNextDeadline(*c, *now);
      io.poll();
      if (c->Terminated()) break;
    }
    n = std::min(n, rest.size());
    std::vector<uint8_t> payload(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    rest.remove_prefix(n);
    std::vector<uint8_t> pkt(1500);
    q::Writer w(pkt);
    size_t pn_off = q::WriteLongHeader(w, q::PacketType::kInitial, q::kVersion1, kDcid, q::ByteView(kScid, 8), {}, pn, 4);
    size_t hdr = w.Len();
    // The client pads to 1200: a server drops Initials in smaller datagrams.
    // With the 0x40 bit as PADDING frames in the packet; else as zeros
    // after it in the datagram, which the server skips at once rather than
    // parse a thousand frames of on every input.
    if (pad_inside && hdr + payload.size() + q::kTagLen < q::kMinInitialDatagram)
      payload.resize(q::kMinInitialDatagram - hdr - q::kTagLen, 0);
    if (payload.empty()) payload.push_back(0);  // a packet holds a frame at least
    w.Put(payload);
    w.Zeros(q::kTagLen);
    if (!w.Ok()) break;
    const size_t packet_len = w.Len();
    q::FinishLongHeader(pkt.data(), pn_off, 4, payload.size() + q::kTagLen);
    keys->packet.Seal(pn, q::ByteView(pkt.data(), hdr), pkt.data() + hdr, payload.size());
    q::ProtectHeader(keys->header, pkt.data(), packet_len, pn_off, 4);
    c->OnDatagram(pkt.data(), std::max(packet_len, q::kMinInitialDatagram),
                  net::AddrPort(asio::ip::make_address("127.0.0.1"), 1));
    ++pn;
    io.poll();
  }
  (void)c->CloseWithError(0, "");
  // Past the closing period the connection forgets itself and its tasks end.
  // The one real-time wait left is the close's own: it waits out a send in
  // flight on a 1 ms timer (SendCloseAndEnd), which run_for lets expire.
  for (int i = 0; i < 16 && !io.stopped(); ++i) {
    io.poll();
    if (io.stopped()) break;
    WakeAtNextDeadline(*c, *now);
    io.poll();
    if (io.stopped()) break;
    io.run_for(std::chrono::milliseconds(2));
  }
  io.poll();
  Check(io.stopped(), "quic: a closed connection still runs past its closing period");
  return 0;
}

}  // namespace nimbra::fuzz
