/*
 * Holds the parts of the protocol around the tables: settings checks, table selection, address and
 * message encoding, key derivation and replay detection. Settings pass through Validate, and the
 * table builders turn a key and its patterns into an ordered list of candidates. On the wire,
 * hello structs are encoded to fixed offsets and carried as KIP messages, each with a type and a
 * length. A client hello may name a table by hint, which ResolveClientHelloTable checks against
 * the table already found by probing. ReplayGuard is the one piece with lasting shared state,
 * locked first as a whole and then per user.
 */
#include "transport/sudoku/sudoku.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>

namespace nimbra::sudoku {

namespace {

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> d{};
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}
std::span<const uint8_t> AsU8(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Decodes strict hex, two digits per byte. An odd length or a stray character gives nullopt, and
// so does a "0x" prefix, since from_chars stops at the x and the end pointer check fails.
std::optional<Bytes> Unhex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    auto r = std::from_chars(s.data() + 2 * i, s.data() + 2 * i + 2, out[i], 16);
    if (r.ec != std::errc() || r.ptr != s.data() + 2 * i + 2) return std::nullopt;
  }
  return out;
}

Bytes Hmac(std::span<const uint8_t> key, std::span<const uint8_t> msg) {
  Bytes out(32);
  unsigned int n = 32;
  HMAC(EVP_sha256(), key.data(), int(key.size()), msg.data(), msg.size(), out.data(), &n);
  return out;
}
// One-block HKDF-Expand: every key here is 32 bytes.
Bytes Expand(std::span<const uint8_t> prk, std::string_view info) {
  Bytes m(info.begin(), info.end());
  // The block counter of HKDF-Expand, which starts at 1. Output beyond 32 bytes would need more
  // blocks, each chained to the one before.
  m.push_back(1);
  return Hmac(prk, m);
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string LowerTrim(std::string_view s) {
  auto t = TrimSpace(s);
  for (auto& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// An unset mode counts as legacy.
bool IsLegacyHTTPMaskMode(std::string_view mode) {
  auto m = LowerTrim(mode);
  return m.empty() || m == "legacy";
}

// Reports the first problem found and changes nothing. The mask mode, multiplex and path root are
// judged after trimming, but the stored text stays as given, so code that uses them has to
// normalize them again.
Result<> ProtocolConfig::Validate() const {
  if (!Table && Tables.empty()) return Fail(Error::New("table cannot be nil (or provide tables)"));
  for (size_t i = 0; i < Tables.size(); ++i)
    if (!Tables[i]) return Fail(Error::New(fmt::format("tables[{}] cannot be nil", i)));
  // A key of blanks seeds every table and key from the empty text.
  if (TrimSpace(Key).empty()) return Fail(Error::New("key cannot be empty"));
  // Compared exactly, without the trimming or case folding applied to the mask settings below.
  if (AEADMethod != "none" && AEADMethod != "aes-128-gcm" && AEADMethod != "chacha20-poly1305")
    return Fail(Error::New(fmt::format(
        "invalid aead-method: {}, must be one of: aes-128-gcm, chacha20-poly1305, none", AEADMethod)));
  if (PaddingMin < 0 || PaddingMin > 100)
    return Fail(Error::New(fmt::format("padding-min must be between 0 and 100, got {}", PaddingMin)));
  if (PaddingMax < 0 || PaddingMax > 100)
    return Fail(Error::New(fmt::format("padding-max must be between 0 and 100, got {}", PaddingMax)));
  // Runs after both range checks, so equal bounds are fine and only a reversed pair fails here.
  if (PaddingMax < PaddingMin)
    return Fail(Error::New(fmt::format("padding-max ({}) must be >= padding-min ({})", PaddingMax, PaddingMin)));
  if (HandshakeTimeoutSeconds < 0)
    return Fail(Error::New(fmt::format("handshake-timeout must be >= 0, got {}", HandshakeTimeoutSeconds)));
  const auto mode = LowerTrim(HTTPMaskMode);
  if (mode != "" && mode != "legacy" && mode != "stream" && mode != "poll" && mode != "auto" && mode != "ws")
    return Fail(Error::New(
        fmt::format("invalid http-mask-mode: {}, must be one of: legacy, stream, poll, auto, ws", HTTPMaskMode)));
  std::string root = TrimSpace(HTTPMaskPathRoot);
  if (!root.empty()) {
    const auto b = root.find_first_not_of('/');
    // Outer slashes are dropped before the check: "/abc/" passes as "abc", while "a/b" fails. A
    // root of slashes alone ends up empty and is refused, though a blank setting is allowed.
    root = b == std::string::npos ? std::string() : root.substr(b, root.find_last_not_of('/') - b + 1);
    if (root.empty() || root.find('/') != std::string::npos)
      return Fail(Error::New("invalid http-mask-path-root: must be a single path segment"));
    for (char c : root)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
        return Fail(Error::New(fmt::format("invalid http-mask-path-root: contains invalid character '{}'", c)));
  }
  const auto mux = LowerTrim(HTTPMaskMultiplex);
  if (mux != "" && mux != "off" && mux != "auto" && mux != "on")
    return Fail(Error::New(
        fmt::format("invalid http-mask-multiplex: {}, must be one of: off, auto, on", HTTPMaskMultiplex)));
  return Ok();
}

Result<> ProtocolConfig::ValidateClient() const {
  NIMBRA_TRY_VOID(Validate());
  if (ServerAddress.empty()) return Fail(Error::New("server address cannot be empty"));
  if (TargetAddress.empty()) return Fail(Error::New("target address cannot be empty"));
  return Ok();
}

// The list takes precedence over the single table, and its order is kept. With neither set the
// result is empty, a state Validate rejects.
std::vector<TablePtr> ProtocolConfig::TableCandidates() const {
  if (!Tables.empty()) return Tables;
  if (Table) return {Table};
  return {};
}

// Accepts the spellings the mode parser does, such as "ascii", and returns the canonical name. The
// parser's own error is replaced by one that lists the choices.
Result<std::string> NormalizeTableType(std::string_view t) {
  auto r = obfs::NormalizeASCIIMode(t);
  if (!r)
    return Fail(Error::New(
        "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii"));
  return *r;
}

// When only one bound is given, it pulls the other's default along: with defaults 10 and 30, a
// lone max of 3 gives {3, 3} and a lone min of 50 gives {50, 50}. Two explicit bounds in the wrong
// order are returned as they are, for Validate to refuse.
std::pair<int, int> ResolvePadding(std::optional<int> min, std::optional<int> max, int dmin, int dmax) {
  int lo = min.value_or(dmin), hi = max.value_or(dmax);
  if (!min && max && hi < lo) lo = hi;
  if (min && !max && hi < lo) hi = lo;
  return {lo, hi};
}

namespace {
// A non-empty list wins over the single pattern. The result has at least one entry, a blank one if
// need be, so that a table is still built and callers may use front().
std::vector<std::string> NormalizeCustomPatterns(std::string_view one, const std::vector<std::string>& list) {
  std::vector<std::string> out;
  if (list.empty() && !TrimSpace(one).empty())
    out.emplace_back(one);
  else
    out = list;
  if (out.empty()) out.emplace_back();
  return out;
}
}  // namespace

// Builds one table per pattern, in the given order. One bad pattern fails the whole call, so the
// result is never partial.
Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view key, std::string_view table_type,
                                                          std::string_view pattern,
                                                          const std::vector<std::string>& patterns) {
  NIMBRA_TRY_VOID(obfs::ParseASCIIMode(table_type));
  std::vector<TablePtr> out;
  for (const auto& p : NormalizeCustomPatterns(pattern, patterns)) {
    NIMBRA_TRY(auto t, obfs::NewTableWithCustom(key, table_type, TrimSpace(p)));
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(std::string_view key, std::string_view table_type,
                                                                std::string_view pattern,
                                                                const std::vector<std::string>& patterns) {
  NIMBRA_TRY(auto mode, obfs::ParseASCIIMode(table_type));
  auto list = NormalizeCustomPatterns(pattern, patterns);
  // The server also holds the plain entropy table, first.
  if (mode.up == obfs::Kind::kEntropy && !TrimSpace(list.front()).empty()) list.insert(list.begin(), std::string());
  // The single pattern is left empty because list already includes it.
  return NewTablesWithCustomPatterns(key, table_type, {}, list);
}

// Writes a type byte (1 for IPv4, 3 for a domain, 4 for IPv6), the address and a big-endian port.
// "example.com:443" becomes 3, the length 11, the eleven letters, then 0x01 0xBB.
Result<Bytes> EncodeAddress(std::string_view hostport) {
  // Splits at the last colon, so a bracketed IPv6 host keeps its own. Without brackets, further
  // colons leave it unclear where the port begins, and the address is refused.
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos)
    return Fail(Error::New(fmt::format("address {}: missing port in address", hostport)));
  std::string_view host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return Fail(Error::New(fmt::format("address {}: missing ']' in address", hostport)));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(Error::New(fmt::format("address {}: too many colons in address", hostport)));
  }
  unsigned p = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  // The end pointer check refuses trailing text such as "80x", which from_chars alone would accept
  // as 80.
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || p > 65535)
    return Fail(Error::New(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", port)));
  // Drops an IPv6 zone such as "%eth0", for which the encoding has no field. Without a '%' the
  // whole host is kept.
  host = host.substr(0, host.find('%'));
  Bytes out;
  std::string h(host);
  uint8_t a4[4], a6[16];
  if (inet_pton(AF_INET, h.c_str(), a4) == 1) {
    out = {1, a4[0], a4[1], a4[2], a4[3]};
  } else if (inet_pton(AF_INET6, h.c_str(), a6) == 1) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a6, kMapped, 12) == 0) {
      out = {1, a6[12], a6[13], a6[14], a6[15]};
    } else {
      out.push_back(4);
      out.insert(out.end(), a6, a6 + 16);
    }
  } else {
    // The length has to fit in one byte. An empty host also comes this way and is sent as a domain
    // of length 0.
    if (h.size() > 255) return Fail(Error::New("domain too long"));
    out.push_back(3);
    out.push_back(uint8_t(h.size()));
    out.insert(out.end(), h.begin(), h.end());
  }
  out.push_back(uint8_t(p >> 8));
  out.push_back(uint8_t(p));
  return out;
}

