/*
 * Extracts host names from raw client bytes: the Host header of an HTTP request, the server name
 * of a TLS ClientHello, and the same hello carried in QUIC Initial packets. SniffHTTP and SniffTLS
 * answer from one span of bytes. For QUIC, ReadQuicInitial decrypts a packet and lists its CRYPTO
 * frames, and CryptoStream joins such pieces by offset and tells when they form a whole hello,
 * which ReadClientHello can parse. The parsers work on views, so lengths taken from the input are
 * compared with what is left before they are used.
 */
#include "component/sniffer/parse.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <openssl/evp.h>

#include "common/net/addr.h"
#include "component/tlsengine/crypto.h"

namespace nimbra::sniffer {

namespace {

// ASCII only and independent of the locale; other bytes pass unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view Text(View v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

Error NeedAtLeast(size_t length) {
  return Error(ErrNoClue)
      .WithText(fmt::format("{}, need at least length: {}", ErrNoClue.text, length))
      .As(ErrNeedAtLeastData);
}

// --- HTTP ----------------------------------------------------------------------

constexpr std::string_view kMethods[] = {"get", "post", "head", "put", "delete", "options", "connect", "patch", "trace"};

// Returns the length of the method found. The table order matters for short input: "PUT" alone
// fails on "get", then is shorter than "post" and gives ErrNoClue, meaning undecided, whereas
// "SSH-2.0-x" is long enough for each entry and is refused for good.
Result<size_t> BeginWithHTTPMethod(std::string_view data) {
  for (auto m : kMethods) {
    if (data.size() < m.size()) return Fail(ErrNoClue);
    if (EqualFold(data.substr(0, m.size()), m)) return m.size();
  }
  return Fail(ErrNotHTTPMethod);
}

// The characters HTTP allows in a header name; a space before the colon thus makes the line
// invalid.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "METHOD SP target SP HTTP/d.d" with the method already checked.
bool WellFormedRequestLine(std::string_view line, size_t method_len) {
  // The method must end right here: "GETX / HTTP/1.1" matched "get" but has no space after it.
  if (line.size() <= method_len || line[method_len] != ' ') return false;
  auto rest = line.substr(method_len + 1);
  auto sp = rest.find(' ');
  // Position 0 means two spaces in a row, so an empty target.
  if (sp == 0 || sp == std::string_view::npos) return false;
  for (char c : rest.substr(0, sp))
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  auto ver = rest.substr(sp + 1);
  // The size of exactly 8 rules out anything after the version, such as a trailing space.
  return ver.size() == 8 && ver.substr(0, 5) == "HTTP/" && ver[5] >= '0' && ver[5] <= '9' && ver[6] == '.' &&
         ver[7] >= '0' && ver[7] <= '9';
}

bool IsIP(std::string_view s) { return net::ParseIP(s).has_value(); }

// Refuses addresses, plain or in brackets like "[::1]", since the caller is looking for a name.
Result<std::string> ParseHost(const std::string& value) {
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']' &&
      IsIP(std::string_view(value).substr(1, value.size() - 2)))
    return Fail(ErrHostIsIP);
  if (IsIP(value)) return Fail(ErrHostIsIP);
  return value;
}

Result<std::string> HostFromValue(std::string_view raw) {
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
  std::string value(raw);
  // Lower case first, so that later domain rules compare one form: " Web.Test:8080" ends up as
  // "web.test".
  for (auto& c : value) c = Lower(c);
  // A bracketed IPv6 address has colons but no port. For an empty value the first test is already
  // true, so front() is not called on it.
  bool no_port = value.find(':') == std::string::npos || (value.front() == '[' && value.back() == ']');
  if (no_port) return ParseHost(value);
  auto hp = net::SplitHostPort(value);
  if (!hp) return Fail(hp.error());
  if (IsIP(hp->first)) return Fail(ErrHostIsIP);
  return hp->first;
}

// --- TLS -------------------------------------------------------------------------

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// --- QUIC --------------------------------------------------------------------------

constexpr uint32_t kVersion1 = 1;
constexpr uint32_t kVersionDraft29 = 0xff00001d;
constexpr uint8_t kSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                               0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kSaltDraft29[] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                    0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};

