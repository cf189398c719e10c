/*
 * Frames, pads and authenticates ShadowsocksR traffic for streams and packets. PickProtocol builds
 * a template with the keys, user data and connection identity, and that template wraps connections
 * with codecs of their own. On a stream, a codec's first Encode opens with an authentication
 * header and then cuts data into chunks; Decode consumes whole chunks, leaves a partial one in the
 * buffer and keeps failing after its first error. The aes128 codecs number their chunks and the
 * chain codecs also derive each chunk from the previous digest, so both ends must process them in
 * order. The origin protocol passes data unchanged.
 */
#include "transport/ssr/protocol/protocol.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "log/log.h"
#include "ntp/clock.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/shadowstream/shadowstream.h"

namespace nimbra::ssrprotocol {
namespace {

using ssrtools::Append;
using ssrtools::AppendRandBytes;
using ssrtools::FastRand;
using ssrtools::GetBE16;
using ssrtools::GetLE16;
using ssrtools::GetLE32;
using ssrtools::PutBE16;
using ssrtools::PutLE16;
using ssrtools::PutLE32;

constexpr size_t kReadBuf = 32768;

std::string Base64(Bytes b) {
  // Four characters per started group of three bytes, so 16 bytes give 24. EVP_EncodeBlock also
  // writes a terminating zero, which lands on the string's own terminator.
  std::string out(4 * ((b.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(b.data()),
                          int(b.size()));
  out.resize(size_t(n));
  return out;
}

Buf Cat(Bytes a, Bytes b) {
  Buf k(a.begin(), a.end());
  Append(k, b);
  return k;
}

// Appends a chunk counter to the key, which gives each numbered chunk its own MAC key. A chunk
// that is repeated, dropped or moved then fails its check at the receiver.
Buf LE32Key(Bytes key, uint32_t v) {
  Buf k(key.begin(), key.end());
  k.resize(k.size() + 4);
  PutLE32(k.data() + key.size(), v);
  return k;
}

// The padding section of auth_sha1_v4 (big-endian long form) and
// auth_aes128 (little-endian long form).
void PadSection(Buf& out, size_t r, bool big_endian) {
  // The length field counts itself and the padding, so the payload starts at the section start
  // plus its value. r = 127 is stored as the single byte 128; r = 128 needs the long form, 0xFF
  // and then 131. The short form never reaches 0xFF, so the marker is unambiguous.
  if (r < 128) {
    out.push_back(std::byte(r + 1));
  } else {
    out.push_back(std::byte{0xFF});
    out.resize(out.size() + 2);
    if (big_endian) PutBE16(out.data() + out.size() - 2, uint16_t(r + 3));
    else PutLE16(out.data() + out.size() - 2, uint16_t(r + 3));
  }
  AppendRandBytes(out, r);
}

// --- origin ----------------------------------------------------------------------

class OriginCodec final : public Codec {
 public:
  // Clears the input after copying it, because the caller keeps unconsumed bytes there and would
  // otherwise deliver them again.
  Result<> Decode(Buf& decoded, Buf& received) override {
    Append(decoded, received);
    received.clear();
    return Ok();
  }
  Result<> Encode(Buf& out, Bytes b) override {
    Append(out, b);
    return Ok();
  }
  Result<> EncodePacket(Buf& out, Bytes b) override { return Encode(out, b); }
  Result<std::span<std::byte>> DecodePacket(std::span<std::byte> b) override { return b; }
};

// Returns both kinds of connection unwrapped, so the codec is used just by callers that ask for
// one directly.
class Origin final : public Protocol {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c, Bytes) const override { return c; }
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override { return pc; }
  std::unique_ptr<Codec> NewCodec(Bytes) const override { return std::make_unique<OriginCodec>(); }
  std::unique_ptr<Codec> NewPacketCodec() const override { return std::make_unique<OriginCodec>(); }
};

// --- auth_sha1_v4 ----------------------------------------------------------------------

size_t SHA1RandLength(size_t n) {
  // Padding shrinks as data grows: up to 511 bytes for data of 400 or less, up to 255 as far as
  // 1200, and none beyond.
  if (n > 1200) return 0;
  if (n <= 400) return FastRand(512);
  return FastRand(256);
}

// Keeps a reference to the Base inside the protocol object that made it, so that object must
// outlive the codec.
class AuthSHA1V4Codec final : public Codec {
 public:
  AuthSHA1V4Codec(const Base& base, AuthData d, Bytes iv) : base_(base), d_(d), iv_(iv.begin(), iv.end()) {}

  // The first call puts the start of the data, as measured by DataLength, inside the
  // authentication packet. An empty first call still sends that packet, with no data in it.
  Result<> Encode(Buf& out, Bytes b) override {
    if (!sent_) {
      const size_t n = DataLength(b);
      PackAuth(out, b.first(n));
      sent_ = true;
      b = b.subspan(n);
    }
    // Keeps frames within the 8191 bytes that Decode accepts: data this long gets no padding, so a
    // full chunk is 8100 + 9 = 8109 bytes.
    while (b.size() > 8100) {
      PackData(out, b.first(8100));
      b = b.subspan(8100);
    }
    if (!b.empty()) PackData(out, b);
    return Ok();
  }

  Result<> Decode(Buf& decoded, Buf& received) override {
    if (failed_) return Fail(*failed_);
    size_t off = 0;
    Result<> r = Ok();
    // Five bytes are the length, its 2-byte check and the first padding byte. The check comes
    // first so that a damaged length is refused at once and not waited for.
    while (received.size() - off >= 5) {
      const std::byte* p = received.data() + off;
      if (GetLE16(p + 2) != uint16_t(ssrtools::CRC32(Bytes(p, 2)))) {
        failed_ = Error(ErrSHA1CRC);
        received.clear();
        return Fail(*failed_);
      }
      const size_t n = GetBE16(p);
      // The lower bound of 7 also ensures that the long padding form, which reads bytes 5 and 6,
      // stays inside the frame.
      if (n < 7 || n > 8191) {
        failed_ = Error(ErrSHA1Length);
        received.clear();
        return Fail(*failed_);
      }
      if (received.size() - off < n) break;
      if (ssrtools::Adler32(Bytes(p, n - 4)) != GetLE32(p + n - 4)) {
        failed_ = Error(ErrSHA1Adler);
        received.clear();
        return Fail(*failed_);
      }
      // Both forms give the padding section's size, and 4 skips the length and its check. For 10
      // padding bytes the field holds 11 and the payload starts at 15.
      const size_t start = p[4] != std::byte{0xFF} ? size_t(p[4]) + 4 : size_t(GetBE16(p + 5)) + 4;
      // A padding size that runs into the 4-byte checksum would make the copied range negative, so
      // it is refused even though the checksum matched.
      if (start > n - 4) {
        failed_ = Error(ErrSHA1Length);
        received.clear();
        return Fail(*failed_);
      }
      decoded.insert(decoded.end(), p + start, p + n - 4);
      off += n;
    }
    // Removes the whole frames and keeps the partial one at the front for the next call.
    received.erase(received.begin(), received.begin() + long(off));
    return r;
  }

  Result<> EncodePacket(Buf& out, Bytes b) override {
    Append(out, b);
    return Ok();
  }
  Result<std::span<std::byte>> DecodePacket(std::span<std::byte> b) override { return b; }

 private:
  void PackData(Buf& out, Bytes data) {
    const size_t r = SHA1RandLength(data.size());
    const size_t at = out.size();
    // The fixed part is 2 bytes of length, 2 of check, 1 of padding length and 4 of checksum, or
    // two more in the long form. 100 bytes of data with 10 of padding give 119.
    const size_t total = data.size() + r + (r < 128 ? 9 : 11);
    // Positions are kept as offsets and out.data() is fetched again after each growth, since a
    // resize may move the buffer.
    out.resize(at + 4);
    PutBE16(out.data() + at, uint16_t(total));
    PutLE16(out.data() + at + 2, uint16_t(ssrtools::CRC32(Bytes(out.data() + at, 2))));
    PadSection(out, r, true);
    Append(out, data);
    const uint32_t a = ssrtools::Adler32(Bytes(out.data() + at, out.size() - at));
    out.resize(out.size() + 4);
    PutLE32(out.data() + out.size() - 4, a);
  }

  // Layout: length, CRC32, padding, 12 bytes of time and identity, data, then 10 bytes of HMAC.
  // The fixed parts come to 2 + 4 + 1 + 12 + 10 = 29, or 31 with the long padding form.
  void PackAuth(Buf& out, Bytes data) {
    const size_t r = SHA1RandLength(data.size() + 12);
    const size_t at = out.size();
    const size_t total = data.size() + r + (r < 128 ? 29 : 31);
    out.resize(at + 2);
    PutBE16(out.data() + at, uint16_t(total));
    // The CRC covers the length, the protocol name and the key, although just the length is sent,
    // so a peer with another key computes a different value.
    Buf crc_in(out.begin() + long(at), out.end());
    Append(crc_in, net::AsBytes("auth_sha1_v4"));
    Append(crc_in, base_.Key);
    out.resize(at + 6);
    PutLE32(out.data() + at + 2, ssrtools::CRC32(crc_in));
    PadSection(out, r, true);
    const size_t ad = out.size();
    out.resize(ad + 12);
    PutLE32(out.data() + ad, Now());
    std::memcpy(out.data() + ad + 4, d_.clientID.data(), 4);
    PutLE32(out.data() + ad + 8, d_.connectionID);
    Append(out, data);
    // The key starts with the stream's IV, which ties this packet to its connection. The HMAC
    // covers everything written from at onwards.
    auto h = ssrtools::HmacSHA1(Cat(iv_, base_.Key), Bytes(out.data() + at, out.size() - at));
    out.insert(out.end(), h.begin(), h.begin() + 10);
  }

  const Base& base_;
  AuthData d_;
  Buf iv_;
  bool sent_ = false;
  // Once set, later Decode calls return the same error, because the frame boundaries are lost
  // after a bad frame.
  std::optional<Error> failed_;
};

class AuthSHA1V4 final : public Protocol {
 public:
  explicit AuthSHA1V4(Base b) : base_(std::move(b)) {}
  // This protocol leaves packets unframed, so the connection is returned as it is.
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override { return pc; }
  std::unique_ptr<Codec> NewCodec(Bytes iv) const override {
    return std::make_unique<AuthSHA1V4Codec>(base_, id_.Next(), iv);
  }
  std::unique_ptr<Codec> NewPacketCodec() const override { return std::make_unique<OriginCodec>(); }

 private:
  Base base_;
  // Mutable because NewCodec is const yet has to advance the connection id. The identity does its
  // own locking.
  mutable AuthIdentity id_;
};

// --- user data of auth_aes128 and auth_chain -----------------------------------------------

struct UserData {
  Buf userKey;
  std::array<std::byte, 4> userID{};
};

// How the text after ':' becomes the user key: its MD5, its SHA-1, or the bytes as they stand.
enum class KeyRule { kMD5, kSHA1, kRaw };

// Reads Param as "number:key". "1234:secret" gives the id bytes D2 04 00 00 and a key made from
// "secret"; fields after the second are ignored. Without a colon, or with a bad number, the shared
// key and a random id are used.
UserData InitUserData(const Base& base, std::string_view salt, KeyRule rule) {
  UserData u;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t i = base.Param.find(':', start);
    parts.push_back(base.Param.substr(start, i == std::string::npos ? std::string::npos : i - start));
    if (i == std::string::npos) break;
    start = i + 1;
  }
  if (parts.size() >= 2) {
    uint64_t v = 0;
    // Ten digits are enough for a 32-bit number and cannot overflow the 64-bit sum. The range
    // check after the loop then refuses values such as 4294967296.
    bool ok = !parts[0].empty() && parts[0].size() <= 10;
    for (char c : parts[0]) {
      if (c < '0' || c > '9') ok = false;
      else v = v * 10 + uint64_t(c - '0');
    }
    if (!ok || v > 0xFFFFFFFFu) {
      log::Warnln("Wrong protocol-param for %s, only digits are expected before ':'", std::string(salt));
    } else {
      PutLE32(u.userID.data(), uint32_t(v));
      auto key = net::AsBytes(parts[1]);
      if (rule == KeyRule::kMD5) {
        auto h = ssrtools::MD5Sum(key);
        u.userKey.assign(h.begin(), h.end());
      } else if (rule == KeyRule::kSHA1) {
        auto h = ssrtools::SHA1Sum(key);
        u.userKey.assign(h.begin(), h.end());
      } else {
        u.userKey.assign(key.begin(), key.end());
      }
    }
  }
  // With the raw rule an empty key text also ends up here, and its parsed id is overwritten. A
  // hashed key is never empty, even for empty text.
  if (u.userKey.empty()) {
    u.userKey = base.Key;
    RAND_bytes(reinterpret_cast<unsigned char*>(u.userID.data()), 4);
  }
  return u;
}

// --- auth_aes128 -----------------------------------------------------------------------------

using KeyedDigest = std::vector<std::byte> (*)(Bytes key, Bytes data);
// Gives both digests one signature so that a codec can hold either as a function pointer. The
// results are 16 and 20 bytes long, and users take at most the first 6.
std::vector<std::byte> HMD5(Bytes k, Bytes d) {
  auto h = ssrtools::HmacMD5(k, d);
  return {h.begin(), h.end()};
}
std::vector<std::byte> HSHA1(Bytes k, Bytes d) {
  auto h = ssrtools::HmacSHA1(k, d);
  return {h.begin(), h.end()};
}

// Falling density on [0, max): small values more likely.
size_t TrapezoidRandom(size_t max, double d) {
  // Keeps 53 random bits, as many as a double holds exactly, and scales them to [0, 1).
  const double s = double(ssrtools::FastRand64() & ((uint64_t(1) << 53) - 1)) * std::ldexp(1.0, -53);
  double r = s;
  // Solves d*r*r + (1-d)*r = s for r, which turns a uniform s into the sloped density. With d =
  // -0.3 and s = 0.5, r is about 0.427, so a max of 1000 gives 426. Near d = 0 the division would
  // break down, and s is used directly.
  if (std::fabs(d) > 0.000001) r = (std::sqrt((1 - d) * (1 - d) + 4 * d * s) - (1 - d)) / (2 * d);
  return size_t(double(max) * r);
}

// Serves streams and packets. The stream side uses the counters, identity and IV; the packet
// methods use just the keys and the digest. Base and user data are references into the protocol
// object, which must outlive the codec.
class AuthAES128Codec final : public Codec {
 public:
  AuthAES128Codec(const Base& base, const UserData& user, std::string_view salt, KeyedDigest h, AuthData d, Bytes iv)
      : base_(base), user_(user), salt_(salt), h_(h), d_(d), iv_(iv.begin(), iv.end()) {}