// Reads one address from the front of b and ignores what follows; used, if not null, receives the
// number of bytes taken, port included. Empty input gives ErrEOF and a cut-off address
// ErrUnexpectedEOF, so a caller can tell nothing from too little.
Result<std::string> DecodeAddress(std::span<const uint8_t> b, size_t* used) {
  if (b.empty()) return Fail(ErrEOF);
  std::string host;
  size_t off = 1;
  char text[INET6_ADDRSTRLEN];
  switch (b[0]) {
    case 1:
      if (b.size() < 5) return Fail(ErrUnexpectedEOF);
      inet_ntop(AF_INET, b.data() + 1, text, sizeof text);
      host = text;
      off = 5;
      break;
    case 3:
      // The first test guards the read of b[1] in the second.
      if (b.size() < 2 || b.size() < size_t(2 + b[1])) return Fail(ErrUnexpectedEOF);
      host.assign(reinterpret_cast<const char*>(b.data() + 2), b[1]);
      off = 2 + b[1];
      break;
    case 4: {
      if (b.size() < 17) return Fail(ErrUnexpectedEOF);
      static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(b.data() + 1, kMapped, 12) == 0)
        inet_ntop(AF_INET, b.data() + 13, text, sizeof text);
      else
        inet_ntop(AF_INET6, b.data() + 1, text, sizeof text);
      host = text;
      off = 17;
      break;
    }
    default:
      return Fail(Error::New(fmt::format("unknown address type: {}", b[0])));
  }
  if (b.size() < off + 2) return Fail(ErrUnexpectedEOF);
  const unsigned port = unsigned(b[off]) << 8 | b[off + 1];
  if (used) *used = off + 2;
  // A colon in the host means the text needs brackets, or the port could not be split off again.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Sends "kip", the type, a two-byte big-endian length and then the payload. The payload is only a
