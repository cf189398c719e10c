/*
 * Speaks the client side of the Tailscale control protocol. FetchServerKey learns the server's
 * key, OpenChannel runs a Noise IK handshake inside an HTTP/1.1 upgrade and starts an HTTP/2
 * session over the encrypted NoiseConn, and Register and PostStream send JSON requests on that
 * session. Map data then takes its own path: MapFrameReader cuts the byte stream into frames,
 * DecodeMapMessage unpacks one, and ApplyMapResponse merges it into a NetMap. The handshake hash,
 * chain key and record counters are state that both ends must advance in the same order.
 */
#include "transport/tailscale/control.h"

#include <sodium.h>
#include <zstd.h>

#include <boost/json.hpp>
#include <charconv>
#include <cstring>

#include "common/http1/http1.h"
#include "common/json/json.h"
#include "constant/metadata.h"

namespace nimbra::tailscale {

namespace {

using wireguard::Hash;
using wireguard::Kdf;

Error ControlError(std::string text) { return Error(ErrControl).WithText("tailscale control: " + std::move(text)); }
Error NoiseError(std::string text) { return Error(ErrNoise).WithText("tailscale noise: " + std::move(text)); }
Error MapError(std::string text) { return Error(ErrMapFrame).WithText("tailscale map: " + std::move(text)); }

wireguard::Bytes B(const Key& k) { return wireguard::Bytes(k.data(), k.size()); }
wireguard::Bytes B(std::string_view s) {
  return wireguard::Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// ChaCha20-Poly1305 with the counter big-endian in the last 8 nonce bytes.
void NonceBE(uint64_t n, uint8_t out[12]) {
  std::memset(out, 0, 4);
  // Counter 258 is 0x0102, so out[10] becomes 1, out[11] becomes 2 and the rest is zero. Another
  // byte order would still agree for counter 0 and then fail from the second record on.
  for (int i = 0; i < 8; i++) out[4 + i] = uint8_t(n >> (56 - 8 * i));
}

}  // namespace

std::string KeyText(std::string_view prefix, const Key& k) { return std::string(prefix) + wireguard::KeyToHex(k); }

Result<Key> ParseKeyText(std::string_view prefix, std::string_view text) {
  if (!text.starts_with(prefix)) return Fail(Error(wireguard::ErrBadKey).WithText("key without prefix " + std::string(prefix)));
  return wireguard::KeyFromHex(text.substr(prefix.size()));
}

Key ClampedPrivateKey() { return wireguard::NewPrivateKey(); }

// ---------------------------------------------------------------------------
// Noise IK

NoiseInitiator::NoiseInitiator(const Key& machine_priv, const Key& server_pub, uint16_t version)
    : machine_priv_(machine_priv), server_pub_(server_pub), version_(version) {}

// Builds the first handshake message and leaves h_, ck_ and e_priv_ ready for Consume, which must
// run on the same object. The 101 bytes are a 5-byte header, 32 for the ephemeral public key, 48
// for the sealed machine key and 16 for the tag of an empty payload. A second call starts over
// with a new ephemeral key, so an answer to the earlier message no longer opens.
Result<std::array<uint8_t, 101>> NoiseInitiator::Initiation() {
  // The name has 33 bytes, one more than the hash yields, so Noise hashes it to get the first
  // state instead of padding it with zeros.
  h_ = Hash({B(std::string_view("Noise_IK_25519_ChaChaPoly_BLAKE2s"))});
  ck_ = h_;
  // The same version_ goes in clear into the first two bytes of the message. Text and bytes have
  // to agree, or the server derives a different h_ and the sealed parts do not open.
  std::string prologue = "Tailscale Control Protocol v" + std::to_string(version_);
  h_ = Hash({B(h_), B(prologue)});
  h_ = Hash({B(h_), B(server_pub_)});
  e_priv_ = wireguard::NewPrivateKey();
  Key e_pub = wireguard::PublicKey(e_priv_);
  h_ = Hash({B(h_), B(e_pub)});
  NIMBRA_TRY(auto dh1, wireguard::DH(e_priv_, server_pub_));
  Key k{};
  Kdf(ck_, B(dh1), &ck_, &k);
  std::array<uint8_t, 101> out{};
  out[0] = uint8_t(version_ >> 8), out[1] = uint8_t(version_), out[2] = 1, out[3] = 0, out[4] = 96;
  std::memcpy(out.data() + 5, e_pub.data(), 32);
  Key m_pub = wireguard::PublicKey(machine_priv_);
  wireguard::Seal(k, 0, B(m_pub), out.data() + 37, B(h_));
  h_ = Hash({B(h_), wireguard::Bytes(out.data() + 37, 48)});
  NIMBRA_TRY(auto dh2, wireguard::DH(machine_priv_, server_pub_));
  // This replaces k, which is why the next Seal may use counter 0 again without repeating a key
  // and nonce pair. The shared secret needs the machine's private key, so the tag below also
  // proves who is calling.
  Kdf(ck_, B(dh2), &ck_, &k);
  wireguard::Seal(k, 0, {}, out.data() + 85, B(h_));
  h_ = Hash({B(h_), wireguard::Bytes(out.data() + 85, 16)});
  return out;
}

// Takes one whole message from the server, header included, and finishes the handshake begun by
// Initiation. Type 3 carries a refusal as plain text, type 2 the server's ephemeral key and a tag.
// The session keys are derived after the tag has opened, so a wrong server key or a changed
// message ends here.
Result<NoiseKeys> NoiseInitiator::Consume(std::span<const uint8_t> msg) {
  if (msg.size() >= 3 && msg[0] == 3) {
    size_t n = std::min<size_t>(msg.size() - 3, size_t(msg[1]) << 8 | msg[2]);
    std::string text(reinterpret_cast<const char*>(msg.data() + 3), n);
    // The text ends up in an error message, so control characters and bytes outside printable
    // ASCII become question marks. Bytes from 0x80 up are caught whether char is signed or not.
    for (auto& c : text)
      if (c < 0x20 || c > 0x7e) c = '?';
    return Fail(NoiseError("server refused the handshake: " + text));
  }
  if (msg.size() != 51 || msg[0] != 2 || msg[1] != 0 || msg[2] != 48) return Fail(NoiseError("bad handshake response"));
  Key re{};
  std::memcpy(re.data(), msg.data() + 3, 32);
  h_ = Hash({B(h_), B(re)});
  NIMBRA_TRY(auto dh1, wireguard::DH(e_priv_, re));
  Key k{};
  Kdf(ck_, B(dh1), &ck_);
  NIMBRA_TRY(auto dh2, wireguard::DH(machine_priv_, re));
  Kdf(ck_, B(dh2), &ck_, &k);
  uint8_t empty[1];
  if (!wireguard::Open(k, 0, msg.subspan(35, 16), empty, B(h_))) return Fail(NoiseError("handshake response does not open"));
  NoiseKeys out;
  // The initiator sends with the first key; the server uses the same pair the other way round. The
  // tag is not mixed into h_, since no later step here uses it.
  Kdf(ck_, {}, &out.send, &out.recv);
  // With this key gone, the machine key alone cannot rebuild the session keys later. It also means
  // one accepted response per Initiation.
  sodium_memzero(e_priv_.data(), e_priv_.size());
  return out;
}

// Lays out type 4, a big-endian length that counts the 16-byte tag, then the ciphertext: 100 plain
// bytes give the header 04 00 74 and 119 bytes in all. The length has 16 bits, so plain may hold
// at most 65519 bytes, and a counter may be used once per key.
std::vector<uint8_t> SealRecord(const Key& key, uint64_t counter, std::span<const uint8_t> plain) {
  std::vector<uint8_t> out(3 + plain.size() + 16);
  size_t ct = plain.size() + 16;
  out[0] = 4, out[1] = uint8_t(ct >> 8), out[2] = uint8_t(ct);
  uint8_t nonce[12];
  NonceBE(counter, nonce);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + 3, &len, plain.data(), plain.size(), nullptr, 0, nullptr,
                                            nonce, key.data());
  return out;
}

// Wants exactly one record and the counter its sender used. The counter is not on the wire, so a
// lost, repeated or reordered record fails to open.
Result<std::vector<uint8_t>> OpenRecord(const Key& key, uint64_t counter, std::span<const uint8_t> record) {
  if (record.size() < 3 || record[0] != 4) return Fail(NoiseError("unexpected record type"));
  size_t n = size_t(record[1]) << 8 | record[2];
  if (n < 16 || record.size() != 3 + n) return Fail(NoiseError("bad record length"));
  if (counter == ~uint64_t(0)) return Fail(NoiseError("record counter exhausted"));
  std::vector<uint8_t> out(n - 16);
  uint8_t nonce[12];
  NonceBE(counter, nonce);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, record.data() + 3, n, nullptr, 0, nonce,
                                                key.data()) != 0)
    return Fail(NoiseError("record does not open"));
  return out;
}

