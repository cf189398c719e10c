// ECHConfigList reading, the "ECH KEYS" format and its loading (inline or
// a watched file), the client step, and the outer hello opened the way a
// server does.
#include "component/ech/ech.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/task/spawn.h"
#include "component/ech/echparser/echparser.h"
#include "component/ech/testing_ech.h"
#include "component/tls/fingerprint.h"
#include "component/tlsengine/ech.h"
#include "constant/path.h"
#include "log/log.h"

namespace nimbra::ech {
namespace {

namespace ep = echparser;
namespace te = tlsengine;
using Bytes = std::vector<uint8_t>;

// The configurations built on this key are only parsed or chosen, never encrypted to, so a fixed
// filler is enough.
Bytes Key32() { return Bytes(32, 0x42); }

// Each case starts from one good entry and breaks a single thing in it or in the list around it.
// The good entry is 69 bytes, four of header and 65 of contents, and the numbers below follow from
// that.
TEST(ParseECHConfigList, CasesFromTheWire) {
  Bytes good = testing::MarshalConfig(1, Key32(), "public.example");
  Bytes other = good;
  other[0] = 0xfe;
  other[1] = 0x0a;  // another version: skipped
  Bytes truncated_key = good;
  // Offsets 7 and 8 hold the public_key length, after four header bytes, one of config_id and two
  // of kem_id. It goes from 0x0020 to 0x00ff, so 255 bytes are claimed.
  truncated_key[4 + 1 + 2] = 0x00;
  truncated_key[4 + 1 + 3] = 0xff;  // public_key claims more than the entry holds
  Bytes long_entry = good;
  // Length goes from 65 to 66, so the entry asks for 70 bytes where 69 are left.
  long_entry[3] += 1;  // Length beyond the end of the list
  struct Case {
    const char* name;
    Bytes list;
    size_t records;
    const char* error;  // nullptr: ok
  } cases[] = {
      {"one entry", testing::ListOf({good}), 1, nullptr},
      {"another version skipped", testing::ListOf({good, other}), 1, nullptr},
      {"only other versions", testing::ListOf({other}), 0, nullptr},
      {"empty list", {0, 0}, 0, nullptr},
      {"shorter than its prefix", {0}, 0, "tls: malformed ECHConfigList"},
      {"prefix one too long",
       [&] {
         Bytes l = testing::ListOf({good});
         // The prefix now says 70 while 69 bytes follow.
         l[1] += 1;
         return l;
       }(),
       0, "tls: malformed ECHConfigList"},
      {"fewer than four bytes left",
       [&] {
         Bytes l = testing::ListOf({good});
         // The two extra bytes are counted in the prefix below, so the check on the whole list
         // passes and the failure comes from the entry loop, which needs four bytes for a header.
         l.insert(l.end(), {0xfe, 0x0d});
         l[1] += 2;
         return l;
       }(),
       0, "tls: malformed ECHConfig"},
      {"length beyond the list", testing::ListOf({long_entry}), 0, "tls: malformed ECHConfig, invalid length field"},
      {"field past its entry", testing::ListOf({truncated_key, good}), 0,
       "tls: malformed ECHConfig, invalid public_key field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ep::ParseECHConfigList(c.list);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->size(), c.records);
  }
  // The good entry once more, now to compare each field with what MarshalConfig wrote.
  auto r = ep::ParseECHConfigList(testing::ListOf({good}));
  ASSERT_TRUE(r.has_value());
  const auto& c = (*r)[0];
  EXPECT_EQ(c.ConfigID, 1);
  EXPECT_EQ(c.KemID, 0x0020);
  EXPECT_EQ(c.PublicKey, Key32());
  ASSERT_EQ(c.SymmetricCipherSuite.size(), 2u);
  // The second of MarshalConfig's default suites, {1, 3}.
  EXPECT_EQ(c.SymmetricCipherSuite[1].AEADID, 3);
  EXPECT_EQ(std::string(c.PublicName.begin(), c.PublicName.end()), "public.example");
  // The raw copy includes the four header bytes, so it equals the whole marshalled entry.
  EXPECT_EQ(c.raw, good);
}

// Every prefix of a valid list is refused, never read past.
TEST(ParseECHConfigList, EveryTruncationIsAnError) {
  // One extension of type 5 with one byte of data, so that some cuts fall inside the extension
  // list as well.
  Bytes ext = {0x00, 0x05, 0x00, 0x01, 0xaa};
  Bytes list = testing::ListOf({testing::MarshalConfig(3, Key32(), "p.example", {{1, 1}}, 0, ext)});
  for (size_t n = 0; n < list.size(); n++) {
    Bytes cut(list.begin(), list.begin() + static_cast<ptrdiff_t>(n));
    // The prefix is rewritten to fit the shortened body; with n = 10 it says 8. Otherwise the
    // length check on the list would refuse each cut and the checks on the fields would never run.
    // Cuts of zero or one byte have no full prefix to rewrite.
    if (n >= 2) {
      cut[0] = static_cast<uint8_t>((n - 2) >> 8);
      cut[1] = static_cast<uint8_t>(n - 2);
    }
    auto r = ep::ParseECHConfigList(cut);
    if (n == 2) {
      EXPECT_TRUE(r.has_value());  // an empty list
      continue;
    }
    EXPECT_FALSE(r.has_value()) << n;
  }
}

// Writes any block type and any body, which testing::KeysPem cannot, as it has a fixed type and
// always writes whole keys. The base64 stays on one line.
std::string Pem(std::string type, const Bytes& body) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  size_t i = 0;
  // Whole groups of three bytes become four letters. Comparing i + 2 with the size, rather than i
  // with size - 2, keeps an empty body from wrapping around below zero.
  for (; i + 2 < body.size(); i += 3) {
    uint32_t v = body[i] << 16 | body[i + 1] << 8 | body[i + 2];
    for (int k = 3; k >= 0; k--) b64 += kAlphabet[(v >> (6 * k)) & 63];
  }
  // What is left decides the padding: a body of 4 bytes ends with two letters and two '=', one of
  // 5 bytes with three letters and one '='.
  if (body.size() - i == 1) {
    uint32_t v = body[i] << 16;
    // No mask is needed on the first letter, as v has at most 24 bits and the shift leaves six.
    b64 += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (body.size() - i == 2) {
    uint32_t v = body[i] << 16 | body[i + 1] << 8;
    b64 += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return "-----BEGIN " + type + "-----\n" + b64 + "\n-----END " + type + "-----\n";
}

TEST(ReadECHKeyText, BlocksAndBodies) {
  auto t = testing::MakeKey("public.example");
  Bytes body;
  // A key in the body is a two-byte length and the private key, then a two-byte length and the
  // configuration.
  testing::PutU16(body, t.key.PrivateKey.size());
  body.insert(body.end(), t.key.PrivateKey.begin(), t.key.PrivateKey.end());
  testing::PutU16(body, t.key.Config.size());
  body.insert(body.end(), t.key.Config.begin(), t.key.Config.end());
  // Cut right after the 32 key bytes, so the private key reads well and the configuration's length
  // is what is missing.
  Bytes no_config(body.begin(), body.begin() + 2 + 32);
  // Errors that start with "parse ECH keys" come from the body, after the PEM block itself was
  // accepted. In the last row the body claims a key of 40 bytes and holds one.
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"one key", Pem("ECH KEYS", body), nullptr},
      {"two blocks", Pem("ECH KEYS", body) + Pem("ECH KEYS", body), "invalid ECH keys pem"},
      {"another type", Pem("ECH KEY", body), "invalid ECH keys pem"},
      {"not pem", "ech.pem", "invalid ECH keys pem"},
      {"empty body", Pem("ECH KEYS", {}), "parse ECH keys: empty ECH keys"},
      {"config missing", Pem("ECH KEYS", no_config), "parse ECH keys: error parsing config"},
      {"key cut", Pem("ECH KEYS", {0, 40, 1}), "parse ECH keys: error parsing private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadECHKeyText(c.text);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].Config, t.key.Config);
    EXPECT_EQ((*r)[0].PrivateKey, t.key.PrivateKey);
    EXPECT_FALSE((*r)[0].SendAsRetry);
  }
}

// The setting inline, as a file inside the home directory (reloaded when it
// changes, the previous keys kept when it turns bad), or refused with both
// reasons.
TEST(LoadECHKey, InlineOrWatchedFile) {
  auto a = testing::MakeKey("a.example", 1), b = testing::MakeKey("b.example", 2);
  // Calls EchKeys anew each time, which is how a reload shows up through a configuration that was
  // set up once.
  auto current = [](const tls::ServerConfig& cfg) { return cfg.EchKeys()->keys.at(0).config; };

  tls::ServerConfig none;
  // An empty setting succeeds and leaves the callable unset, so the server configuration stays
  // without ECH.
  ASSERT_TRUE(LoadECHKey("", none).has_value());
  EXPECT_FALSE(none.EchKeys);

  tls::ServerConfig inline_cfg;
  ASSERT_TRUE(LoadECHKey(testing::KeysPem({a, b}), inline_cfg).has_value());
  ASSERT_EQ(inline_cfg.EchKeys()->keys.size(), 2u);
  EXPECT_EQ(current(inline_cfg), a.key.Config);
  // Neither key is marked for retry, so both configurations are offered, in the order of the text.
  EXPECT_EQ(inline_cfg.EchKeys()->retry_configs, testing::ListOf({a.key.Config, b.key.Config}));

  // The setting is tried as a key text first and as a path second, and the error carries both
  // reasons. This path lies outside the safe paths, so the second reason is the refusal.
  const std::string unsafe = "/nonexistent-ech-dir/ech.pem";
  tls::ServerConfig refused;
  auto r = LoadECHKey(unsafe, refused);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: " +
                                     constant::Paths().ErrNotSafePath(unsafe).Message());

  // Under the home directory, so that the path is accepted and the file is really read. The
  // process id keeps test runs at the same time apart.
  auto dir = constant::Paths().HomeDir() + "/ech-test-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // A block without a body. In the error below the first reason is about the path taken as a key
  // text, the second about what the file holds.
  std::ofstream(dir + "/bad.pem") << "-----BEGIN ECH KEYS-----\n-----END ECH KEYS-----\n";
  auto bad = LoadECHKey(dir + "/bad.pem", refused);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: parse ECH keys: empty ECH keys");

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // file is loaded.
  std::ofstream(dir + "/ech.pem") << testing::KeysPem({a});
  tls::ServerConfig watched;
  auto loaded = LoadECHKey(dir + "/ech.pem", watched);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(current(watched), a.key.Config);
  std::ofstream(dir + "/ech.pem") << testing::KeysPem({b});
  bool reloaded = false;
  // The reload comes from the watcher at its own time, 100 ms after the file stops changing. The
  // loop waits up to 250 times 20 ms, five seconds, and ends as soon as the new key shows.
  for (int i = 0; i < 250 && !reloaded; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reloaded = current(watched) == b.key.Config;
  }
  EXPECT_TRUE(reloaded);
  // Subscribed before the bad write; the other way round, the log line could be sent before anyone
  // listens.
  auto sub = log::Subscribe();
  std::ofstream(dir + "/ech.pem") << "garbage";
  bool kept_old = false;
  // The log line is the sign that the reload was tried. Checking the key without waiting for it
  // would pass even if the watcher had not looked at the file yet.
  for (int i = 0; i < 250 && !kept_old; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (auto e = sub->TryReceive())
      kept_old = kept_old || e->Payload.starts_with("[ECH] reload " + dir + "/ech.pem failed");
  }
  log::UnSubscribe(sub);
  EXPECT_TRUE(kept_old);
  // The failed reload left the last good key in place.
  EXPECT_EQ(current(watched), b.key.Config);
  std::filesystem::remove_all(dir);
}

// The first check has no marked key and expects both configurations; the second marks a copy of b
// and expects b's alone, which is what b.list holds.
TEST(ServerKeys, RetryConfigsAreTheMarkedKeysOrAll) {
  auto a = testing::MakeKey("a.example", 1), b = testing::MakeKey("b.example", 2);
  EXPECT_EQ(ServerKeys({a.key, b.key})->retry_configs, testing::ListOf({a.key.Config, b.key.Config}));
  auto marked = b.key;
  marked.SendAsRetry = true;
  EXPECT_EQ(ServerKeys({a.key, marked})->retry_configs, b.list);
}

TEST(ClientHandle, SetsTheListAndRaisesVersions) {
  // The configuration is taken by value and handed back on success, so each case starts from an
  // unchanged base and can look at what ClientHandle did to its copy.
  auto run = [](ConfigPtr c, tls::Config cfg) {
    auto r = task::RunSync<Result<tls::Config>>([c, cfg]() mutable -> Task<Result<tls::Config>> {
      auto h = co_await ClientHandle(c, task::Context::Background(), cfg);
      if (!h) co_return Fail(h.error());
      co_return cfg;
    });
    return r;
  };
  tls::Config base;
  base.ServerName = "secret.example";
  // TLS 1.2, one step below what ECH needs, so that a raise to 0x0304 can be seen.
  base.MinVersion = 0x0303;
  // A null configuration means no ECH: the version stays and no list is set.
  auto none = run(nullptr, base);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->MinVersion, 0x0303);
  EXPECT_TRUE(none->EncryptedClientHelloConfigList.empty());