  Result<> Encode(Buf& out, Bytes b) override {
    // The size of the whole write, taken before it is cut, because PadLength drops padding for
    // chunks that belong to a large transfer.
    const size_t full = b.size();
    if (!sent_) {
      const size_t n = DataLength(b);
      PackAuth(out, b.first(n));
      sent_ = true;
      b = b.subspan(n);
    }
    while (b.size() > 8100) {
      PackData(out, b.first(8100), full);
      b = b.subspan(8100);
    }
    if (!b.empty()) PackData(out, b, full);
    return Ok();
  }

  Result<> Decode(Buf& decoded, Buf& received) override {
    if (failed_) return Fail(*failed_);
    size_t off = 0;
    while (received.size() - off > 4) {
      const std::byte* p = received.data() + off;
      // The counter is part of the key, so recv_id_ must match the number the sender used for this
      // chunk.
      auto key = LE32Key(user_.userKey, recv_id_);
      auto mac = h_(key, Bytes(p, 2));
      if (CRYPTO_memcmp(mac.data(), p + 2, 2) != 0) return Broken(received, ErrAESMac);
      const size_t n = GetLE16(p);
      if (n < 7 || n > 8191) return Broken(received, ErrAESLength);
      // Leaves recv_id_ unchanged, so the same chunk is checked with the same key when more bytes
      // arrive.
      if (received.size() - off < n) break;
      auto sum = h_(key, Bytes(p, n - 4));
      if (CRYPTO_memcmp(sum.data(), p + n - 4, 4) != 0) return Broken(received, ErrAESChecksum);
      ++recv_id_;
      const size_t start = p[4] < std::byte{0xFF} ? size_t(p[4]) + 4 : size_t(GetLE16(p + 5)) + 4;
      if (start > n - 4) return Broken(received, ErrAESLength);
      decoded.insert(decoded.end(), p + start, p + n - 4);
      off += n;
    }
    received.erase(received.begin(), received.begin() + long(off));
    return Ok();
  }