// A bounded reader over one span.
struct Reader {
  View b;
  size_t pos = 0;
  size_t Left() const { return b.size() - pos; }
  bool Byte(uint8_t& v) {
    if (Left() < 1) return false;
    v = b[pos++];
    return true;
  }
  bool Skip(uint64_t n) {
    // Compared in 64 bits before the cast, so a huge length from the packet cannot wrap pos.
    if (n > Left()) return false;
    pos += static_cast<size_t>(n);
    return true;
  }
  // RFC 9000 section 16.
  bool Varint(uint64_t& v) {
    if (Left() < 1) return false;
    // The top two bits of the first byte give the size: 1, 2, 4 or 8 bytes. For 0x41 0x02 that is
    // 2; the low six bits are 1, and 1 << 8 | 2 makes 258.
    size_t len = size_t{1} << (b[pos] >> 6);
    if (Left() < len) return false;
    v = b[pos] & 0x3f;
    for (size_t i = 1; i < len; i++) v = v << 8 | b[pos + i];
    pos += len;
    return true;
  }
};

bool AesBlock(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return false;
  int n = 0;
  // Padding is off so that 16 bytes in give exactly 16 bytes out.
  bool ok = EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 && EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
            EVP_EncryptUpdate(c, out, &n, in, 16) == 1 && n == 16;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

}  // namespace

// Collects the CRYPTO frames and steps over the other kinds allowed here. The frames are views
// into `plain`, not copies, so they are valid only as long as its memory. Frames found before an
// error remain in the list.
Result<> ReadQuicFrames(View plain, std::vector<CryptoFrame>& frames) {
  Reader r{plain};
  auto eof = [] { return Fail(ErrUnexpectedEOF); };
  while (r.Left() > 0) {
    uint8_t type = 0;
    // Skips padding, which is a run of zero bytes. If the data ends inside it, `type` is still 0
    // and the loop below stops.
    while (r.Byte(type) && type == 0) {
    }
    if (type == 0) break;  // padding up to the end
    switch (type) {
      case 0x01:
        break;
      case 0x02:
      case 0x03: {
        uint64_t largest, delay, count, first;
        if (!r.Varint(largest) || !r.Varint(delay) || !r.Varint(count) || !r.Varint(first)) return eof();
        // `count` comes from the packet and may be huge, but each turn uses up at least two bytes
        // or returns, so the data limits the loop.
        for (uint64_t i = 0; i < count; i++) {
          uint64_t gap, len;
          if (!r.Varint(gap) || !r.Varint(len)) return eof();
        }
        // This variant carries three more counters after the ranges; left unread, they would be
        // taken for frame types.
        if (type == 0x03) {
          uint64_t e0, e1, ce;
          if (!r.Varint(e0) || !r.Varint(e1) || !r.Varint(ce)) return eof();
        }
        break;
      }
      case 0x06: {
        uint64_t offset, len;
        if (!r.Varint(offset) || !r.Varint(len)) return eof();
        // Must come before subspan, which does not check its bounds.
        if (len > r.Left()) return eof();
        frames.push_back({offset, r.b.subspan(r.pos, static_cast<size_t>(len))});
        r.pos += static_cast<size_t>(len);
        break;
      }
      case 0x1c: {
        uint64_t code, ftype, rlen;
        if (!r.Varint(code) || !r.Varint(ftype) || !r.Varint(rlen) || !r.Skip(rlen)) return eof();
        break;
      }
      default:
        return Fail(ErrNotQUICInitial);
    }
  }
  return Ok();
}

