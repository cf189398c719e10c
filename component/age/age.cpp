/*
 * Turns armored age text back into plaintext using X25519 secret keys, and hands other input back
 * unchanged. DecryptBytes drives the steps in a fixed order: strip the armor, parse the header,
 * try identities on the stanzas until one yields the file key, check the header MAC with a key
 * derived from it, then open the payload chunk by chunk. The header parser consumes a string_view
 * from the front, so the payload step starts where it stopped. Those views point into the decoded
 * buffer, which has to outlive them.
 */
#include "component/age/age.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <cctype>
#include <memory>
#include <optional>

namespace nimbra::age {
namespace {

// Plaintext bytes in a full payload chunk. Its tag follows it in the input, so a full chunk
// occupies 65536 + 16 = 65552 bytes there.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kTag = 16;
// A sane ceiling on the decoded payload, far above profile sizes.
constexpr size_t kMaxPayload = 256u * 1024 * 1024;

Error Malformed(std::string_view why) { return Error(ErrMalformed, std::string("malformed age data: ") + std::string(why)); }

// --- bech32 ---------------------------------------------------------------

uint32_t Polymod(const std::vector<uint8_t>& v) {
  static constexpr uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t x : v) {
    uint32_t top = chk >> 25;
    // The state is 30 bits wide: the five bits saved in `top` are shifted out, and each one that
    // was set folds in its generator word. Input with a correct checksum ends at 1, which is what
    // Bech32Decode tests for.
    chk = ((chk & 0x1ffffff) << 5) ^ x;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

// The prefix comes back in lower case whatever case the input used, so callers must compare it
// with a lower-case string.
Result<std::pair<std::string, std::vector<uint8_t>>> Bech32Decode(std::string_view s) {
  static constexpr std::string_view charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  bool lower = false, upper = false;
  std::string str(s);
  for (auto& c : str) {
    if (c < 33 || c > 126) return Fail(Error::New("invalid character in bech32 string"));
    lower |= std::islower(static_cast<unsigned char>(c)) != 0;
    upper |= std::isupper(static_cast<unsigned char>(c)) != 0;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower && upper) return Fail(Error::New("mixed case in bech32 string"));
  // The last '1' is the separator: the data charset has no '1', while the prefix may contain one.
  auto pos = str.rfind('1');
  // The prefix needs at least one character and the separator must be followed by at least six,
  // the length of the checksum. This also keeps the `data.size() - 6` below from wrapping around.
  if (pos == std::string::npos || pos < 1 || pos + 7 > str.size())
    return Fail(Error::New("separator '1' at invalid position"));
  std::string hrp = str.substr(0, pos);
  std::vector<uint8_t> values;
  // The checksum covers the prefix too, expanded to the high bits of each character, a zero, then
  // the low five bits of each.
  for (char c : hrp) values.push_back(static_cast<uint8_t>(c) >> 5);
  values.push_back(0);
  for (char c : hrp) values.push_back(static_cast<uint8_t>(c) & 31);
  std::vector<uint8_t> data;
  for (size_t i = pos + 1; i < str.size(); ++i) {
    auto d = charset.find(str[i]);
    if (d == std::string_view::npos) return Fail(Error::New("invalid character data part"));
    data.push_back(static_cast<uint8_t>(d));
  }
  values.insert(values.end(), data.begin(), data.end());
  if (Polymod(values) != 1) return Fail(Error::New("invalid checksum"));
  data.resize(data.size() - 6);
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t v : data) {
    // Older bits may fall off the top of `acc`; only the lowest `bits` of them are still waiting
    // to be written.
    acc = (acc << 5) | v;
    bits += 5;
    while (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Leftover bits must be fewer than five and all zero. A 32-byte key is 256 bits, so it takes 52
  // characters (260 bits) and leaves four zero bits.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return Fail(Error::New("invalid data padding"));
  return std::make_pair(hrp, out);
}

// --- base64 ---------------------------------------------------------------

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet; padded when `padded`, else none allowed. Non-canonical
// trailing bits are refused, as the format requires.
Result<std::string> B64Decode(std::string_view s, bool padded) {
  if (padded) {
    // With padding the length is a multiple of four, so a non-empty input has at least four
    // characters and the scan for up to two '=' stays in range. A third '=' is left in place and
    // fails as a bad character.
    if (s.size() % 4 != 0) return Fail(Malformed("bad base64 length"));
    size_t pad = 0;
    while (pad < 2 && !s.empty() && s[s.size() - 1 - pad] == '=') ++pad;
    s.remove_suffix(pad);
  }
  // One character beyond a group of four carries only six bits, too few for a byte.
  if (s.size() % 4 == 1) return Fail(Malformed("bad base64 length"));
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = B64Value(c);
    if (v < 0) return Fail(Malformed("bad base64 character"));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // For example, "QQ" holds 12 bits: one byte and four zero bits, so it is accepted, while "QR"
  // leaves a set bit and is refused. Each byte string thus has a single accepted spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail(Malformed("non-canonical base64"));
  return out;
}

// --- primitives -----------------------------------------------------------

Result<std::array<uint8_t, 32>> Hkdf(std::string_view ikm, std::string_view salt, std::string_view info) {
  std::array<uint8_t, 32> out{};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                   EVP_PKEY_CTX_free);
  size_t len = out.size();
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // Gives the salt call a valid address to go with a length of zero.
  static const unsigned char empty = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.empty() ? &empty : u(salt), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), u(ikm), static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), u(info), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0)
    return Fail(Error::New("hkdf failed"));
  return out;
}