  // Layout: payload, 4-byte user id, then 4 bytes of a digest under the user key. The id lets the
  // receiver find which key to check with.
  Result<> EncodePacket(Buf& out, Bytes b) override {
    const size_t at = out.size();
    Append(out, b);
    Append(out, user_.userID);
    auto h = h_(user_.userKey, Bytes(out.data() + at, out.size() - at));
    out.insert(out.end(), h.begin(), h.begin() + 4);
    return Ok();
  }

  Result<std::span<std::byte>> DecodePacket(std::span<std::byte> b) override {
    if (b.size() < 4) return Fail(ErrAESLength);
    // Replies are checked with the shared key, not the user key, and carry no user id: just the
    // payload and a 4-byte digest.
    auto h = h_(base_.Key, b.first(b.size() - 4));
    if (CRYPTO_memcmp(h.data(), b.data() + b.size() - 4, 4) != 0) return Fail(ErrAESChecksum);
    return b.first(b.size() - 4);
  }

 private:
  Result<> Broken(Buf& received, const ErrorKind& k) {
    failed_ = Error(k);
    received.clear();
    return Fail(*failed_);
  }

  // Pads towards one of two sizes, with data plus padding staying below 1451 or 2911. For n = 1000
  // the result is a uniform 0 to 450, for n = 500 a sloped 0 to 950, and for n = 2000 a sloped 0
  // to 910. From 2911 on it is 0 to 31, so a full 8100-byte chunk stays within the 8191 limit.
  size_t PadLength(size_t n, size_t full) const {
    if (full >= size_t(32768 - base_.Overhead)) return 0;
    const int64_t c = 1451 - int64_t(n);
    if (c == 0) return 0;
    if (c < 0) return c > -1460 ? TrapezoidRandom(2911 - n, -0.3) : FastRand(32);
    if (n > 900) return FastRand(uint64_t(c));
    return TrapezoidRandom(size_t(c), -0.3);
  }

