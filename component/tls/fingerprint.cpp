#include "component/tls/fingerprint.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "common/net/addr.h"
#include "component/mlkem/mlkem768.h"
#include "log/log.h"

namespace nimbra::tls {

namespace te = tlsengine;
namespace g = te::group;
namespace s = te::sig;

namespace {

// Stands for a GREASE value in cipher, group, share and version lists.
constexpr uint16_t kG = 0x0a0a;

enum class E : uint8_t {
  kGrease1,  // first GREASE extension (empty)
  kGrease2,  // last GREASE extension (one zero byte)
  kSni,
  kEms,
  kReneg,
  kGroups,
  kPoint,
  kTicket,
  kAlpn,
  kStatus,
  kSigAlgs,
  kSct,
  kKeyShare,
  kPskModes,
  kVersions,
  kCompressCert,
  kAlpsOld,
  kAlpsNew,
  kEchGrease,
  kPadding,
  kDelegated,
  kRecordSizeLimit,
  kChannelId,
  kPsk,  // sent only when the configuration holds a ticket for the server name
};

struct Preset {
  std::vector<uint16_t> ciphers;
  std::vector<E> exts;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> shares;
  std::vector<uint16_t> sigalgs;
  std::vector<uint16_t> versions;
  std::vector<uint16_t> cert_compression;
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  std::vector<uint16_t> delegated;
  bool shuffle = false;  // extensions between the GREASE ones in random order
  bool boring_padding = true;
};

// --- browser tables -----------------------------------------------------------

const std::vector<uint16_t> kChromeCiphers = {kG,     0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                              0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kChromeSigAlgs = {s::kEcdsaP256,      s::kPssRsae256, s::kRsaPkcs1Sha256,
                                              s::kEcdsaP384,      s::kPssRsae384, s::kRsaPkcs1Sha384,
                                              s::kPssRsae512,     s::kRsaPkcs1Sha512};
const std::vector<uint16_t> kAppleSigAlgs = {s::kEcdsaP256,      s::kPssRsae256, s::kRsaPkcs1Sha256, s::kEcdsaP384,
                                             s::kEcdsaSha1,      s::kPssRsae384, s::kPssRsae384,     s::kRsaPkcs1Sha384,
                                             s::kPssRsae512,     s::kRsaPkcs1Sha512, s::kRsaPkcs1Sha1};

Preset ChromeBase() {
  Preset p;
  p.ciphers = kChromeCiphers;
  p.exts = {E::kGrease1, E::kSni,     E::kEms,      E::kReneg,    E::kGroups,   E::kPoint,
            E::kTicket,  E::kAlpn,    E::kStatus,   E::kSigAlgs,  E::kSct,      E::kKeyShare,
            E::kPskModes, E::kVersions, E::kCompressCert, E::kAlpsOld, E::kGrease2, E::kPadding};
  p.groups = {kG, g::kX25519, g::kP256, g::kP384};
  p.shares = {kG, g::kX25519};
  p.sigalgs = kChromeSigAlgs;
  p.versions = {kG, te::kVersion13, te::kVersion12};
  p.cert_compression = {2};  // brotli
  return p;
}

Preset Chrome(std::string_view v) {
  Preset p = ChromeBase();
  auto replace = [&](E from, E to) { std::replace(p.exts.begin(), p.exts.end(), from, to); };
  auto insert_before = [&](E at, E what) { p.exts.insert(std::find(p.exts.begin(), p.exts.end(), at), what); };
  if (v == "100_PSK") {
    p.exts.push_back(E::kPsk);
  } else if (v == "106") {
    p.shuffle = true;
  } else if (v == "114_PSK") {
    p.shuffle = true;
    p.exts.push_back(E::kPsk);
  } else if (v == "115_PQ" || v == "115_PQ_PSK") {
    // The draft Kyber group of that release is served by no current server;
    // its standard successor takes the same places.
    p.shuffle = true;
    p.groups = {kG, g::kX25519MLKEM768, g::kX25519, g::kP256, g::kP384};
    p.shares = {kG, g::kX25519MLKEM768, g::kX25519};
    if (v == "115_PQ_PSK") p.exts.push_back(E::kPsk);
  } else if (v == "120") {
    p.shuffle = true;
    insert_before(E::kGrease2, E::kEchGrease);
    std::erase(p.exts, E::kPadding);
  } else {  // 133
    p.shuffle = true;
    replace(E::kAlpsOld, E::kAlpsNew);
    insert_before(E::kGrease2, E::kEchGrease);
    std::erase(p.exts, E::kPadding);
    p.groups = {kG, g::kX25519MLKEM768, g::kX25519, g::kP256, g::kP384};
    p.shares = {kG, g::kX25519MLKEM768, g::kX25519};
  }
  return p;
}

Preset Edge85() {
  Preset p = ChromeBase();
  std::erase(p.exts, E::kAlpsOld);
  p.versions = {kG, te::kVersion13, te::kVersion12, te::kVersion11, te::kVersion10};
  return p;
}

Preset QQ11() { return ChromeBase(); }

Preset Browser360() {
  Preset p;
  p.ciphers = {kG, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035, 0x000a};
  p.exts = {E::kGrease1, E::kReneg, E::kSni,  E::kEms,       E::kTicket, E::kSigAlgs, E::kStatus,
            E::kSct,     E::kAlpn,  E::kChannelId, E::kPoint, E::kGroups, E::kGrease2, E::kPadding};
  p.groups = {kG, g::kX25519, g::kP256, g::kP384};
  p.sigalgs = kChromeSigAlgs;
  p.sigalgs.push_back(s::kRsaPkcs1Sha1);
  return p;
}

Preset Firefox120() {
  Preset p;
  p.ciphers = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
               0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  p.exts = {E::kSni,       E::kEms,      E::kReneg,    E::kGroups,   E::kPoint,           E::kTicket, E::kAlpn,
            E::kStatus,    E::kDelegated, E::kKeyShare, E::kVersions, E::kSigAlgs,         E::kPskModes,
            E::kRecordSizeLimit, E::kEchGrease};
  p.groups = {g::kX25519, g::kP256, g::kP384, g::kP521, g::kFfdhe2048, g::kFfdhe3072};
  p.shares = {g::kX25519, g::kP256};
  p.sigalgs = {s::kEcdsaP256,      s::kEcdsaP384,      s::kEcdsaP521,      s::kPssRsae256, s::kPssRsae384,
               s::kPssRsae512,     s::kRsaPkcs1Sha256, s::kRsaPkcs1Sha384, s::kRsaPkcs1Sha512, s::kEcdsaSha1,
               s::kRsaPkcs1Sha1};
  p.delegated = {s::kEcdsaP256, s::kEcdsaP384, s::kEcdsaP521, s::kEcdsaSha1};
  p.versions = {te::kVersion13, te::kVersion12};
  p.boring_padding = false;
  return p;
}

Preset Safari16() {
  Preset p;
  p.ciphers = {kG,     0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
               0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  p.exts = {E::kGrease1, E::kSni,      E::kEms,      E::kReneg,         E::kGroups,  E::kPoint,
            E::kAlpn,    E::kStatus,   E::kSigAlgs,  E::kSct,           E::kKeyShare, E::kPskModes,
            E::kVersions, E::kCompressCert, E::kGrease2, E::kPadding};
  p.groups = {kG, g::kX25519, g::kP256, g::kP384, g::kP521};
  p.shares = {kG, g::kX25519};
  p.sigalgs = kAppleSigAlgs;
  p.versions = {kG, te::kVersion13, te::kVersion12, te::kVersion11, te::kVersion10};
  p.cert_compression = {1};  // zlib
  return p;
}

Preset Ios14() {
  Preset p = Safari16();
  p.ciphers = {kG,     0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc024, 0xc023, 0xc00a, 0xc009,
               0xc028, 0xc027, 0xc014, 0xc013, 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  std::erase(p.exts, E::kCompressCert);
  return p;
}

Preset Android11() {
  Preset p;
  p.ciphers = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d,
               0x002f, 0x0035};
  p.exts = {E::kSni,    E::kEms,     E::kReneg,    E::kGroups,   E::kPoint,    E::kTicket, E::kAlpn,
            E::kStatus, E::kSigAlgs, E::kKeyShare, E::kPskModes, E::kVersions, E::kPadding};
  p.groups = {g::kX25519, g::kP256, g::kP384};
  p.shares = {g::kX25519};
  p.sigalgs = kChromeSigAlgs;
  p.sigalgs.push_back(s::kRsaPkcs1Sha1);
  p.versions = {te::kVersion13, te::kVersion12};
  return p;
}

// The engine's own hello when no browser is imitated.
Preset Default(const Config& cfg) {
  Preset p;
  p.ciphers = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8};
  p.exts = {E::kSni,     E::kEms,      E::kReneg,    E::kGroups,   E::kPoint,
            E::kAlpn,    E::kSigAlgs,  E::kKeyShare, E::kPskModes, E::kVersions};
  p.groups = {g::kX25519, g::kP256, g::kP384};
  p.shares = {g::kX25519};
  p.sigalgs = {s::kPssRsae256, s::kEcdsaP256, s::kEd25519, s::kPssRsae384, s::kPssRsae512,
               s::kRsaPkcs1Sha256, s::kRsaPkcs1Sha384, s::kRsaPkcs1Sha512, s::kEcdsaP384, s::kEcdsaP521};
  uint16_t lo = cfg.MinVersion ? cfg.MinVersion : te::kVersion12;
  uint16_t hi = cfg.MaxVersion ? cfg.MaxVersion : te::kVersion13;
  for (uint16_t v = hi; v >= lo && v >= te::kVersion12; v--) p.versions.push_back(v);
  if (hi < te::kVersion13) {
    std::erase(p.exts, E::kKeyShare);
    std::erase(p.exts, E::kPskModes);
    std::erase(p.exts, E::kVersions);
    std::erase_if(p.ciphers, [](uint16_t c) { return (c >> 8) == 0x13; });
  }
  if (lo > te::kVersion12) std::erase_if(p.ciphers, [](uint16_t c) { return (c >> 8) != 0x13; });
  p.alpn = cfg.NextProtos;
  p.boring_padding = false;
  return p;
}

// A generated hello: the structure follows from the seed, so every
// connection of one run looks alike; randoms stay fresh.
Preset Randomized(uint64_t seed, const Weights& w) {
  std::mt19937_64 rng(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  Preset p;
  bool grease = chance(w.grease);
  std::vector<uint16_t> tls12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8};
  std::shuffle(tls12.begin(), tls12.end(), rng);
  tls12.resize(3 + rng() % 4);
  std::vector<uint16_t> tls13 = {0x1301, 0x1302, 0x1303};
  std::shuffle(tls13.begin(), tls13.end(), rng);
  bool v13 = chance(w.tls13_max);
  if (grease) p.ciphers.push_back(kG);
  if (v13) p.ciphers.insert(p.ciphers.end(), tls13.begin(), tls13.end());
  p.ciphers.insert(p.ciphers.end(), tls12.begin(), tls12.end());
  if (grease) p.exts.push_back(E::kGrease1);
  std::vector<E> middle = {E::kSni, E::kReneg, E::kGroups, E::kPoint, E::kSigAlgs};
  if (chance(w.ext_ems)) middle.push_back(E::kEms);
  if (chance(w.ext_session_ticket)) middle.push_back(E::kTicket);
  if (chance(w.ext_alpn)) middle.push_back(E::kAlpn);
  if (chance(w.ext_status_request)) middle.push_back(E::kStatus);
  if (chance(w.ext_sct)) middle.push_back(E::kSct);
  if (v13) {
    middle.insert(middle.end(), {E::kKeyShare, E::kPskModes, E::kVersions});
    if (chance(w.ext_compress_certificate)) middle.push_back(E::kCompressCert);
    if (chance(w.ext_record_size_limit)) middle.push_back(E::kRecordSizeLimit);
  }
  if (chance(w.shuffle_extensions)) std::shuffle(middle.begin(), middle.end(), rng);
  p.exts.insert(p.exts.end(), middle.begin(), middle.end());
  if (grease) p.exts.push_back(E::kGrease2);
  if (chance(w.ext_padding)) p.exts.push_back(E::kPadding);
  p.alpn = chance(w.alpn_h2) ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{"http/1.1"};
  p.groups = {g::kX25519, g::kP256, g::kP384};
  if (grease) p.groups.insert(p.groups.begin(), kG);
  bool p256_first = chance(w.p256_first_key_share);
  p.shares = {p256_first ? g::kP256 : g::kX25519};
  if (chance(w.second_key_share)) p.shares.push_back(p256_first ? g::kX25519 : g::kP256);
  if (grease) p.shares.insert(p.shares.begin(), kG);
  p.sigalgs = kChromeSigAlgs;
  p.versions = v13 ? std::vector<uint16_t>{te::kVersion13, te::kVersion12} : std::vector<uint16_t>{te::kVersion12};
  if (grease) p.versions.insert(p.versions.begin(), kG);
  p.cert_compression = {static_cast<uint16_t>(1 + rng() % 3)};
  return p;
}

std::optional<Preset> LookupPreset(const HelloIdentity& id, const Config& cfg) {
  if (id.Empty()) return Default(cfg);
  if (id.client == "Randomized") {
    static const Weights kDefault;
    return Randomized(id.seed.value_or(0), id.weights ? *id.weights : kDefault);
  }
  if (id.client == "Chrome") {
    static const char* kVersions[] = {"133", "120", "100_PSK", "106", "114_PSK", "115_PQ", "115_PQ_PSK"};
    if (std::find(std::begin(kVersions), std::end(kVersions), id.version) == std::end(kVersions)) return std::nullopt;
    return Chrome(id.version);
  }
  if (id.client == "Firefox" && id.version == "120") return Firefox120();
  if (id.client == "Safari" && id.version == "16.0") return Safari16();
  if (id.client == "iOS" && id.version == "14") return Ios14();
  if (id.client == "Android" && id.version == "11") return Android11();
  if (id.client == "Edge" && id.version == "85") return Edge85();
  if (id.client == "360Browser" && id.version == "7.5") return Browser360();
  if (id.client == "QQBrowser" && id.version == "11.1") return QQ11();
  return std::nullopt;
}

// GREASE values in the manner of BoringSSL: one per use, the two
// extensions distinct.
struct Grease {
  uint16_t cipher, group, ext1, ext2, version;
  static Grease Fresh() {
    uint8_t seed[5];
    te::RandomBytes(seed, sizeof seed);
    auto v = [](uint8_t b) {
      uint16_t x = static_cast<uint16_t>((b & 0xf0) | 0x0a);
      return static_cast<uint16_t>(x << 8 | x);
    };
    Grease gr{v(seed[0]), v(seed[1]), v(seed[2]), v(seed[3]), v(seed[4])};
    if (gr.ext2 == gr.ext1) gr.ext2 ^= 0x1010;
    return gr;
  }
};

std::vector<uint16_t> Fill(const std::vector<uint16_t>& v, uint16_t grease) {
  std::vector<uint16_t> out(v);
  std::replace(out.begin(), out.end(), kG, grease);
  return out;
}

te::Bytes EchGreaseBody(std::string_view name) {
  te::Bytes b;
  te::Writer w(b);
  w.U8(0);       // outer
  w.U16(1);      // HKDF-SHA256
  w.U16(1);      // AES-128-GCM
  uint8_t id;
  te::RandomBytes(&id, 1);
  w.U8(id);
  te::Bytes enc(32);
  te::RandomBytes(enc.data(), enc.size());
  w.Prefixed(2, enc);
  // Payload sized as for a padded inner hello of this name.
  size_t len = 144 + 32 * (std::min<size_t>(name.size(), 96) / 32);
  te::Bytes payload(len);
  te::RandomBytes(payload.data(), payload.size());
  w.Prefixed(2, payload);
  return b;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> PresetIds() {
  return {{"Chrome", "133"},     {"Chrome", "120"},     {"Chrome", "100_PSK"}, {"Chrome", "106"},
          {"Chrome", "114_PSK"}, {"Chrome", "115_PQ"},  {"Chrome", "115_PQ_PSK"}, {"Firefox", "120"},
          {"Safari", "16.0"},    {"iOS", "14"},         {"Android", "11"},     {"Edge", "85"},
          {"360Browser", "7.5"}, {"QQBrowser", "11.1"}};
}

void InstallMlKem() {
  static std::once_flag once;
  std::call_once(once, [] {
    te::KemHooks h;
    h.generate = []() -> Result<std::pair<te::Bytes, te::Bytes>> {
      auto kp = mlkem::GenerateKeyPair();
      return std::pair{te::Bytes(kp.public_key.begin(), kp.public_key.end()),
                       te::Bytes(kp.secret_key.begin(), kp.secret_key.end())};
    };
    h.encapsulate = [](te::ByteView pub) -> Result<std::pair<te::Bytes, te::Bytes>> {
      NIMBRA_TRY(auto e, mlkem::Encapsulate(pub));
      return std::pair{te::Bytes(e.ciphertext.begin(), e.ciphertext.end()),
                       te::Bytes(e.shared_key.begin(), e.shared_key.end())};
    };
    h.decapsulate = [](te::ByteView sk, te::ByteView ct) -> Result<te::Bytes> {
      if (sk.size() != mlkem::kSecretKeySize) return Failf("tls: bad ML-KEM secret key");
      NIMBRA_TRY(auto k, mlkem::Decapsulate(std::span<const uint8_t, mlkem::kSecretKeySize>(sk.data(), sk.size()), ct));
      return te::Bytes(k.begin(), k.end());
    };
    te::SetMlKem768(std::move(h));
  });
}

Result<BuiltHello> BuildHello(const HelloIdentity& id, const Config& cfg) {
  InstallMlKem();
  auto preset = LookupPreset(id, cfg);
  if (!preset) return Failf("tls: unknown ClientHello preset {} {}", id.client, id.version);
  Preset& p = *preset;
  // Without our ML-KEM the hybrid group cannot be offered.
  if (!te::GroupSupported(g::kX25519MLKEM768)) {
    std::erase(p.groups, g::kX25519MLKEM768);
    std::erase(p.shares, g::kX25519MLKEM768);
  }
  Grease gr = Grease::Fresh();
  BuiltHello out;
  te::ClientHello& h = out.hello;
  te::RandomBytes(h.random.data(), h.random.size());
  h.session_id.resize(32);
  te::RandomBytes(h.session_id.data(), h.session_id.size());
  h.cipher_suites = Fill(p.ciphers, gr.cipher);
  h.boring_padding = p.boring_padding;
  bool name_ok = !cfg.ServerName.empty() && !net::ParseIP(cfg.ServerName).has_value();
  std::vector<te::Extension> exts;
  for (E e : p.exts) {
    te::Extension x;
    switch (e) {
      case E::kGrease1: x = {gr.ext1, {}}; break;
      case E::kGrease2: x = {gr.ext2, {0}}; break;
      case E::kSni:
        if (!name_ok) continue;
        x = {te::ext::kServerName, te::ServerNameBody(cfg.ServerName)};
        break;
      case E::kEms: x = {te::ext::kExtendedMasterSecret, {}}; break;
      case E::kReneg: x = {te::ext::kRenegotiationInfo, {0}}; break;
      case E::kGroups: x = {te::ext::kSupportedGroups, te::U16ListBody(Fill(p.groups, gr.group))}; break;
      case E::kPoint: x = {te::ext::kEcPointFormats, {1, 0}}; break;
      case E::kTicket: x = {te::ext::kSessionTicket, {}}; break;
      case E::kAlpn:
        if (p.alpn.empty()) continue;
        x = {te::ext::kAlpn, te::AlpnBody(p.alpn)};
        break;
      case E::kStatus: x = {te::ext::kStatusRequest, {1, 0, 0, 0, 0}}; break;
      case E::kSigAlgs: x = {te::ext::kSignatureAlgorithms, te::U16ListBody(p.sigalgs)}; break;
      case E::kSct: x = {te::ext::kSct, {}}; break;
      case E::kKeyShare: {
        std::vector<te::KeyShareEntry> entries;
        for (uint16_t grp : p.shares) {
          if (grp == kG) {
            entries.push_back({gr.group, {0}});
            continue;
          }
          NIMBRA_TRY(auto share, te::GenerateKeyShare(grp));
          entries.push_back({grp, share->Public()});
          out.shares.push_back(std::move(share));
        }
        x = {te::ext::kKeyShare, te::ClientKeySharesBody(entries)};
        break;
      }
      case E::kPskModes: x = {te::ext::kPskKeyExchangeModes, {1, 1}}; break;
      case E::kVersions: x = {te::ext::kSupportedVersions, te::U16ListBody(Fill(p.versions, gr.version), 1)}; break;
      case E::kCompressCert: x = {te::ext::kCompressCertificate, te::U16ListBody(p.cert_compression, 1)}; break;
      case E::kAlpsOld:
      case E::kAlpsNew:
        x = {e == E::kAlpsOld ? te::ext::kApplicationSettingsOld : te::ext::kApplicationSettings,
             te::AlpnBody({"h2"})};
        break;
      case E::kEchGrease: x = {te::ext::kEncryptedClientHello, EchGreaseBody(cfg.ServerName)}; break;
      case E::kPadding: x = {te::ext::kPadding, {}}; break;
      case E::kDelegated: x = {te::ext::kDelegatedCredentials, te::U16ListBody(p.delegated)}; break;
      case E::kRecordSizeLimit: x = {te::ext::kRecordSizeLimit, {0x40, 0x01}}; break;
      case E::kChannelId: x = {te::ext::kChannelId, {}}; break;
      case E::kPsk: {
        out.keeps_tickets = true;
        // Not with ECH (the outer hello must not name the session) or REALITY.
        if (!cfg.ClientSessionCache || cfg.Reality || !cfg.EncryptedClientHelloConfigList.empty() ||
            cfg.ServerName.empty())
          continue;
        auto now = std::chrono::steady_clock::now();
        std::shared_ptr<const te::ClientSession> s;
        while ((s = cfg.ClientSessionCache->Take(cfg.ServerName)) && s->expires <= now) {
        }
        if (!s) continue;
        x = {te::ext::kPreSharedKey, te::PskBody(s->ticket, s->ObfuscatedAge(now), te::HashLen(s->hash))};
        out.resume = std::move(s);
        break;
      }
    }
    exts.push_back(std::move(x));
  }
  if (p.shuffle) {
    // GREASE, padding and pre_shared_key keep their places.
    std::vector<size_t> movable;
    for (size_t i = 0; i < exts.size(); i++) {
      uint16_t t = exts[i].type;
      if (!te::IsGrease(t) && t != te::ext::kPadding && t != te::ext::kPreSharedKey) movable.push_back(i);
    }
    std::vector<te::Extension> picked;
    for (size_t i : movable) picked.push_back(exts[i]);
    std::random_device rd;
    std::mt19937 rng(rd());
    std::shuffle(picked.begin(), picked.end(), rng);
    for (size_t k = 0; k < movable.size(); k++) exts[movable[k]] = std::move(picked[k]);
  }
  h.extensions = std::move(exts);
  if (!h.Find(te::ext::kSupportedVersions)) h.session_id.clear();  // TLS 1.2 only: no compatibility id
  return out;
}

// --- names --------------------------------------------------------------------

namespace {

struct Table {
  std::map<std::string, HelloIdentity, std::less<>> entries;
  Table() {
    auto add = [&](const char* name, const char* client, const char* version) {
      entries[name] = HelloIdentity{client, version, std::nullopt, nullptr};
    };
    add("random", "", "");
    add("chrome", "Chrome", "133");
    add("firefox", "Firefox", "120");
    add("safari", "Safari", "16.0");
    add("ios", "iOS", "14");
    add("android", "Android", "11");
    add("edge", "Edge", "85");
    add("360", "360Browser", "7.5");
    add("qq", "QQBrowser", "11.1");
    add("chrome120", "Chrome", "120");
    add("firefox120", "Firefox", "120");
    add("safari16", "Safari", "16.0");
    add("chrome_psk", "Chrome", "100_PSK");
    add("chrome_psk_shuffle", "Chrome", "106");
    add("chrome_padding_psk_shuffle", "Chrome", "114_PSK");
    add("chrome_pq", "Chrome", "115_PQ");
    add("chrome_pq_psk", "Chrome", "115_PQ_PSK");
    // One seed per run; always TLS 1.3, never P-256 as the first share.
    auto w = std::make_shared<Weights>();
    w->tls13_max = 1;
    w->p256_first_key_share = 0;
    std::random_device rd;
    uint64_t seed = (static_cast<uint64_t>(rd()) << 32) | rd();
    entries["randomized"] = HelloIdentity{"Randomized", "0", seed, std::move(w)};
  }
};

const Table& Names() {
  static const Table t;
  return t;
}

const HelloIdentity& RandomIdentity() {
  static std::once_flag once;
  static HelloIdentity id;
  std::call_once(once, [] {
    std::random_device rd;
    unsigned r = rd() % 12;
    const char* name = r < 6 ? "chrome" : r < 9 ? "safari" : r < 11 ? "ios" : "firefox";
    log::Debugln("initial random HelloID:%s", name);
    auto it = Names().entries.find(name);
    if (it == Names().entries.end()) {
      log::Warnln("error in initial random HelloID:%s", name);
      return;
    }
    id = it->second;
  });
  return id;
}

}  // namespace

std::pair<HelloIdentity, bool> GetFingerprint(std::string_view name) {
  if (name.empty() || name == "none") return {{}, false};
  if (name == "random") {
    const auto& id = RandomIdentity();
    log::Debugln("use initial random HelloID:%s", id.client);
    return {id, true};
  }
  auto it = Names().entries.find(name);
  if (it == Names().entries.end()) {
    log::Warnln("wrong clientFingerprint:%s", name);
    return {{}, false};
  }
  log::Debugln("use specified fingerprint:%s", it->second.client);
  return {it->second, true};
}

}  // namespace nimbra::tls