  auto fixed = std::make_shared<Config>();
  std::string asked;
  fixed->GetEncryptedClientHelloConfigList = [&asked](task::Context, std::string name) {
    asked = name;
    // The list is passed as an argument and not captured: a coroutine keeps its parameters in its
    // own frame, while captures live in the lambda object, which is gone before the task is
    // awaited.
    return [](std::vector<uint8_t> l) -> Task<Result<std::vector<uint8_t>>> { co_return l; }({1, 2, 3});
  };
  auto got = run(fixed, base);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(asked, "secret.example");
  EXPECT_EQ(got->EncryptedClientHelloConfigList, (Bytes{1, 2, 3}));
  EXPECT_EQ(got->MinVersion, 0x0304);
  EXPECT_EQ(got->MaxVersion, 0);  // unset stays unset

  // A failed fetch must fail the whole step with the cause in the message, rather than go on
  // without ECH.
  auto failing = std::make_shared<Config>();
  failing->GetEncryptedClientHelloConfigList = [](task::Context, std::string) {
    return []() -> Task<Result<std::vector<uint8_t>>> { co_return Failf("no HTTPS record"); }();
  };
  auto err = run(failing, base);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "resolve ECH config error: no HTTPS record");
}

// Four entries are each unusable for a different reason, and the fifth has to be chosen. All of
// them are well formed, so the parser lets them through and the choice is what is tested.
TEST(ChooseEchConfig, SkipsWhatCannotBeUsed) {
  Bytes unknown_kem = testing::MarshalConfig(1, Key32(), "a.example");
  // Offset 6 is the low byte of kem_id, which turns 0x0020 into 0x0021.
  unknown_kem[4 + 1 + 1] = 0x21;
  Bytes bad_suite = testing::MarshalConfig(2, Key32(), "b.example", {{2, 1}});
  // Extension type 0x8001 with empty data. The high bit of the type marks an extension as
  // mandatory, so a client that does not know it has to pass over the configuration.
  Bytes mandatory = testing::MarshalConfig(3, Key32(), "c.example", {{1, 1}}, 0, {0x80, 0x01, 0x00, 0x00});
  Bytes ip_name = testing::MarshalConfig(4, Key32(), "192.0.2.1");
  // Two suites, with AEAD 2 listed first; that is the one expected below.
  Bytes usable = testing::MarshalConfig(5, Key32(), "e.example", {{1, 2}, {1, 1}});
  auto c = te::ChooseEchConfig(testing::ListOf({unknown_kem, bad_suite, mandatory, ip_name, usable}));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->config.ConfigID, 5);
  EXPECT_EQ(c->suite.aead, 2);
  // With nothing usable the result is an error of its own kind, which callers can tell from a
  // malformed list.
  auto none = te::ChooseEchConfig(testing::ListOf({unknown_kem, bad_suite}));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(te::ErrNoUsableECHConfig));
}