  // The digest over the 2-byte length lets the receiver trust it before the body has arrived, and
  // the closing digest covers the rest. Both use the key for this pack_id_, which moves on once
  // the chunk is complete.
  void PackData(Buf& out, Bytes data, size_t full) {
    const size_t r = PadLength(data.size(), full);
    auto key = LE32Key(user_.userKey, pack_id_);
    const size_t at = out.size();
    out.resize(at + 4);
    PutLE16(out.data() + at, uint16_t(data.size() + r + (r < 128 ? 9 : 11)));
    auto mac = h_(key, Bytes(out.data() + at, 2));
    std::memcpy(out.data() + at + 2, mac.data(), 2);
    PadSection(out, r, false);
    Append(out, data);
    auto sum = h_(key, Bytes(out.data() + at, out.size() - at));
    out.insert(out.end(), sum.begin(), sum.begin() + 4);
    ++pack_id_;
  }

  // Layout: 1 random byte with 6 digest bytes, the user id with 16 encrypted bytes and 4 digest
  // bytes, r random bytes, the data, and 4 closing digest bytes. The fixed parts add up to 7 + 24
  // + 4 = 35, the constant in the length passed to EncryptedData.
  void PackAuth(Buf& out, Bytes data) {
    const size_t r = data.size() <= 400 ? FastRand(1024) : FastRand(512);
    const auto ivkey = Cat(iv_, base_.Key);
    const size_t at = out.size();
    out.push_back(std::byte(FastRand(256)));
    auto h1 = h_(ivkey, Bytes(out.data() + at, 1));
    out.insert(out.end(), h1.begin(), h1.begin() + 6);
    const size_t uid = out.size();
    Append(out, user_.userID);
    auto enc = EncryptedData(user_.userKey, salt_, d_, uint16_t(data.size() + r + 35), uint16_t(r));
    Append(out, enc);
    // Covers the 4-byte id and the 16 encrypted bytes, under the key that includes the stream's
    // IV.
    auto h2 = h_(ivkey, Bytes(out.data() + uid, 20));
    out.insert(out.end(), h2.begin(), h2.begin() + 4);
    AppendRandBytes(out, r);
    Append(out, data);
    auto h3 = h_(user_.userKey, Bytes(out.data() + at, out.size() - at));
    out.insert(out.end(), h3.begin(), h3.begin() + 4);
  }