// Hands out the plaintext of one record at a time, keeping what does not fit in plain_ from off_
// on. With a 1000-byte record and a 600-byte buf, two calls return 600 and 400. Callers that need
// a fixed amount go through ReadFull.
Task<Result<size_t>> NoiseConn::Read(net::MutableBytes buf) {
  // An empty record leaves nothing to hand out, so the loop reads on; returning 0 bytes for it
  // could be taken for the end of the stream.
  while (off_ >= plain_.size()) {
    uint8_t rec[kMaxRecord];
    auto h = co_await net::ReadFull(*c_, net::MutableBytes(reinterpret_cast<std::byte*>(rec), 3));
    if (!h) co_return Fail(h.error());
    size_t n = size_t(rec[1]) << 8 | rec[2];
    if (rec[0] != 4 || n < 16 || 3 + n > kMaxRecord) co_return Fail(NoiseError("bad record header"));
    auto b = co_await net::ReadFull(*c_, net::MutableBytes(reinterpret_cast<std::byte*>(rec + 3), n));
    if (!b) co_return Fail(b.error());
    auto p = OpenRecord(k_.recv, recv_n_++, std::span<const uint8_t>(rec, 3 + n));
    if (!p) co_return Fail(p.error());
    plain_ = std::move(*p);
    off_ = 0;
  }
  size_t n = std::min(buf.size(), plain_.size() - off_);
  std::memcpy(buf.data(), plain_.data() + off_, n);
  off_ += n;
  co_return n;
}

// Cuts buf into records that fit kMaxRecord, seals them in order and sends them in one write.
// Counters are taken while sealing, before the write is known to succeed, so after a failure the
// two ends may disagree and the connection cannot be carried on.
Task<Result<size_t>> NoiseConn::Write(net::ConstBytes buf) {
  constexpr size_t kMaxPlain = kMaxRecord - 3 - 16;
  std::vector<uint8_t> out;
  auto p = reinterpret_cast<const uint8_t*>(buf.data());
  for (size_t off = 0; off < buf.size(); off += kMaxPlain) {
    size_t n = std::min(kMaxPlain, buf.size() - off);
    auto rec = SealRecord(k_.send, send_n_++, std::span<const uint8_t>(p + off, n));
    out.insert(out.end(), rec.begin(), rec.end());
  }
  auto w = co_await c_->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(out.data()), out.size()));
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