// The outer hello names only the public name; the server's key opens the
// inner one, which is byte for byte what the client keeps in its transcript.
TEST(EchClient, OuterHelloOpensToTheInnerOne) {
  auto key = testing::MakeKey("public.example");
  // The presets lay out their hellos differently, and the outer hello has to fit each of them.
  for (const char* fp : {"chrome", "firefox", "safari", "randomized"}) {
    SCOPED_TRACE(fp);
    tls::Config cfg;
    cfg.ServerName = "secret.example";
    auto built = tls::BuildHello(tls::GetFingerprint(fp).first, cfg);
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    auto choice = te::ChooseEchConfig(key.list);
    ASSERT_TRUE(choice.has_value());
    te::EchClient ech(std::move(*choice));
    te::ClientHello inner = built->hello;
    ASSERT_TRUE(ech.Seal(inner).has_value());
    auto outer = te::ClientHello::Parse(ech.OuterRaw());
    ASSERT_TRUE(outer.has_value());
    EXPECT_EQ(te::ParseServerName(outer->Find(te::ext::kServerName)->body), "public.example");
    // A TLS 1.3 server echoes the session id whichever hello it takes, so both must carry the same
    // one. The randoms must differ.
    EXPECT_EQ(outer->session_id, inner.session_id);
    EXPECT_NE(outer->random, inner.random);
    // The result has two layers: an error, or an optional that is empty when no key opened the
    // hello.
    auto opened = te::OpenOuterHello(ech.OuterRaw(), {{key.key.Config, key.key.PrivateKey}});
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    ASSERT_TRUE(opened->has_value());
    EXPECT_EQ((*opened)->inner, ech.InnerRaw());
    auto in = te::ClientHello::Parse((*opened)->inner);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(te::ParseServerName(in->Find(te::ext::kServerName)->body), "secret.example");
    // The version list of a client hello has a one-byte length. Apart from GREASE values the inner
    // hello may offer TLS 1.3 only.
    for (uint16_t v : te::ParseU16List(in->Find(te::ext::kSupportedVersions)->body, 1))
      EXPECT_TRUE(te::IsGrease(v) || v == te::kVersion13) << v;
    // The outer hello keeps the preset's shape around the ECH extension
    // (padding comes and goes with the size, as the preset's does).
    auto types = [](const te::ClientHello& h) {
      std::vector<uint16_t> t;
      for (const auto& e : h.extensions)
        if (e.type != te::ext::kPadding) t.push_back(e.type);
      return t;
    };
    // The lists keep their order, so this compares where each extension stands and not only which
    // ones there are.
    EXPECT_EQ(types(*outer), types(*in));
    // Another server's key does not open it: the server goes on with the outer hello.
    auto other = testing::MakeKey("public.example");
    // The other key has the same public name and the same default id 7, so only the key material
    // tells them apart. Failing to open is an empty result, not an error.
    auto none = te::OpenOuterHello(ech.OuterRaw(), {{other.key.Config, other.key.PrivateKey}});
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
}

// Inner hellos of different name lengths within the padding bound encrypt
// to the same size.
TEST(EchClient, PaddingHidesTheNameLength) {
  // The configuration is marshalled by hand because MakeKey leaves the maximum name length at 0,
  // and this test needs 64.
  auto kp = hpke::GenerateKeyPair();
  auto list = testing::ListOf({testing::MarshalConfig(1, kp.public_key, "public.example", {{1, 1}}, 64)});
  std::set<size_t> sizes;
  // Names of 9, 26 and 15 bytes, all below the bound of 64.
  for (std::string name : {"a.example", "a-much-longer-name.example", "mid.example.org"}) {
    tls::Config cfg;
    cfg.ServerName = name;
    // The same preset for each name, so that the name is what changes between the hellos.
    auto built = tls::BuildHello(tls::GetFingerprint("firefox").first, cfg);
    ASSERT_TRUE(built.has_value());
    auto choice = te::ChooseEchConfig(list);
    ASSERT_TRUE(choice.has_value());
    te::EchClient ech(std::move(*choice));
    ASSERT_TRUE(ech.Seal(built->hello).has_value());
    sizes.insert(ech.OuterRaw().size());
  }
  // A set keeps equal sizes once, so one element means that all three outer hellos were equally
  // long.
  EXPECT_EQ(sizes.size(), 1u);
}

}  // namespace
}  // namespace nimbra::ech