  const Base& base_;
  const UserData& user_;
  std::string salt_;
  KeyedDigest h_;
  AuthData d_;
  Buf iv_;
  bool sent_ = false;
  uint32_t pack_id_ = 1, recv_id_ = 1;
  std::optional<Error> failed_;
};

class AuthAES128 final : public Protocol {
 public:
  AuthAES128(Base b, bool sha1)
      : base_(std::move(b)),
        salt_(sha1 ? "auth_aes128_sha1" : "auth_aes128_md5"),
        h_(sha1 ? HSHA1 : HMD5),
        user_(InitUserData(base_, salt_, sha1 ? KeyRule::kSHA1 : KeyRule::kMD5)) {}
  std::unique_ptr<Codec> NewCodec(Bytes iv) const override {
    return std::make_unique<AuthAES128Codec>(base_, user_, salt_, h_, id_.Next(), iv);
  }
  std::unique_ptr<Codec> NewPacketCodec() const override {
    // Packets have no connection identity or IV, so empty ones are passed and no connection id is
    // used up.
    return std::make_unique<AuthAES128Codec>(base_, user_, salt_, h_, AuthData{}, Bytes{});
  }

 private:
  Base base_;
  std::string salt_;
  KeyedDigest h_;
  // Initialised from base_ and salt_, so it must stay declared after them.
  UserData user_;
  mutable AuthIdentity id_;
};

// --- auth_chain_a, auth_chain_b ----------------------------------------------------------------

using ssrtools::XorShift128Plus;

std::array<std::byte, 16> M(Bytes k, Bytes d) { return ssrtools::HmacMD5(k, d); }

// Picks where the data begins within the padding, from 0 to r - 1. r must not be zero; callers
// test for that.
size_t StartPos(size_t r, XorShift128Plus& g) { return size_t((g.Next() % 8589934609ull) % r); }
// Seeds the generator from a digest that both ends can compute, so the padding length, 0 to 126,
// need not be sent.
size_t UDPRandLength(Bytes d, XorShift128Plus& g) {
  g.InitFromBin(d);
  return size_t(g.Next() % 127);
}
size_t BandLength(size_t n, XorShift128Plus& g) {
  if (n > 1300) return size_t(g.Next() % 31);
  if (n > 900) return size_t(g.Next() % 127);
  if (n > 400) return size_t(g.Next() % 521);
  return size_t(g.Next() % 1021);
}

struct SizeLists {
  std::vector<int> a, b;
};

// The generator is seeded from the key, so both ends build equal lists, as long as the draws stay
// in this order. The first list has 4 to 11 entries and the second 8 to 23, with values from 0 to
// 1439. They are sorted because RandLength searches them with lower_bound.
SizeLists InitDataSize(Bytes key) {
  XorShift128Plus g;
  g.InitFromBin(key);
  SizeLists s;
  size_t count = size_t(g.Next() & 7) + 4;
  for (size_t i = 0; i < count; ++i) s.a.push_back(int(g.Next() % 2340 % 2040 % 1440));
  std::sort(s.a.begin(), s.a.end());
  count = size_t(g.Next() & 15) + 8;
  for (size_t i = 0; i < count; ++i) s.b.push_back(int(g.Next() % 2340 % 2040 % 1440));
  std::sort(s.b.begin(), s.b.end());
  return s;
}

// Returns a new cipher at the start of its keystream, with a key derived from the user key and the
// given digest.
shadowstream::StreamPtr RC4For(const UserData& u, Bytes d) {
  auto key = sscore::Kdf(Base64(u.userKey) + Base64(d), 16);
  return shadowstream::NewRC4(key);
}

// Carries a digest chain in each direction: the last digest masks the next chunk's length and
// seeds its padding. PackAuth starts both chains, so sending must come before receiving. Base,
// user data and lists are borrowed from the protocol object.
class AuthChainCodec final : public Codec {
 public:
  AuthChainCodec(const Base& base, const UserData& user, std::string_view salt, const SizeLists* lists, AuthData d,
                 Bytes iv)
      : base_(base), user_(user), salt_(salt), lists_(lists), d_(d), iv_(iv.begin(), iv.end()) {}

  // Both ends must get the same result from n and the previous digest, since the padding length is
  // not sent. The number of draws matters as well, because StartPos continues with the same
  // generator.
  size_t RandLength(size_t n, Bytes h, XorShift128Plus& g) const {
    if (!lists_) {
      if (n > 1440) return 0;
      g.InitFromBinAndLength(h, uint16_t(n));
      return BandLength(n, g);
    }
    if (n >= 1440) return 0;
    g.InitFromBinAndLength(h, uint16_t(n));
    // Pads to a listed size at or above the framed length. With a list of 100, 500, 900 and 1200,
    // n = 400 and an Overhead of 4, the search stops at 500; a draw of 1 moves on to 900 and gives
    // 496 bytes. A draw past the end goes to the second list.
    const int need = int(n) + base_.Overhead;
    const auto& l1 = lists_->a;
    const size_t pos1 = size_t(std::lower_bound(l1.begin(), l1.end(), need) - l1.begin());
    const size_t final1 = pos1 + size_t(g.Next() % l1.size());
    if (final1 < l1.size()) return size_t(std::max(0, l1[final1] - need));
    const auto& l2 = lists_->b;
    const size_t pos2 = size_t(std::lower_bound(l2.begin(), l2.end(), need) - l2.begin());
    const size_t final2 = pos2 + size_t(g.Next() % l2.size());
    if (final2 < l2.size()) return size_t(std::max(0, l2[final2] - need));
    // Past the end of the second list as well, the result is no padding, except on the highest
    // possible draw, which falls through to the plain size bands.
    if (final2 < pos2 + l2.size() - 1) return 0;
    return BandLength(n, g);
  }