// Works on whole lines only and takes the first Host header. ErrNoClue stands for "no name in
// these bytes", while a malformed line gives ErrNotHTTPRequest. Unlike TLS there is no length to
// ask for, as the size of a request head is not announced.
Result<std::string> SniffHTTP(View bytes) {
  std::string_view data = Text(bytes);
  NIMBRA_TRY(size_t method_len, BeginWithHTTPMethod(data));
  // Lines end in LF with an optional CR before it; a line the bytes do not
  // finish yet gives no answer.
  size_t pos = 0;
  auto next_line = [&](std::string_view& line) {
    // Without a line end pos stays put and the caller stops, so half a host name is never
    // returned.
    auto lf = data.find('\n', pos);
    if (lf == std::string_view::npos) return false;
    line = data.substr(pos, lf - pos);
    pos = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  };
  std::string_view line;
  if (!next_line(line)) return Fail(ErrNoClue);
  if (!WellFormedRequestLine(line, method_len)) return Fail(ErrNotHTTPRequest);
  // The first Host line decides as soon as it is whole: a long cookie after
  // it need not fit in the peek.
  while (next_line(line)) {
    if (line.empty()) return Fail(ErrNoClue);  // the head ended without a Host
    // The CR before the LF is already removed, so one found here sits inside the line.
    if (line.find('\r') != std::string_view::npos) return Fail(ErrNotHTTPRequest);
    auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return Fail(ErrNotHTTPRequest);
    auto name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return Fail(ErrNotHTTPRequest);
    if (EqualFold(name, "host")) return HostFromValue(line.substr(colon + 1));
  }
  return Fail(ErrNoClue);
}

// Parses the first record alone and ignores bytes behind it. `need` is set in just one case, a
// valid header with a body that is not all there: a length field of 0x0200 is 512, so 517 with the
// 5 header bytes.
Result<std::string> SniffTLS(View data, size_t* need) {
  if (data.size() < 5) return Fail(ErrNoClue);
  if (data[0] != 22 || data[1] != 3) return Fail(ErrNotTLSHeader);
  size_t len = U16(&data[3]);
  if (data.size() < len + 5) {
    if (need) *need = len + 5;
    return Fail(NeedAtLeast(len + 5));
  }
  return ReadClientHello(data.subspan(5, len));
}

// Walks the hello field by field up to the server_name extension. `msg` starts at the handshake
// header, without the record header: 4 bytes of that header, 2 of version and 32 of random put the
// session id length at offset 38.
Result<std::string> ReadClientHello(View msg) {
  if (msg.size() < 42) return Fail(ErrNoClue);
  size_t sid = msg[38];
  if (sid > 32 || msg.size() < 39 + sid) return Fail(ErrNoClue);
  View rest = msg.subspan(39 + sid);
  if (rest.size() < 2) return Fail(ErrNoClue);
  size_t suites = U16(rest.data());
  // A cipher suite takes two bytes, so an odd length cannot be right.
  if (suites % 2 == 1 || suites > rest.size() - 2) return Fail(ErrNotClientHello);
  rest = rest.subspan(2 + suites);
  if (rest.empty()) return Fail(ErrNoClue);
  size_t comp = rest[0];
  if (comp > rest.size() - 1) return Fail(ErrNoClue);
  rest = rest.subspan(1 + comp);
  if (rest.size() < 2) return Fail(ErrNotClientHello);
  size_t ext_len = U16(rest.data());
  rest = rest.subspan(2);
  // The extensions must fill the rest exactly; a hello that is cut off or has bytes behind it
  // fails here.
  if (ext_len != rest.size()) return Fail(ErrNotClientHello);
  while (!rest.empty()) {
    if (rest.size() < 4) return Fail(ErrNotClientHello);
    uint16_t type = U16(rest.data());
    size_t len = U16(rest.data() + 2);
    rest = rest.subspan(4);
    if (len > rest.size()) return Fail(ErrNotClientHello);
    View ext = rest.first(len);
    rest = rest.subspan(len);
    // Type 0 is server_name; other extensions were already cut off `rest`, so the loop just moves
    // on.
    if (type != 0) continue;
    // The extension repeats its length in its first two bytes. For a name of 6 bytes the list has
    // 1 + 2 + 6 = 9 and the extension 11.
    if (ext.size() < 2 || U16(ext.data()) != ext.size() - 2) return Fail(ErrNotClientHello);
    View list = ext.subspan(2);
    while (!list.empty()) {
      if (list.size() < 3) return Fail(ErrNotClientHello);
      uint8_t name_type = list[0];
      size_t name_len = U16(list.data() + 1);
      list = list.subspan(3);
      if (name_len > list.size()) return Fail(ErrNotClientHello);
      auto name = Text(list.first(name_len));
      list = list.subspan(name_len);
      // Entry type 0 is a host name, and the first of these decides.
      if (name_type != 0) continue;
      if (!name.empty() && name.back() == '.') return Fail(ErrNotClientHello);
      return std::string(name);
    }
  }
  // A well-formed hello without a server name also ends up here, so callers see a failure rather
  // than an empty name.
  return Fail(ErrNotTLSHeader);
}