// ChaCha20-Poly1305 open of `sealed` (ciphertext followed by its tag).
bool Open(const std::array<uint8_t, 32>& key, const uint8_t nonce[12], std::string_view sealed, std::string& out) {
  if (sealed.size() < kTag) return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  size_t n = sealed.size() - kTag;
  // Plaintext is appended after what `out` already holds, which lets DecryptBytes collect all
  // chunks in one string.
  size_t base = out.size();
  out.resize(base + n);
  int len = 0, fin = 0;
  auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTag, const_cast<unsigned char*>(in + n)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + base), &len, in,
                              static_cast<int>(n)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + base) + len, &fin) == 1;
  // EVP_DecryptUpdate writes plaintext before EVP_DecryptFinal_ex has checked the tag, so on
  // failure the unauthenticated bytes are cut off and `out` has its old length again.
  if (!ok) out.resize(base);
  return ok;
}

struct Stanza {
  std::vector<std::string> args;
  std::string body;
};

// The binary header: returns the stanzas, the MAC and the bytes it covers,
// and leaves `in` at the payload.
struct Header {
  std::vector<Stanza> stanzas;
  std::string mac;
  std::string_view covered;
};

// Consumes the line and its newline from `in`. Without a newline it fails and leaves `in` as it
// was.
Result<std::string_view> NextLine(std::string_view& in) {
  auto nl = in.find('\n');
  if (nl == std::string_view::npos) return Fail(Malformed("header ends early"));
  auto line = in.substr(0, nl);
  in.remove_prefix(nl + 1);
  return line;
}

Result<Header> ParseHeader(std::string_view& in) {
  const std::string_view start = in;
  Header h;
  NIMBRA_TRY(auto intro, NextLine(in));
  if (intro != "age-encryption.org/v1") return Fail(Malformed("unknown version line"));
  for (;;) {
    size_t line_start = start.size() - in.size();
    NIMBRA_TRY(auto line, NextLine(in));
    if (line.starts_with("--- ")) {
      // The MAC covers everything from the version line through the three dashes, but not the
      // space after them. `covered` is a view into the caller's buffer, not a copy.
      h.covered = start.substr(0, line_start + 3);
      NIMBRA_TRY(auto mac, B64Decode(line.substr(4), false));
      if (mac.size() != 32) return Fail(Malformed("bad header MAC"));
      h.mac = std::move(mac);
      return h;
    }
    if (!line.starts_with("-> ")) return Fail(Malformed("unexpected header line"));
    Stanza s;
    std::string_view rest = line.substr(3);
    while (!rest.empty()) {
      auto sp = rest.find(' ');
      auto arg = rest.substr(0, sp);
      if (arg.empty()) return Fail(Malformed("empty stanza argument"));
      s.args.emplace_back(arg);
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      // A space at the very end would otherwise just end the loop and go unnoticed.
      if (sp != std::string_view::npos && rest.empty()) return Fail(Malformed("trailing space"));
    }
    if (s.args.empty()) return Fail(Malformed("stanza without type"));
    for (;;) {
      NIMBRA_TRY(auto body_line, NextLine(in));
      if (body_line.size() > 64) return Fail(Malformed("stanza line too long"));
      NIMBRA_TRY(auto part, B64Decode(body_line, false));
      s.body += part;
      // A line shorter than 64 characters ends the body. Full lines carry 48 bytes each, so a body
      // of exactly 48 bytes needs an empty line after it.
      if (body_line.size() < 64) break;
      if (s.body.size() > 64 * 1024) return Fail(Malformed("stanza too long"));
    }
    h.stanzas.push_back(std::move(s));
    if (h.stanzas.size() > 1024) return Fail(Malformed("too many stanzas"));
  }
}