  Result<> Encode(Buf& out, Bytes b) override {
    if (!sent_) {
      const size_t n = DataLength(b);
      // Must come before the first chunk, since it sets the digest and the cipher that PackChunk
      // uses.
      PackAuth(out);
      PackChunk(out, b.first(n));
      sent_ = true;
      b = b.subspan(n);
    }
    // Chunks this long get no padding, so they stay below the 4096 limit that Decode applies to
    // data plus padding.
    while (b.size() > 2800) {
      PackChunk(out, b.first(2800));
      b = b.subspan(2800);
    }
    if (!b.empty()) PackChunk(out, b);
    return Ok();
  }

  Result<> Decode(Buf& decoded, Buf& received) override {
    if (failed_) return Fail(*failed_);
    if (!dec_) return Broken(received, ErrChainLength);  // nothing sent yet: no keys
    size_t off = 0;
    while (received.size() - off > 4) {
      std::byte* p = received.data() + off;
      const size_t n = size_t(GetLE16(p) ^ GetLE16(server_hash_.data() + 14));
      // May run several times for one chunk that arrives in pieces. The result stays the same,
      // because the generator is seeded again from server_hash_, which changes after a chunk has
      // been verified.
      const size_t r = RandLength(n, server_hash_, rand_server_);
      if (n + r >= 4096) return Broken(received, ErrChainLength);
      if (received.size() - off < n + r + 4) break;
      auto key = LE32Key(user_.userKey, recv_id_);
      auto h = M(key, Bytes(p, n + r + 2));
      if (CRYPTO_memcmp(h.data(), p + n + r + 2, 2) != 0) return Broken(received, ErrChainChecksum);
      server_hash_ = h;
      const size_t start = (n > 0 && r > 0) ? 2 + StartPos(r, rand_server_) : 2;
      // Runs after the check because the keystream cannot be wound back. It covers the n data
      // bytes and skips the padding, as the sender does; the first chunk's two leading bytes count
      // as data here.
      dec_->XOR(Bytes(p + start, n), p + start);
      size_t skip = 0;
      if (recv_id_ == 1) {
        // The server's first chunk opens with two bytes that carry no data.
        if (n < 2) return Broken(received, ErrChainLength);
        skip = 2;
      }
      decoded.insert(decoded.end(), p + start + skip, p + start + n);
      ++recv_id_;
      off += n + r + 4;
    }
    received.erase(received.begin(), received.begin() + long(off));
    return Ok();
  }

  // Layout: encrypted payload, r random bytes, 3 random bytes, the masked user id and 1 digest
  // byte. The 3 bytes yield the digest that fixes r, the cipher key and the mask, so each packet
  // can be decoded without any other.
  Result<> EncodePacket(Buf& out, Bytes b) override {
    std::byte rnd[3];
    RAND_bytes(reinterpret_cast<unsigned char*>(rnd), 3);
    auto d = M(base_.Key, Bytes(rnd, 3));
    const size_t r = UDPRandLength(d, rand_client_);
    const size_t at = out.size();
    Append(out, b);
    RC4For(user_, d)->XOR(Bytes(out.data() + at, b.size()), out.data() + at);
    AppendRandBytes(out, r);
    Append(out, Bytes(rnd, 3));
    out.resize(out.size() + 4);
    PutLE32(out.data() + out.size() - 4, GetLE32(user_.userID.data()) ^ GetLE32(d.data()));
    auto h = M(user_.userKey, Bytes(out.data() + at, out.size() - at));
    out.push_back(h[0]);
    return Ok();
  }

  Result<std::span<std::byte>> DecodePacket(std::span<std::byte> b) override {
    if (b.size() < 9) return Fail(ErrChainLength);
    auto h = M(user_.userKey, b.first(b.size() - 1));
    if (h[0] != b[b.size() - 1]) return Fail(ErrChainChecksum);
    // A reply ends in 7 bytes that yield the digest, then 1 check byte, 8 in all. The padding
    // length comes from that digest and is tested against the packet size before the payload is
    // cut out.
    auto d = M(base_.Key, b.subspan(b.size() - 8, 7));
    const size_t r = UDPRandLength(d, rand_server_);
    if (r + 8 > b.size()) return Fail(ErrChainLength);
    auto payload = b.first(b.size() - r - 8);
    RC4For(user_, d)->XOR(payload, payload.data());
    return payload;
  }

  // For tests: the hash chains after the authentication packet.
  const std::array<std::byte, 16>& ClientHash() const { return client_hash_; }

 private:
  Result<> Broken(Buf& received, const ErrorKind& k) {
    failed_ = Error(k);
    received.clear();
    return Fail(*failed_);
  }