// ---------------------------------------------------------------------------
// The control channel

Result<Key> ParseServerKey(std::string_view body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  // A bare hex key made of digits alone can parse as a JSON number, so a successful parse is not
  // enough; anything but an object falls through to the plain text form.
  if (!ec && v.is_object()) {
    const auto* k = v.as_object().if_contains("publicKey");
    if (!k || !k->is_string()) return Fail(ControlError("server key answer without publicKey"));
    return ParseKeyText("mkey:", std::string_view(k->as_string()));
  }
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) body.remove_suffix(1);
  return wireguard::KeyFromHex(body);
}

namespace {

// Sends a request and reads the head of the answer, up to 16384 bytes. Bytes read past the head
// come back as the second value, and the caller has to use them before reading c again, or the
// start of the body or stream is lost.
Task<Result<std::pair<http1::Response, pool::Buffer>>> RoundTrip(net::Conn& c, const std::string& req) {
  auto w = co_await c.Write(net::ConstBytes(reinterpret_cast<const std::byte*>(req.data()), req.size()));
  if (!w) co_return Fail(w.error());
  auto head = co_await http1::ReadHead(c, 16384);
  if (!head) co_return Fail(head.error());
  auto r = http1::ParseResponse(head->text);
  if (!r) co_return Fail(r.error());
  co_return std::make_pair(std::move(*r), std::move(head->rest));
}

}  // namespace

Task<Result<Key>> FetchServerKey(net::ConnPtr c, const ControlTarget& t) {
  std::string req = "GET " + t.path_prefix + "/key?v=" + std::to_string(kCapVersion) + " HTTP/1.1\r\nHost: " + t.host +
                    "\r\nConnection: close\r\n\r\n";
  auto rt = co_await RoundTrip(*c, req);
  if (!rt) co_return Fail(ControlError("fetch server key: " + rt.error().Message()));
  auto& [resp, rest] = *rt;
  if (resp.status != 200) co_return Fail(ControlError("fetch server key: status " + std::to_string(resp.status)));
  auto body = co_await http1::ReadBody(*c, resp, rest, 1 << 20);
  (void)c->Close();
  if (!body) co_return Fail(ControlError("fetch server key: " + body.error().Message()));
  auto k = ParseServerKey(*body);
  if (!k) co_return Fail(ControlError("fetch server key: " + k.error().Message()));
  co_return *k;
}

// Runs the handshake inside the upgrade: the initiation travels in a request header, which saves a
// round trip, and the response follows the 101 head. Later steps must read from conn and then from
// noise, not from c, as bytes already taken from c live in those layers.
Task<Result<std::shared_ptr<http2::Session>>> OpenChannel(net::ConnPtr c, const ControlTarget& t,
                                                          const Key& machine_priv, const Key& server_pub) {
  NoiseInitiator ini(machine_priv, server_pub);
  auto init = ini.Initiation();
  if (!init) co_return Fail(init.error());
  std::string req = "POST " + t.path_prefix + "/ts2021 HTTP/1.1\r\nHost: " + t.host +
                    "\r\nUpgrade: tailscale-control-protocol\r\nConnection: upgrade\r\nX-Tailscale-Handshake: " +
                    http1::Base64Encode(net::ConstBytes(reinterpret_cast<const std::byte*>(init->data()), init->size()),
                                        false, true) +
                    "\r\n\r\n";
  auto rt = co_await RoundTrip(*c, req);
  if (!rt) co_return Fail(ControlError("upgrade: " + rt.error().Message()));
  auto& [resp, rest] = *rt;
  if (resp.status != 101 || resp.header.Get("Upgrade") != "tailscale-control-protocol")
    co_return Fail(ControlError("upgrade refused: status " + std::to_string(resp.status)));
  // Bytes after the head belong to the Noise stream.
  auto conn = http1::PutBack(c, std::move(rest));
  uint8_t msg[51];
  auto r = co_await net::ReadFull(*conn, net::MutableBytes(reinterpret_cast<std::byte*>(msg), 3));
  if (!r) co_return Fail(NoiseError("read handshake response: " + r.error().Message()));
  // msg holds 51 bytes, so a refusal text is read up to 48 bytes and a longer one is cut. For
  // other types 48 bytes are read, and Consume checks the type and length.
  size_t want = msg[0] == 3 ? std::min<size_t>(48, size_t(msg[1]) << 8 | msg[2]) : 48;
  r = co_await net::ReadFull(*conn, net::MutableBytes(reinterpret_cast<std::byte*>(msg + 3), want));
  if (!r) co_return Fail(NoiseError("read handshake response: " + r.error().Message()));
  auto keys = ini.Consume(std::span<const uint8_t>(msg, 3 + want));
  if (!keys) co_return Fail(keys.error());
  auto noise = std::make_shared<NoiseConn>(conn, *keys);
  // The optional early payload comes before the server's first HTTP/2
  // frame, which can never start with its magic.
  uint8_t first[9];
  // Nine bytes are the size of an HTTP/2 frame header and also of the magic plus a 4-byte length,
  // so this read does not wait for more than either case sends.
  auto f = co_await net::ReadFull(*noise, net::MutableBytes(reinterpret_cast<std::byte*>(first), 9));
  if (!f) co_return Fail(NoiseError("read early payload: " + f.error().Message()));
  net::ConnPtr channel = noise;
  static constexpr uint8_t kMagic[5] = {0xff, 0xff, 0xff, 'T', 'S'};
  if (std::memcmp(first, kMagic, 5) == 0) {
    // The length is big-endian: 00 00 01 2c means 300 bytes, which are read and dropped so that
    // HTTP/2 starts right behind them. The bound comes before the allocation.
    size_t n = size_t(first[5]) << 24 | size_t(first[6]) << 16 | size_t(first[7]) << 8 | first[8];
    if (n > 64 * 1024) co_return Fail(NoiseError("early payload too large"));
    std::vector<std::byte> skip(n);
    if (n) {
      auto s = co_await net::ReadFull(*noise, net::MutableBytes(skip.data(), n));
      if (!s) co_return Fail(NoiseError("read early payload: " + s.error().Message()));
    }
  } else {
    pool::Buffer b(9);
    b.Reset();
    b.Write(std::as_bytes(std::span<const uint8_t>(first, 9)));
    channel = http1::PutBack(noise, std::move(b));
  }
  http2::Options o;
  o.ping_interval = std::chrono::seconds(60);
  auto s = http2::Session::Client(channel, o);
  if (!s) co_return Fail(s.error());
  co_return *s;
}