// The file key from an X25519 stanza, nullopt when it is not for `id`.
Result<std::optional<std::string>> Unwrap(const Stanza& s, const X25519Identity& id) {
  if (s.args.size() != 2) return Fail(Malformed("invalid X25519 recipient block"));
  NIMBRA_TRY(auto share, B64Decode(s.args[1], false));
  // The body is a 16-byte file key plus its 16-byte tag.
  if (share.size() != 32 || s.body.size() != 32) return Fail(Malformed("invalid X25519 recipient block"));
  uint8_t shared[32];
  // libsodium reports failure when the shared secret comes out all zero, as it does for low-order
  // points.
  if (crypto_scalarmult(shared, id.secret.data(), reinterpret_cast<const uint8_t*>(share.data())) != 0)
    return Fail(Malformed("invalid X25519 recipient"));
  // The salt is the stanza's share followed by our public key, in that order; swapping them would
  // derive a different key.
  std::string salt = share + std::string(reinterpret_cast<const char*>(id.pub.data()), 32);
  NIMBRA_TRY(auto key, Hkdf({reinterpret_cast<char*>(shared), 32}, salt, "age-encryption.org/v1/X25519"));
  sodium_memzero(shared, sizeof shared);
  static const uint8_t zero_nonce[12] = {};
  std::string file_key;
  // A failed tag check means the stanza belongs to some other identity, so this is an empty result
  // and not an error. Malformed stanzas do fail.
  if (!Open(key, zero_nonce, s.body, file_key)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(file_key));
}

Result<std::string> Dearmor(std::string_view in) {
  // Whitespace around the armor is tolerated; lines end in LF or CRLF.
  std::string b64;
  std::string_view rest = in;
  bool begun = false, ended = false;
  while (!rest.empty() && !ended) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!begun) {
      // DecryptBytes only tests how the payload begins, so extra text on the begin line gets this
      // far and is refused here.
      if (line != kArmorHeader) return Fail(Malformed("invalid armor header"));
      begun = true;
      continue;
    }
    if (line == "-----END AGE ENCRYPTED FILE-----") {
      ended = true;
      break;
    }
    if (line.size() > 64) return Fail(Malformed("armor line too long"));
    b64 += line;
    // Checked while the text is collected, before decoding: four characters become three bytes, so
    // the decoded data stays within kMaxPayload.
    if (b64.size() > kMaxPayload / 3 * 4) return Fail(Malformed("armored data too large"));
  }
  if (!ended) return Fail(Malformed("armor without end line"));
  for (char c : rest)
    if (!std::isspace(static_cast<unsigned char>(c))) return Fail(Malformed("data after armor"));
  return B64Decode(b64, true);
}

}  // namespace

Result<std::vector<X25519Identity>> ParseIdentities(std::string_view text) {
  std::vector<X25519Identity> out;
  int n = 0;
  while (!text.empty()) {
    // Blank and comment lines count too, so the number in the error matches the line in the text.
    ++n;
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    if (line.empty() || line.starts_with('#')) continue;
    auto dec = Bech32Decode(line);
    if (!dec || dec->first != "age-secret-key-" || dec->second.size() != 32)
      return Failf("error at line {}: malformed secret key", n);
    X25519Identity id;
    std::copy(dec->second.begin(), dec->second.end(), id.secret.begin());
    crypto_scalarmult_base(id.pub.data(), id.secret.data());
    out.push_back(id);
  }
  // Text without a key is an error, so one such entry makes DecryptBytes fail even if its other
  // entries hold keys.
  if (out.empty()) return Fail(Error::New("no secret keys found"));
  return out;
}