// view, so its memory must stay valid until the task has finished.
Task<Result<>> WriteKIPMessage(net::Conn& w, uint8_t type, std::span<const uint8_t> payload) {
  if (payload.size() > 65535)
    co_return Fail(Error(ErrKIPProtocol).Wrap(fmt::format("payload too large: {}", payload.size())));
  // Header and payload go out as two writes (two records), as peers expect.
  const uint8_t h[6] = {'k', 'i', 'p', type, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  auto r = co_await w.Write(net::ConstBytes(reinterpret_cast<const std::byte*>(h), 6));
  if (!r) co_return Fail(r.error());
  // A message without payload is the header alone, with no empty second write.
  if (!payload.empty()) {
    r = co_await w.Write(net::ConstBytes(reinterpret_cast<const std::byte*>(payload.data()), payload.size()));
    if (!r) co_return Fail(r.error());
  }
  co_return Ok();
}

Task<Result<KIPMessage>> ReadKIPMessage(net::Conn& r) {
  uint8_t h[6];
  auto rd = co_await net::ReadFull(r, net::MutableBytes(reinterpret_cast<std::byte*>(h), 6));
  if (!rd) co_return Fail(rd.error());
  if (h[0] != 'k' || h[1] != 'i' || h[2] != 'p') co_return Fail(Error::New("kip protocol error: bad magic").As(ErrKIPProtocol));
  KIPMessage m;
  m.Type = h[3];
  // Two bytes hold the length, so a peer can make this allocate at most 65535 bytes.
  const size_t n = size_t(h[4]) << 8 | h[5];
  m.Payload.resize(n);
  if (n) {
    rd = co_await net::ReadFull(r, net::MutableBytes(reinterpret_cast<std::byte*>(m.Payload.data()), n));
    if (!rd) {
      // The header has already promised a payload, so an end of stream here is a truncated
      // message. Errors from reading the header are passed on unchanged.
      if (rd.error().Is(ErrEOF)) co_return Fail(ErrUnexpectedEOF);
      co_return Fail(rd.error());
    }
  }
  co_return m;
}

namespace {
void Put32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
}  // namespace

// Lays out timestamp (8 bytes), user hash (8), nonce (16), public key (32) and features (4), 68
// bytes in all, then the optional table hint. Decode reads by these fixed offsets, so the two must
// change together.
Bytes ClientHello::Encode() const {
  Bytes b;
  for (int i = 7; i >= 0; --i) b.push_back(uint8_t(uint64_t(Timestamp) >> (8 * i)));
  b.insert(b.end(), UserHash.begin(), UserHash.end());
  b.insert(b.end(), Nonce.begin(), Nonce.end());
  b.insert(b.end(), ClientPub.begin(), ClientPub.end());
  Put32(b, Features);
  if (HasTableHint) Put32(b, TableHint);
  return b;
}

Result<ClientHello> ClientHello::Decode(std::span<const uint8_t> p) {
  if (p.size() < 68) return Fail(Error::New("kip protocol error: client hello too short").As(ErrKIPProtocol));
  ClientHello h;
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | p[i];
  h.Timestamp = int64_t(t);
  std::memcpy(h.UserHash.data(), p.data() + 8, 8);
  std::memcpy(h.Nonce.data(), p.data() + 16, 16);
  std::memcpy(h.ClientPub.data(), p.data() + 32, 32);
  h.Features = Get32(p.data() + 64);
  // The length alone tells whether a hint is present: 68 to 71 bytes mean none, and anything past
  // 72 is ignored.
  if (p.size() >= 72) {
    h.TableHint = Get32(p.data() + 68);
    h.HasTableHint = true;
  }
  return h;
}

Bytes ServerHello::Encode() const {
  Bytes b(Nonce.begin(), Nonce.end());
  b.insert(b.end(), ServerPub.begin(), ServerPub.end());
  Put32(b, SelectedFeats);
  return b;
}

Result<ServerHello> ServerHello::Decode(std::span<const uint8_t> p) {
  // Unlike the client hello, this has no optional tail: 16 + 32 + 4 bytes, and any other length is
  // refused.
  if (p.size() != 52)
    return Fail(Error::New(fmt::format("kip protocol error: server hello bad len: {}", p.size())).As(ErrKIPProtocol));
  ServerHello h;
  std::memcpy(h.Nonce.data(), p.data(), 16);
  std::memcpy(h.ServerPub.data(), p.data() + 16, 32);
  h.SelectedFeats = Get32(p.data() + 48);
  return h;
}

std::array<uint8_t, 8> UserHashFromKey(std::string_view key) {
  std::array<uint8_t, 8> out{};
  const auto t = TrimSpace(key);
  if (t.empty()) return out;
  auto raw = Unhex(t);
  // A key in hex is hashed as its raw bytes, so upper and lower case digits give the same user
  // hash. Any other key is hashed as trimmed text.
  const auto d = (raw && !raw->empty()) ? Sha256(*raw) : Sha256(AsU8(t));
  std::memcpy(out.data(), d.data(), 8);
  return out;
}

// Maps a private key and its public key to the same text, the encoded public point, so peers
// holding different halves derive equal keys. A key that is not hex, or from which no point can be
// obtained, is used as trimmed text.
std::string ClientAEADSeed(std::string_view key) {
  const auto t = TrimSpace(key);
  if (t.empty()) return {};
  auto raw = Unhex(t);
  if (!raw) return t;
  std::array<uint8_t, 32> p{};
  // The point test comes before recovery, so 32 bytes that pass it are taken as a public key and
  // not tried as a private one.
  if (raw->size() == 32 && crypto::CanonicalPoint(raw->data(), p)) return crypto::EncodePoint(p);
  if (raw->size() == 32 || raw->size() == 64) {
    auto pub = crypto::RecoverPublicKey(t);
    if (pub) return crypto::EncodePoint(*pub);
  }
  return t;
}

std::string ServerAEADSeed(std::string_view key) {
  const auto t = TrimSpace(key);
  if (t.empty()) return {};
  auto raw = Unhex(t);
  if (!raw) return t;
  std::array<uint8_t, 32> p{};
  if (raw->size() == 32 && crypto::CanonicalPoint(raw->data(), p)) return crypto::EncodePoint(p);
  // Ends in the client's rules, so both functions return the same seed for the same key.
  return ClientAEADSeed(t);
}

// Derives both directions from the seed alone, client to server first. The label is all that
// separates the two keys, and both peers must use identical labels.
DirectionalKeys DerivePSKDirectionalBases(std::string_view seed) {
  const auto k = Sha256(AsU8(seed));
  return {Expand(k, "sudoku-psk-c2s"), Expand(k, "sudoku-psk-s2c")};
}

// Follows HKDF: the hashed seed is the salt, and the shared secret followed by the nonce is the
// input. The result thus depends on both the configured key and this handshake; swapping the order
// of secret and nonce would give different keys.
DirectionalKeys DeriveSessionDirectionalBases(std::string_view seed, std::span<const uint8_t> shared,
                                              std::span<const uint8_t> nonce) {
  const auto salt = Sha256(AsU8(seed));
  Bytes ikm(shared.begin(), shared.end());
  ikm.insert(ikm.end(), nonce.begin(), nonce.end());
  const auto prk = Hmac(salt, ikm);
  return {Expand(prk, "sudoku-session-c2s"), Expand(prk, "sudoku-session-s2c")};
}

// Settles which table a connection uses after the hello. Without a hint, or with the probed
// table's own, the probed one stands. Otherwise the first candidate with that hint decides, and an
// unknown hint is an error, not a fallback.
Result<TablePtr> ResolveClientHelloTable(const TablePtr& probed, const std::vector<TablePtr>& candidates,
                                         const ClientHello& hello) {
  if (!probed) return Fail(Error::New("nil selected table"));
  if (!hello.HasTableHint || hello.TableHint == probed->hint) return probed;
  if (candidates.empty()) return Fail(Error::New("no table candidates"));
  for (const auto& c : candidates) {
    if (!c || c->hint != hello.TableHint) continue;
    // ASCII takes no pattern, so ASCII uplinks built from one key read the same bytes and such
    // tables can differ only in the downlink. That makes a switch possible after the hello has
    // been decoded.
    if (c == probed || (c->IsASCII && probed->IsASCII)) return c;
    return Fail(Error::New(fmt::format("table hint {} mismatches probed uplink table", hello.TableHint)));
  }
  return Fail(Error::New(fmt::format("unknown table hint: {}", hello.TableHint)));
}

// One user's nonces with their expiry times, under a lock of their own, so that pruning one user
// does not hold up the others.
struct ReplayGuard::Set {
  std::mutex mu;
  std::unordered_map<std::string, Clock::time_point> m;
  Clock::time_point last_prune{};
};

ReplayGuard& ReplayGuard::Process() {
  static ReplayGuard g;
  return g;
}

// Returns true and records the nonce if it is new for this user, false if it is still within its
// window. Lookup and insert happen under one lock, so of two simultaneous copies only one gets
// through.
bool ReplayGuard::Allow(std::string_view user_hash, Clock::time_point now, const std::array<uint8_t, 16>& nonce) {
  std::shared_ptr<Set> s;
  {
    // The outer lock covers only finding or creating the user's set. The shared pointer keeps the
    // set alive once that lock is released.
    std::lock_guard lk(mu_);
    auto key = user_hash.empty() ? std::string("_") : std::string(user_hash);
    auto& slot = users_[key];
    if (!slot) slot = std::make_shared<Set>();
    s = slot;
  }
  std::lock_guard lk(s->mu);
  // Sweeps at most about twice per window unless the set is over its cap, since a sweep visits
  // each entry. The size is tested before the insert, so a set can briefly hold kMaxEntries + 1.
  if (now - s->last_prune > kWindow / 2 || s->m.size() > kMaxEntries) {
    std::erase_if(s->m, [&](const auto& e) { return e.second <= now; });
    s->last_prune = now;
    // Past the cap, the soonest to expire go first: an arbitrary victim could
    // be a fresh nonce, which a replay would then get through.
    if (s->m.size() > kMaxEntries) {
      std::vector<Clock::time_point> ends;
      ends.reserve(s->m.size());
      for (const auto& e : s->m) ends.push_back(e.second);
      size_t drop = s->m.size() - kMaxEntries;
      // Puts the drop-th smallest expiry at index drop - 1 without a full sort; drop is at least 1
      // here, so the index is valid.
      std::nth_element(ends.begin(), ends.begin() + (drop - 1), ends.end());
      const auto cut = ends[drop - 1];
      // Two passes are needed because the map has no useful order and expiries can tie. For
      // expiries 1, 2, 2, 5 and drop 2, cut is 2: this pass removes the 1, and the next removes
      // just one of the 2s. A single pass with <= could take both 2s and leave the 1.
      for (auto it = s->m.begin(); it != s->m.end() && drop > 0;) {
        if (it->second < cut) {
          it = s->m.erase(it);
          --drop;
        } else {
          ++it;
        }
      }
      for (auto it = s->m.begin(); it != s->m.end() && drop > 0;) {
        if (it->second == cut) {
          it = s->m.erase(it);
          --drop;
        } else {
          ++it;
        }
      }
    }
  }
  std::string k(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  auto it = s->m.find(k);
  // An expired entry that has not been swept yet counts as absent, and the line below renews it. A
  // refused nonce keeps its old expiry, so repeated attempts do not extend it.
  if (it != s->m.end() && it->second > now) return false;
  s->m[k] = now + kWindow;
  return true;
}

}  // namespace nimbra::sudoku