// ---------------------------------------------------------------------------
// Requests

namespace {

void Hostinfo(json::Writer& w, const std::string& hostname, int home_derp = 0) {
  w.Key("Hostinfo").BeginObject();
  w.Key("Hostname").String(hostname);
  w.Key("OS").String("linux");
  w.Key("IPNVersion").String(ClientVersion());
  w.Key("Userspace").Bool(true);
  if (home_derp) w.Key("NetInfo").BeginObject().Key("PreferredDERP").Int(home_derp).EndObject();
  w.EndObject();
}

}  // namespace

std::string ClientVersion() { return std::string(constant::kEngineName) + " " + NIMBRA_VERSION; }

std::string RegisterBody(const RegisterParams& p) {
  json::Writer w;
  w.BeginObject();
  w.Key("Version").Int(kCapVersion);
  w.Key("NodeKey").String(KeyText("nodekey:", p.node_pub));
  if (p.logout) {
    // An expiry in the past is how a node asks to be logged out. Logout takes precedence over an
    // auth key, which is then not sent.
    w.Key("Expiry").String("1970-01-01T00:02:03Z");
  } else if (!p.auth_key.empty()) {
    w.Key("Auth").BeginObject().Key("AuthKey").String(p.auth_key).EndObject();
  }
  if (p.ephemeral) w.Key("Ephemeral").Bool(true);
  Hostinfo(w, p.hostname);
  w.EndObject();
  return w.Take();
}

std::string MapBody(const MapParams& p) {
  json::Writer w;
  w.BeginObject();
  w.Key("Version").Int(kCapVersion);
  w.Key("NodeKey").String(KeyText("nodekey:", p.node_pub));
  w.Key("DiscoKey").String(KeyText("discokey:", p.disco_pub));
  w.Key("Stream").Bool(p.stream);
  w.Key("KeepAlive").Bool(true);
  w.Key("Compress").String(p.zstd ? "zstd" : "");
  if (!p.stream) w.Key("OmitPeers").Bool(true);
  w.Key("Endpoints").BeginArray();
  for (const auto& e : p.endpoints) w.String(e.String());
  w.EndArray();
  w.Key("EndpointTypes").BeginArray();
  // The two arrays are matched by index and must have the same length, so an endpoint without a
  // type of its own gets 1. Three endpoints with types {2} give [2, 1, 1].
  for (size_t i = 0; i < p.endpoints.size(); i++) w.Int(i < p.endpoint_types.size() ? p.endpoint_types[i] : 1);
  w.EndArray();
  Hostinfo(w, p.hostname, p.home_derp);
  w.EndObject();
  return w.Take();
}

// Returns the stream once a 200 has arrived, with the body still to be read, so the caller can
// take one answer or a long series of map frames from it. s and t are held by reference across the
// waits and must outlive the call.
Task<Result<http2::StreamPtr>> PostStream(http2::Session& s, const ControlTarget& t, std::string path,
                                          const Key& node_pub, std::string body) {
  http2::Request req;
  req.method = "POST";
  req.authority = t.host;
  req.path = t.path_prefix + path;
  req.headers.push_back({"content-type", "application/json"});
  req.headers.push_back({"ts-lb", KeyText("nodekey:", node_pub)});
  auto st = s.Open(std::move(req));
  if (!st) co_return Fail(st.error());
  auto w = co_await (*st)->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(body.data()), body.size()));
  if (!w) co_return Fail(w.error());
  (void)(*st)->CloseWrite();
  // The write side is closed first: a server that reads the whole request body before answering
  // would otherwise leave this waiting.
  auto resp = co_await (*st)->WaitResponse();
  if (!resp) co_return Fail(resp.error());
  if (resp->status != 200) {
    (void)(*st)->Close();
    co_return Fail(ControlError(path + ": status " + std::to_string(resp->status)));
  }
  co_return *st;
}