Result<std::string> DecryptBytes(std::string_view payload, const std::vector<std::string>& identity_texts) {
  // Plain payloads return before the identities are parsed, so a bad identity text does not affect
  // them.
  if (payload.size() < kArmorHeader.size() || !payload.starts_with(kArmorHeader)) return std::string(payload);
  // sodium_init may be called repeatedly; it returns 1 when already initialized, so only negative
  // values are failures.
  if (sodium_init() < 0) return Fail(Error::New("libsodium init failed"));
  std::vector<X25519Identity> ids;
  for (const auto& t : identity_texts) {
    NIMBRA_TRY(auto some, ParseIdentities(t));
    ids.insert(ids.end(), some.begin(), some.end());
  }
  if (ids.empty()) return Fail(ErrNoIdentities);
  NIMBRA_TRY(auto binary, Dearmor(payload));
  std::string_view in = binary;
  NIMBRA_TRY(auto header, ParseHeader(in));

  std::optional<std::string> file_key;
  for (const auto& s : header.stanzas) {
    // Stanzas of other types are skipped. Indexing args[0] relies on ParseHeader refusing a stanza
    // without arguments.
    if (s.args[0] != "X25519") continue;
    for (const auto& id : ids) {
      NIMBRA_TRY(auto key, Unwrap(s, id));
      if (key) {
        file_key = std::move(key);
        break;
      }
    }
    if (file_key) break;
  }
  if (!file_key) return Fail(ErrIncorrectIdentity);
  if (file_key->size() != 16) return Fail(Malformed("bad file key"));

  // The MAC key is derived from the file key, so the header can be authenticated only after a
  // stanza has been unwrapped. This has to come before the payload is opened.
  NIMBRA_TRY(auto hmac_key, Hkdf(*file_key, "", "header"));
  unsigned char mac[32];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), hmac_key.data(), 32, reinterpret_cast<const unsigned char*>(header.covered.data()),
       header.covered.size(), mac, &mac_len);
  if (mac_len != 32 || CRYPTO_memcmp(mac, header.mac.data(), 32) != 0) return Fail(Malformed("bad header MAC"));

  if (in.size() < 16) return Fail(Malformed("payload nonce missing"));
  // The 16 bytes in front of the first chunk salt the payload key.
  NIMBRA_TRY(auto stream_key, Hkdf(*file_key, in.substr(0, 16), "payload"));
  in.remove_prefix(16);
  std::string plain;
  uint8_t nonce[12] = {};
  for (uint64_t counter = 0;; ++counter) {
    size_t take = std::min(in.size(), kChunk + kTag);
    // A chunk is last when it uses up the input, even if it is full-sized.
    bool last = take == in.size();
    // Bytes 0 to 10 hold the chunk counter in big-endian order: counter 258 puts 2 in nonce[10]
    // and 1 in nonce[9]. The `i < 8` test avoids shifting a 64-bit value by 64 or more.
    for (int i = 0; i < 11; ++i) nonce[10 - i] = static_cast<uint8_t>(i < 8 ? counter >> (8 * i) : 0);
    // The final byte marks the last chunk. If the input is cut at a chunk boundary, a chunk sealed
    // with 0 is opened with 1 and fails.
    nonce[11] = last ? 1 : 0;
    size_t before = plain.size();
    if (!Open(stream_key, nonce, in.substr(0, take), plain)) return Fail(Malformed("failed to decrypt and authenticate payload chunk"));
    // An empty last chunk is accepted only as the first one, which is how an empty plaintext is
    // stored.
    if (last && plain.size() == before && counter > 0) return Fail(Malformed("last chunk is empty"));
    in.remove_prefix(take);
    if (last) break;
  }
  return plain;
}

}  // namespace nimbra::age