bool IsDomainName(std::string_view s) {
  if (s.empty() || s == ".") return false;
  if (s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  bool non_digit = false;
  size_t label = 0;
  char last = '.';
  for (char c : s) {
    if (c == '.') {
      if (label == 0 || last == '-') return false;
      label = 0;
    } else {
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
      bool ok = letter || (c >= '0' && c <= '9') || c == '-';
      // The hyphen test needs the label length from before this character, so the increment comes
      // last.
      if (!ok || (c == '-' && label == 0) || ++label > 63) return false;
      if (!(c >= '0' && c <= '9')) non_digit = true;
    }
    last = c;
  }
  // No dot closes the last label, so its checks are made here.
  return label > 0 && last != '-' && non_digit;
}

// Decrypts one client Initial packet and appends its CRYPTO frames. `work` holds 16 bytes of mask,
// then a copy of the packet with the header unmasked and the body decrypted. The frames point into
// that copy, so use them up before `work` is filled again. Other long-header packets return kOther
// without being decrypted.
Result<QuicPacket> ReadQuicInitial(View p, std::span<uint8_t> work, std::vector<CryptoFrame>& frames) {
  Reader r{p};
  uint8_t first = 0;
  if (!r.Byte(first)) return Fail(ErrNotQUIC);
  if ((first & 0x80) == 0 || (first & 0x40) == 0) return Fail(ErrNotQUICInitial);
  if (r.Left() < 4) return Fail(ErrNotQUIC);
  uint32_t version = static_cast<uint32_t>(p[1]) << 24 | p[2] << 16 | p[3] << 8 | p[4];
  r.pos += 4;
  if (version != kVersion1 && version != kVersionDraft29) return Fail(ErrNotQUIC);
  uint8_t dcid_len = 0;
  if (!r.Byte(dcid_len) || dcid_len == 0 || r.Left() < dcid_len) return Fail(ErrNotQUIC);
  View dcid = p.subspan(r.pos, dcid_len);
  r.pos += dcid_len;
  // These bits are the packet type, 0 for Initial. The other types are laid out differently after
  // the ids, so parsing must stop here.
  if ((first & 0x30) != 0) return QuicPacket::kOther;
  uint8_t scid_len = 0;
  uint64_t token_len = 0, length = 0;
  if (!r.Byte(scid_len) || !r.Skip(scid_len)) return Fail(ErrNotQUIC);
  if (!r.Varint(token_len) || token_len > p.size() || !r.Skip(token_len)) return Fail(ErrNotQUIC);
  if (!r.Varint(length)) return Fail(ErrNotQUIC);
  const size_t h = r.pos;
  const size_t n = p.size();

  using namespace tlsengine;
  // The keys follow from the version's salt and the destination id in the packet itself, so no
  // secret from either end is needed. The "client in" branch fits packets sent by the client.
  View salt = version == kVersion1 ? View(kSaltV1) : View(kSaltDraft29);
  Bytes initial = HkdfExtract(Hash::kSha256, salt, dcid);
  Bytes client = ExpandLabel(Hash::kSha256, initial, "client in", {}, 32);
  Bytes hp = ExpandLabel(Hash::kSha256, client, "quic hp", {}, 16);
  Bytes key = ExpandLabel(Hash::kSha256, client, "quic key", {}, 16);
  Bytes iv = ExpandLabel(Hash::kSha256, client, "quic iv", {}, 12);
  if (hp.size() != 16 || key.size() != 16 || iv.size() != 12) Fatal("quic: initial key derivation failed");

  // The mask is made from 16 bytes starting 4 after the length field, which needs h + 20 bytes.
  if (n < h + 20) return Fail(ErrNotQUIC);
  // `length` can be as large as 2^62 - 1; comparing it with n first keeps the sums that follow
  // small.
  if (length > n || 16 + h + length > work.size() || n < h + length) return Fail(ErrNotQUIC);
  uint8_t* mask = work.data();
  if (!AesBlock(hp.data(), p.data() + h + 4, mask)) Fatal("quic: header protection failed");
  uint8_t* header = work.data() + 16;
  std::memcpy(header, p.data(), h + 4);
  header[0] = static_cast<uint8_t>(first ^ (mask[0] & 0x0f));
  // The low two bits hold the packet number's size minus one, and they are readable only after the
  // unmasking above. The sample position therefore assumes the longest size, 4.
  const size_t pn_len = (header[0] & 3) + 1;
  for (size_t i = 0; i < pn_len; i++) header[h + i] = static_cast<uint8_t>(p[h + i] ^ mask[1 + i]);
  if (length < pn_len) return Fail(ErrNotQUIC);
  const size_t sealed = static_cast<size_t>(length) - pn_len;
  if (sealed < Aead::kTagLen) return Fail(ErrNotQUIC);
  uint8_t nonce[12];
  std::memcpy(nonce, iv.data(), 12);
  // The packet number is aligned to the right end of the nonce: with 2 bytes it changes nonce[10]
  // and nonce[11].
  for (size_t i = 0; i < pn_len; i++) nonce[12 - pn_len + i] ^= header[h + i];
  uint8_t* body = header + h + pn_len;
  std::memcpy(body, p.data() + h + pn_len, sealed);
  auto aead = Aead::New(Cipher::kAes128Gcm, key);
  if (!aead) return Fail(aead.error());
  const size_t plain_len = sealed - Aead::kTagLen;
  // The tag also covers the header in its unmasked form, so the header must be restored before
  // this call. The plain text replaces the sealed bytes in `body`.
  if (!aead->Open(nonce, View(header, h + pn_len), body, plain_len, body + plain_len))
    return Fail(Error::New("cipher: message authentication failed"));
  NIMBRA_TRY_VOID(ReadQuicFrames(View(body, plain_len), frames));
  return QuicPacket::kInitial;
}

// Stores a piece at its own offset, so pieces may come in any order or more than once. ranges_
// stays sorted with touching parts merged: 100 to 200 followed by 0 to 100 leaves the single range
// 0 to 200.
Result<> CryptoStream::Add(uint64_t offset, View data) {
  uint64_t end = offset + data.size();
  // `offset` is checked on its own as well, because a huge one could wrap the sum to a small
  // `end`.
  if (offset > kMax || end > kMax) return Fail(ErrShortBuffer);
  if (buf_.Cap() == 0) buf_ = pool::Buffer(kMax);
  if (end > len_) len_ = static_cast<size_t>(end);
  if (!data.empty()) std::memcpy(buf_.Data() + offset, data.data(), data.size());
  ranges_.push_back({offset, end});
  std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> joined;
  for (const auto& rg : ranges_) {
    if (!joined.empty() && rg.start <= joined.back().end)
      joined.back().end = std::max(joined.back().end, rg.end);
    else
      joined.push_back(rg);
  }
  ranges_ = std::move(joined);
  return Ok();
}

// True when the bytes run from 0 to the end without a gap and their number fits the length in the
// handshake header. For a length of 300 that is 304 bytes. The test for more than 4 bytes comes
// first, so b[2] and b[3] exist.
bool CryptoStream::Complete() const {
  if (ranges_.size() != 1 || ranges_[0].start != 0 || ranges_[0].end != len_ || len_ <= 4) return false;
  auto b = Bytes();
  return static_cast<size_t>(U16(&b[2])) + 4 == len_;
}

void CryptoStream::Clear() {
  // Leaves a buffer without capacity, so the next Add allocates again and the stream can be
  // reused.
  buf_ = pool::Buffer();
  len_ = 0;
  ranges_.clear();
  ranges_.shrink_to_fit();
}

}  // namespace nimbra::sniffer