// Meant for answers that end: it collects the body up to the end of the stream. An answer of
// exactly limit bytes passes, and one byte more fails before it is stored.
Task<Result<std::string>> Post(http2::Session& s, const ControlTarget& t, std::string path, const Key& node_pub,
                               std::string body, size_t limit, net::Clock::time_point deadline) {
  auto st = co_await PostStream(s, t, path, node_pub, std::move(body));
  if (!st) co_return Fail(st.error());
  (void)(*st)->SetReadDeadline(deadline);
  std::string out;
  std::byte buf[4096];
  for (;;) {
    auto r = co_await (*st)->Read(net::MutableBytes(buf, sizeof buf));
    if (!r) {
      if (r.error().Is(ErrEOF)) break;
      co_return Fail(r.error());
    }
    if (out.size() + *r > limit) {
      (void)(*st)->Close();
      co_return Fail(ControlError(path + ": answer too large"));
    }
    out.append(reinterpret_cast<const char*>(buf), *r);
  }
  (void)(*st)->Close();
  co_return out;
}

Task<Result<>> Register(http2::Session& s, const ControlTarget& t, const RegisterParams& p) {
  auto body = co_await Post(s, t, "/machine/register", p.node_pub, RegisterBody(p));
  if (!body) co_return Fail(body.error());
  if (p.logout) co_return Ok();
  boost::system::error_code ec;
  auto v = boost::json::parse(*body, ec);
  if (ec || !v.is_object()) co_return Fail(ControlError("register: answer is not JSON"));
  const auto& o = v.as_object();
  if (const auto* e = o.if_contains("Error"); e && e->is_string() && !e->as_string().empty())
    co_return Fail(ControlError("register: " + std::string(e->as_string())));
  // Tested ahead of MachineAuthorized so that the user learns what to do, instead of reading that
  // the machine is not authorized.
  if (const auto* u = o.if_contains("AuthURL"); u && u->is_string() && !u->as_string().empty())
    co_return Fail(ControlError("register: the server asks for an interactive login; give an auth-key"));
  const auto* a = o.if_contains("MachineAuthorized");
  if (!a || !a->is_bool() || !a->as_bool()) co_return Fail(ControlError("register: machine not authorized"));
  co_return Ok();
}

// ---------------------------------------------------------------------------
// The map

Result<> MapFrameReader::Feed(std::span<const uint8_t> data) {
  // What Next handed out goes before more comes in: a server whose writes
  // end inside frames would otherwise make us keep every byte it sent.
  if (off_ > 0) buf_.erase(0, off_), off_ = 0;
  buf_.append(reinterpret_cast<const char*>(data.data()), data.size());
  // The size is little-endian: 2c 01 00 00 is 300. Checking it as soon as the header is there
  // turns down an oversized frame before its payload piles up in buf_.
  if (buf_.size() - off_ >= 4) {
    auto p = reinterpret_cast<const uint8_t*>(buf_.data() + off_);
    size_t n = size_t(p[0]) | size_t(p[1]) << 8 | size_t(p[2]) << 16 | size_t(p[3]) << 24;
    if (n > max_) return Fail(MapError("frame of " + std::to_string(n) + " bytes exceeds the bound"));
  }
  return Ok();
}

// Returns the next whole payload without its 4-byte header, or nothing when more bytes are needed.
// One Feed may complete several frames, so callers should repeat this until it comes back empty.
std::optional<std::string> MapFrameReader::Next() {
  if (buf_.size() - off_ < 4) return std::nullopt;
  auto p = reinterpret_cast<const uint8_t*>(buf_.data() + off_);
  size_t n = size_t(p[0]) | size_t(p[1]) << 8 | size_t(p[2]) << 16 | size_t(p[3]) << 24;
  // Subtracting on the buffered side keeps a large n from overflowing the test. An oversized frame
  // behind a good one also gives nullopt here; the next Feed moves it to the front and reports the
  // error.
  if (n > max_ || buf_.size() - off_ - 4 < n) return std::nullopt;
  std::string out = buf_.substr(off_ + 4, n);
  off_ += 4 + n;
  if (off_ == buf_.size()) buf_.clear(), off_ = 0;
  return out;
}

Result<std::string> DecodeMapMessage(std::string_view payload, bool zstd, size_t max) {
  if (!zstd) return std::string(payload);
  // The frame's own size claim is not trusted: output stops at the bound.
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!d) return Fail(MapError("no zstd context"));
  std::string out;
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  char chunk[16384];
  for (;;) {
    ZSTD_outBuffer o{chunk, sizeof chunk, 0};
    // A pass yields at most 16384 bytes, so a message of 40000 bytes takes at least three.
    size_t r = ZSTD_decompressStream(d.get(), &o, &in);
    if (ZSTD_isError(r)) return Fail(MapError(std::string("zstd: ") + ZSTD_getErrorName(r)));
    if (out.size() + o.pos > max) return Fail(MapError("decoded message exceeds the bound"));
    out.append(chunk, o.pos);
    if (r == 0) {
      if (in.pos != in.size) return Fail(MapError("bytes after the zstd frame"));
      return out;
    }
    // Room left in the chunk with the input used up means the decoder waits for bytes that will
    // not come. A full chunk proves nothing, since more output may be held inside, so the loop
    // goes round again.
    if (in.pos == in.size && o.pos < o.size) return Fail(MapError("truncated zstd frame"));
  }
}