  // Writes 36 bytes: 4 random, 8 of their digest, the user id masked with the next 4 digest bytes,
  // 16 encrypted bytes and 4 check bytes.
  void PackAuth(Buf& out) {
    const size_t at = out.size();
    AppendRandBytes(out, 4);
    client_hash_ = M(Cat(iv_, base_.Key), Bytes(out.data() + at, 4));
    out.insert(out.end(), client_hash_.begin(), client_hash_.begin() + 8);
    const size_t uid = out.size();
    out.resize(uid + 4);
    PutLE32(out.data() + uid, GetLE32(user_.userID.data()) ^ GetLE32(client_hash_.data() + 8));
    auto enc = EncryptedData(user_.userKey, salt_, d_, uint16_t(base_.Overhead), 0);
    Append(out, enc);
    // The digest that proves the id and the encrypted block also becomes the start of the
    // receiving chain.
    server_hash_ = M(user_.userKey, Bytes(out.data() + uid, 20));
    out.insert(out.end(), server_hash_.begin(), server_hash_.begin() + 4);
    // Both ciphers have the same key but separate positions, since the two directions advance
    // independently.
    enc_ = RC4For(user_, client_hash_);
    dec_ = RC4For(user_, client_hash_);
  }

  void PackChunk(Buf& out, Bytes data) {
    const size_t n = data.size();
    auto key = LE32Key(user_.userKey, pack_id_);
    ++pack_id_;
    // The padding, the data position and the length mask all come from the previous digest, so
    // they must be worked out before client_hash_ is replaced below.
    const size_t r = RandLength(n, client_hash_, rand_client_);
    const size_t p = (r == 0 || n == 0) ? 0 : StartPos(r, rand_client_);
    const size_t at = out.size();
    out.resize(at + 2);
    PutLE16(out.data() + at, uint16_t(n ^ GetLE16(client_hash_.data() + 14)));
    AppendRandBytes(out, p);
    const size_t d = out.size();
    Append(out, data);
    enc_->XOR(Bytes(out.data() + d, n), out.data() + d);
    AppendRandBytes(out, r - p);
    // The digest covers the masked length, padding and encrypted data. Two bytes of it are sent,
    // and all 16 go into the next chunk.
    client_hash_ = M(key, Bytes(out.data() + at, out.size() - at));
    out.insert(out.end(), client_hash_.begin(), client_hash_.begin() + 2);
  }

  const Base& base_;
  const UserData& user_;
  std::string salt_;
  const SizeLists* lists_;
  AuthData d_;
  Buf iv_;
  bool sent_ = false;
  uint32_t pack_id_ = 1, recv_id_ = 1;
  std::array<std::byte, 16> client_hash_{}, server_hash_{};
  shadowstream::StreamPtr enc_, dec_;
  XorShift128Plus rand_client_, rand_server_;
  std::optional<Error> failed_;
};

class AuthChain final : public Protocol {
 public:
  AuthChain(Base b, bool chain_b)
      : base_(std::move(b)), salt_(chain_b ? "auth_chain_b" : "auth_chain_a"), user_(InitUserData(base_, salt_, KeyRule::kRaw)) {
    // Built from the shared key, not the user key, so users of one server get the same lists.
    if (chain_b) lists_ = InitDataSize(base_.Key);
  }
  std::unique_ptr<Codec> NewCodec(Bytes iv) const override {
    return std::make_unique<AuthChainCodec>(base_, user_, salt_, lists_ ? &*lists_ : nullptr, id_.Next(), iv);
  }
  std::unique_ptr<Codec> NewPacketCodec() const override {
    // No lists are passed, because packets take their padding from UDPRandLength.
    return std::make_unique<AuthChainCodec>(base_, user_, salt_, nullptr, AuthData{}, Bytes{});
  }

 private:
  Base base_;
  std::string salt_;
  UserData user_;
  std::optional<SizeLists> lists_;
  mutable AuthIdentity id_;
};

}  // namespace

uint32_t Now() {
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count());
}

// Length of the target address at the start of b: type byte, address and 2-byte port. An IPv4
// address takes 7 bytes, IPv6 takes 19, and a name takes its length plus 4, so "example.com" gives
// 15. Short or unknown input gives def.
int HeadSize(Bytes b, int def) {
  if (b.size() < 2) return def;
  switch (uint8_t(b[0]) & 7) {
    case 1: return 7;
    case 3: return int(uint8_t(b[1])) + 4;
    case 4: return 19;
    default: return def;
  }
}

// Lets the first packet carry the address and up to 31 further bytes, so its size does not reveal
// the address length directly. The result never exceeds the input.
size_t DataLength(Bytes b) { return std::min(b.size(), size_t(HeadSize(b)) + size_t(FastRand(32))); }

AuthData AuthIdentity::Next() {
  std::lock_guard lk(mu_);
  // Draws a new client id and a low start, at most 0xFFFFFF, on first use and once the counter
  // passes 0xFF000000. The increment below then never wraps, and an id of 0 is never handed out.
  if (d_.connectionID == 0 || d_.connectionID > 0xFF000000u) {
    RAND_bytes(reinterpret_cast<unsigned char*>(d_.clientID.data()), 4);
    d_.connectionID = uint32_t(ssrtools::FastRand64()) & 0xFFFFFF;
  }
  ++d_.connectionID;
  return d_;
}