namespace {

// A null counts as absent, so to the callers it means unchanged or default and not a wrong type.
const boost::json::value* Field(const boost::json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  return v && !v->is_null() ? v : nullptr;
}

// A prefix that does not parse fails the whole message, unlike an endpoint below: dropping it
// quietly would change which addresses belong to a node.
Result<std::vector<cidr::Prefix>> Prefixes(const boost::json::value& v) {
  if (!v.is_array()) return Fail(MapError("prefix list is not an array"));
  const auto& a = v.as_array();
  if (a.size() > kMaxListItems) return Fail(MapError("too many prefixes"));
  std::vector<cidr::Prefix> out;
  for (const auto& e : a) {
    if (!e.is_string()) return Fail(MapError("prefix is not a string"));
    auto p = cidr::ParsePrefix(std::string_view(e.as_string()));
    if (!p) return Fail(MapError("bad prefix " + std::string(e.as_string())));
    out.push_back(*p);
  }
  return out;
}

Result<std::vector<net::AddrPort>> Endpoints(const boost::json::value& v) {
  if (!v.is_array()) return Fail(MapError("endpoint list is not an array"));
  const auto& a = v.as_array();
  if (a.size() > kMaxListItems) return Fail(MapError("too many endpoints"));
  std::vector<net::AddrPort> out;
  for (const auto& e : a) {
    if (!e.is_string()) return Fail(MapError("endpoint is not a string"));
    auto ap = net::AddrPort::Parse(std::string_view(e.as_string()));
    if (ap) out.push_back(ap->Unmapped());  // unusable forms are skipped
  }
  return out;
}

int64_t Int(const boost::json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64()) return static_cast<int64_t>(v.as_uint64());
  return 0;
}

// Overwrites the fields present in o (a whole node or a patch).
Result<> ApplyNodeFields(Node& n, const boost::json::object& o, bool patch) {
  // Patches use other names for two fields, NodeID and DERPRegion. An error can leave n half
  // changed, so callers pass a scratch node and not one in the live map.
  if (const auto* v = Field(o, patch ? "NodeID" : "ID")) n.id = Int(*v);
  if (const auto* v = Field(o, "StableID"); v && v->is_string()) n.stable_id = v->as_string();
  if (const auto* v = Field(o, "Name"); v && v->is_string()) n.name = v->as_string();
  if (const auto* v = Field(o, "Key"); v && v->is_string()) {
    auto k = ParseKeyText("nodekey:", std::string_view(v->as_string()));
    if (!k) return Fail(MapError("bad node key"));
    n.key = *k;
  }
  if (const auto* v = Field(o, "DiscoKey"); v && v->is_string() && !v->as_string().empty()) {
    auto k = ParseKeyText("discokey:", std::string_view(v->as_string()));
    if (!k) return Fail(MapError("bad disco key"));
    n.disco = *k;
    n.has_disco = n.disco != Key{};
  }
  if (const auto* v = Field(o, "Addresses")) {
    NIMBRA_TRY(n.addresses, Prefixes(*v));
  }
  if (const auto* v = Field(o, "AllowedIPs")) {
    NIMBRA_TRY(n.allowed_ips, Prefixes(*v));
  }
  if (const auto* v = Field(o, "Endpoints")) {
    NIMBRA_TRY(n.endpoints, Endpoints(*v));
  }
  if (const auto* v = Field(o, patch ? "DERPRegion" : "HomeDERP"); v && Int(*v) != 0) n.home_derp = int(Int(*v));
  if (const auto* v = Field(o, "DERP"); v && v->is_string()) {
    // The legacy form carries the region as the port of 127.3.3.40.
    auto ap = net::AddrPort::Parse(std::string_view(v->as_string()));
    // Used while no region is known: a DERP value with port 9 gives region 9, but a HomeDERP read
    // above, or a region kept from before a patch, wins.
    if (ap && n.home_derp == 0) n.home_derp = ap->port;
  }
  if (const auto* v = Field(o, "Expired"); v && v->is_bool()) n.expired = v->as_bool();
  if (const auto* v = Field(o, "Online"); v && v->is_bool()) n.online = v->as_bool();
  if (const auto* v = Field(o, "CapMap"); v && v->is_object()) {
    n.suggest_exit = v->as_object().contains("suggest-exit-node");
    n.cap_magicdns_aaaa = v->as_object().contains("magicdns-aaaa");
  }
  // This can add the flag but not clear it, so it has to come after CapMap; the other way round
  // the assignment above could wipe it.
  if (const auto* v = Field(o, "Capabilities"); v && v->is_array())
    for (const auto& c : v->as_array())
      if (c.is_string() && c.as_string() == "magicdns-aaaa") n.cap_magicdns_aaaa = true;
  if (const auto* h = Field(o, "Hostinfo"); h && h->is_object())
    if (const auto* sv = Field(h->as_object(), "Services"); sv && sv->is_array()) {
      // The list is taken as complete, so old values are cleared and a service no longer named
      // does not linger. A Hostinfo without Services leaves them alone.
      n.peerapi4 = n.peerapi6 = 0;
      n.dns_proxy = false;
      for (const auto& e : sv->as_array()) {
        if (!e.is_object()) continue;
        const auto* proto = Field(e.as_object(), "Proto");
        const auto* port = Field(e.as_object(), "Port");
        if (!proto || !proto->is_string()) continue;
        auto pn = port ? Int(*port) : 0;
        // Out-of-range ports become 0 instead of wrapping; a plain cast would turn 70000 into
        // 4464.
        uint16_t pv = pn > 0 && pn < 65536 ? uint16_t(pn) : 0;
        if (proto->as_string() == "peerapi4") n.peerapi4 = pv;
        else if (proto->as_string() == "peerapi6") n.peerapi6 = pv;
        else if (proto->as_string() == "peerapi-dns-proxy") n.dns_proxy = true;
      }
    }
  return Ok();
}

Result<Node> ParseNode(const boost::json::value& v) {
  if (!v.is_object()) return Fail(MapError("node is not an object"));
  Node n;
  NIMBRA_TRY_VOID(ApplyNodeFields(n, v.as_object(), false));
  if (n.id == 0) return Fail(MapError("node without ID"));
  return n;
}

// An empty allowed_ips is read as the node's own addresses. Nodes pass through here before
// ApplyMapResponse stores them, so readers of the map need no such fallback.
void Normalise(Node& n) {
  if (n.allowed_ips.empty()) n.allowed_ips = n.addresses;
}

std::vector<std::string> Strings(const boost::json::value* v) {
  std::vector<std::string> out;
  // Entries of the wrong type are skipped and the list is cut at kMaxListItems, where Prefixes
  // would fail the message.
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (out.size() >= kMaxListItems) break;
    if (e.is_string()) out.emplace_back(e.as_string());
  }
  return out;
}

// Resolver objects ({Addr, BootstrapResolution, UseWithExitNode}) or, in
// older maps, bare addresses.
std::vector<Resolver> Resolvers(const boost::json::value* v) {
  std::vector<Resolver> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (out.size() >= kMaxListItems) break;
    Resolver r;
    if (e.is_string()) {
      r.addr = e.as_string();
    } else if (e.is_object()) {
      const auto& o = e.as_object();
      const auto* a = Field(o, "Addr");
      if (!a || !a->is_string()) continue;
      r.addr = a->as_string();
      r.bootstrap = Strings(Field(o, "BootstrapResolution"));
      if (const auto* u = Field(o, "UseWithExitNode"); u && u->is_bool()) r.use_with_exit = u->as_bool();
    } else {
      continue;
    }
    if (!r.addr.empty()) out.push_back(std::move(r));
  }
  return out;
}