// Encrypts one 16-byte block of time, client id, connection id and the two given numbers, all
// integers little-endian. The key comes from the user key and the protocol name, so the same block
// differs between protocols.
std::array<std::byte, 16> EncryptedData(Bytes user_key, std::string_view salt, const AuthData& d, uint16_t a,
                                        uint16_t b) {
  std::array<std::byte, 16> in{}, out{};
  PutLE32(in.data(), Now());
  std::memcpy(in.data() + 4, d.clientID.data(), 4);
  PutLE32(in.data() + 8, d.connectionID);
  PutLE16(in.data() + 12, a);
  PutLE16(in.data() + 14, b);
  auto key = sscore::Kdf(Base64(user_key) + std::string(salt), 16);
  // One block under a zero IV: CBC is ECB here.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  // With padding off, the single full block is complete after the update call and no final call is
  // needed.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n, reinterpret_cast<const unsigned char*>(in.data()),
                    16);
  EVP_CIPHER_CTX_free(c);
  return out;
}

net::ConnPtr Protocol::StreamConn(net::ConnPtr c, Bytes iv) const {
  return std::make_shared<Conn>(std::move(c), NewCodec(iv));
}

net::PacketConnPtr Protocol::PacketConn(net::PacketConnPtr pc) const {
  return std::make_shared<ssrprotocol::PacketConn>(std::move(pc), NewPacketCodec());
}

Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base) {
  struct Row {
    std::string_view name;
    int overhead;
  };
  static constexpr Row kRows[] = {{"origin", 0},          {"auth_sha1_v4", 7}, {"auth_aes128_md5", 9},
                                  {"auth_aes128_sha1", 9}, {"auth_chain_a", 4}, {"auth_chain_b", 4}};
  const Row* row = nullptr;
  for (const auto& r : kRows)
    if (r.name == name) row = &r;
  if (!row) return Fail(Error(ErrNotSupported, fmt::format("protocol {} not supported", name)));
  // Done before the templates below copy base, because their codecs use Overhead for sizing. It
  // adds to what the caller has already stored there, and an unsupported name leaves base
  // unchanged.
  base.Overhead += row->overhead;
  if (name == "origin") return ProtocolPtr(std::make_shared<Origin>());
  if (name == "auth_sha1_v4") return ProtocolPtr(std::make_shared<AuthSHA1V4>(base));
  if (name == "auth_aes128_md5") return ProtocolPtr(std::make_shared<AuthAES128>(base, false));
  if (name == "auth_aes128_sha1") return ProtocolPtr(std::make_shared<AuthAES128>(base, true));
  // The table lookup has already refused unknown names, so just the two chain protocols can get
  // here.
  return ProtocolPtr(std::make_shared<AuthChain>(base, name == "auth_chain_b"));
}

// --- connections ------------------------------------------------------------------------------

Task<Result<size_t>> Conn::Read(net::MutableBytes b) {
  for (;;) {
    // Delivers decoded bytes before reporting a stored failure or reading again. A frame longer
    // than the caller's buffer is handed out over several calls.
    if (!decoded_.empty()) {
      const size_t n = std::min(b.size(), decoded_.size());
      std::memcpy(b.data(), decoded_.data(), n);
      decoded_.erase(decoded_.begin(), decoded_.begin() + long(n));
      co_return n;
    }
    if (fail_) co_return Fail(*fail_);
    pool::Buffer buf(kReadBuf);
    auto r = co_await conn_->Read(buf.Storage().first(kReadBuf));
    if (!r) co_return Fail(r.error());
    // What a peer may hold back unframed is bounded by one frame.
    if (under_.size() + *r > 2 * 65536) {
      fail_ = Error(ErrCrashing);
      co_return Fail(*fail_);
    }
    under_.insert(under_.end(), buf.Data(), buf.Data() + *r);
    // Takes whole frames out of under_ and leaves a partial one there. If no payload came out, the
    // loop reads again and does not return zero bytes.
    auto d = p_->Decode(decoded_, under_);
    if (!d) co_return Fail(d.error());
  }
}

Task<Result<size_t>> Conn::Write(net::ConstBytes b) {
  // The buffer is reused between calls and must stay untouched while the write below is pending,
  // so a connection can have one Write in progress at a time.
  out_.clear();
  auto e = p_->Encode(out_, b);
  if (!e) co_return Fail(e.error());
  if (!out_.empty()) {
    auto w = co_await conn_->Write(out_);
    if (!w) co_return Fail(w.error());
  }
  co_return b.size();
}

Task<Result<net::ReadFromResult>> PacketConn::ReadFrom(net::MutableBytes buf) {
  auto r = co_await pc_->ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  auto d = p_->DecodePacket(buf.first(r->n));
  if (!d) co_return Fail(d.error());
  // The decoded span may lie inside buf and overlap its target, which memmove allows. buf must
  // have room for the framed packet, not just its payload.
  std::memmove(buf.data(), d->data(), d->size());
  co_return net::ReadFromResult{d->size(), r->from};
}

Task<Result<size_t>> PacketConn::WriteTo(net::ConstBytes buf, const net::AddrPort& to) {
  out_.clear();
  auto e = p_->EncodePacket(out_, buf);
  if (!e) co_return Fail(e.error());
  auto w = co_await pc_->WriteTo(out_, to);
  if (!w) co_return Fail(w.error());
  // Reports the caller's size, not the framed one, so the added trailer stays hidden from the
  // layer above.
  co_return buf.size();
}

}  // namespace nimbra::ssrprotocol