std::string Str(const boost::json::object& o, std::string_view k) {
  const auto* v = Field(o, k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Regions are filed under their RegionID, not under the key of the JSON object, so one without an
// ID fails the map. If two carry the same ID, the later one stays.
Result<std::map<int, DerpRegion>> ParseDerpMap(const boost::json::value& v) {
  if (!v.is_object()) return Fail(MapError("DERPMap is not an object"));
  std::map<int, DerpRegion> out;
  const auto* regions = Field(v.as_object(), "Regions");
  if (!regions) return out;
  if (!regions->is_object()) return Fail(MapError("DERP regions are not an object"));
  if (regions->as_object().size() > kMaxDerpRegions) return Fail(MapError("too many DERP regions"));
  for (const auto& [_, rv] : regions->as_object()) {
    if (!rv.is_object()) return Fail(MapError("DERP region is not an object"));
    const auto& ro = rv.as_object();
    DerpRegion r;
    if (const auto* id = Field(ro, "RegionID")) r.id = int(Int(*id));
    if (r.id <= 0) return Fail(MapError("DERP region without an ID"));
    r.code = Str(ro, "RegionCode");
    if (const auto* b = Field(ro, "NoMeasureNoHome"); b && b->is_bool()) r.no_home = b->as_bool();
    if (const auto* nodes = Field(ro, "Nodes"); nodes && nodes->is_array()) {
      for (const auto& nv : nodes->as_array()) {
        if (!nv.is_object() || r.nodes.size() >= kMaxListItems) continue;
        const auto& no = nv.as_object();
        DerpNode n;
        n.name = Str(no, "Name");
        n.host_name = Str(no, "HostName");
        n.cert_name = Str(no, "CertName");
        n.ipv4 = Str(no, "IPv4");
        n.ipv6 = Str(no, "IPv6");
        if (const auto* p = Field(no, "DERPPort"); p && Int(*p) > 0 && Int(*p) < 65536) n.port = int(Int(*p));
        // Three cases: 0 or absent keeps the starting value, 1 to 65535 is taken, and anything
        // else, such as -1, is stored as 0.
        if (const auto* p = Field(no, "STUNPort"); p && Int(*p) != 0)
          n.stun_port = Int(*p) > 0 && Int(*p) < 65536 ? int(Int(*p)) : 0;
        if (const auto* so = Field(no, "STUNOnly"); so && so->is_bool()) n.stun_only = so->as_bool();
        if (n.host_name.empty()) continue;
        r.nodes.push_back(std::move(n));
      }
    }
    out[r.id] = std::move(r);
  }
  return out;
}

}  // namespace

// Applies one decoded message to out, either a full peer list or a delta. keep_alive and change
// may be null; if given, they are reset once the text has parsed, so after a parse error they
// still hold old values.
Result<> ApplyMapResponse(NetMap& out, std::string_view text, bool* keep_alive, MapChange* change) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return Fail(MapError("message is not a JSON object"));
  const auto& o = v.as_object();
  if (keep_alive) *keep_alive = false;
  if (change) *change = MapChange{};
  if (const auto* k = Field(o, "KeepAlive"); k && k->is_bool() && k->as_bool()) {
    if (keep_alive) *keep_alive = true;
    return Ok();
  }
  // Everything is parsed and checked before the map is touched, so a bad
  // message leaves it as it was; a delta then costs what it changes, not a
  // copy of the whole map.
  std::optional<Node> self;
  if (const auto* n = Field(o, "Node")) {
    NIMBRA_TRY(self, ParseNode(*n));
  }
  if (!self && !out.self) return Fail(MapError("the first message carries no Node"));
  std::optional<std::string> domain;
  if (const auto* d = Field(o, "Domain"); d && d->is_string()) domain = std::string(d->as_string());
  std::optional<std::map<int, DerpRegion>> derp;
  if (const auto* d = Field(o, "DERPMap")) {
    NIMBRA_TRY(derp, ParseDerpMap(*d));
  }
  std::optional<DNSConfig> dns;
  if (const auto* d = Field(o, "DNSConfig"); d && d->is_object()) {
    const auto& dc = d->as_object();
    dns.emplace();
    if (const auto* p = Field(dc, "Proxied"); p && p->is_bool()) dns->proxied = p->as_bool();
    dns->domains = Strings(Field(dc, "Domains"));
    dns->resolvers = Resolvers(Field(dc, "Resolvers"));
    dns->fallbacks = Resolvers(Field(dc, "FallbackResolvers"));
  }
  std::optional<std::map<int64_t, Node>> all;
  // The peers a delta touches: their new state, none when removed.
  std::map<int64_t, std::optional<Node>> touched;
  // Gives the delta steps a working copy of a peer, taken from out on first use, so later steps
  // see the changes of earlier ones. A peer already marked as removed gives null: if 7 is in
  // PeersRemoved and also in a patch, it stays removed. The pointers stay valid because std::map
  // does not move its elements.
  auto current = [&](int64_t id) -> Node* {
    if (auto t = touched.find(id); t != touched.end()) return t->second ? &*t->second : nullptr;
    auto it = out.peers.find(id);
    if (it == out.peers.end()) return nullptr;
    return &*(touched[id] = it->second);
  };
  // A non-empty Peers list replaces all peers, and delta fields in the same message are then not
  // looked at. An empty list is treated like a missing one and does not wipe the peers.
  if (const auto* p = Field(o, "Peers"); p && p->is_array() && !p->as_array().empty()) {
    if (p->as_array().size() > kMaxPeers) return Fail(MapError("too many peers"));
    all.emplace();
    for (const auto& e : p->as_array()) {
      NIMBRA_TRY(auto n, ParseNode(e));
      Normalise(n);
      (*all)[n.id] = std::move(n);
    }
  } else {
    // Removals come first, so a peer listed as both removed and changed ends up present with its
    // new state.
    if (const auto* r = Field(o, "PeersRemoved"); r && r->is_array())
      for (const auto& id : r->as_array()) touched[Int(id)] = std::nullopt;
    if (const auto* c = Field(o, "PeersChanged"); c && c->is_array()) {
      if (c->as_array().size() > kMaxPeers) return Fail(MapError("too many peers"));
      for (const auto& e : c->as_array()) {
        NIMBRA_TRY(auto n, ParseNode(e));
        // A changed peer is replaced as a whole; fields it leaves out go back to their defaults
        // and are not kept from the old node.
        touched[n.id] = std::move(n);
      }
    }
    if (const auto* oc = Field(o, "OnlineChange"); oc && oc->is_object())
      for (const auto& [k, val] : oc->as_object()) {
        // The IDs are JSON object keys and therefore text. If a key is not a number, id stays 0,
        // which ParseNode refuses as a node ID, so current finds nothing.
        int64_t id = 0;
        std::from_chars(k.data(), k.data() + k.size(), id);
        if (!val.is_bool()) continue;
        if (Node* n = current(id)) n->online = val.as_bool();
      }
    // Patches run last, so they also reach peers that this message has just added or changed.
    // Unknown peers are passed over, but a bad key or prefix fails the message.
    if (const auto* pc = Field(o, "PeersChangedPatch"); pc && pc->is_array())
      for (const auto& e : pc->as_array()) {
        if (!e.is_object()) return Fail(MapError("patch is not an object"));
        const auto* id = Field(e.as_object(), "NodeID");
        if (!id) continue;
        Node* n = current(Int(*id));
        if (!n) continue;
        NIMBRA_TRY_VOID(ApplyNodeFields(*n, e.as_object(), true));
      }
    // Patches name the node they change; one may not move it to another ID.
    for (auto& [id, n] : touched)
      if (n) n->id = id, Normalise(*n);
    // Works out the size the map would have: 100 peers with two known ones removed and three new
    // ones added give 101. Replacing a peer or removing an unknown one does not count.
    size_t count = out.peers.size();
    for (const auto& [id, n] : touched) {
      bool had = out.peers.contains(id);
      if (had && !n) count--;
      if (!had && n) count++;
    }
    if (count > kMaxPeers) return Fail(MapError("too many peers"));
  }
  // Nothing can fail from here on.
  if (self) {
    Normalise(*self);
    out.self = std::move(*self);
  }
  if (domain) out.domain = std::move(*domain);
  if (derp) out.derp = std::move(*derp);
  if (dns) out.dns = std::move(*dns);
  if (change) {
    change->self = self.has_value();
    change->derp = derp.has_value();
    change->dns = dns.has_value();
    change->all = all.has_value();
  }
  // With a full list change->peers stays empty, and change->all tells the caller that any peer may
  // differ.
  if (all) {
    out.peers = std::move(*all);
    return Ok();
  }
  for (auto& [id, n] : touched) {
    auto it = out.peers.find(id);
    if (!n && it == out.peers.end()) continue;
    // IDs come out in ascending order for new, replaced and removed peers alike, even if a
    // replacement equals the old node.
    if (change) change->peers.push_back(id);
    if (!n) out.peers.erase(it);
    else if (it == out.peers.end()) out.peers.emplace(id, std::move(*n));
    else it->second = std::move(*n);
  }
  return Ok();
}

}  // namespace nimbra::tailscale
