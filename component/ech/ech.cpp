/*
 * Sets up Encrypted Client Hello for both ends of a TLS connection. For a client, ClientHandle
 * fetches the config list for the server name and lifts the version limits to suit. For a server,
 * LoadECHKey takes PEM text or a path; the text passes through FirstPem and UnmarshalECHKeys, and
 * ServerKeys turns the result into the engine's form. Keys from a file are also watched and
 * replaced on change, so the server config holds a function that returns the current set, not the
 * set itself.
 */
#include "component/ech/ech.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <shared_mutex>
#include <sstream>

#include "component/ca/watcher.h"
#include "constant/path.h"
#include "log/log.h"

namespace nimbra::ech {

Task<Result<>> ClientHandle(const ConfigPtr& c, task::Context ctx, tls::Config& cfg) {
  // No ECH setting leaves cfg untouched. A failed fetch is returned as an error, also with cfg
  // unchanged, so it is not mistaken for this case.
  if (!c) co_return Ok();
  auto fetch = c->GetEncryptedClientHelloConfigList(std::move(ctx), cfg.ServerName);
  auto list = co_await std::move(fetch);
  if (!list) co_return Fail(list.error().Wrap("resolve ECH config error"));
  cfg.EncryptedClientHelloConfigList = std::move(*list);
  constexpr uint16_t kTls13 = 0x0304;
  // ECH exists only in TLS 1.3. A limit of 0 means unset and stays so; 0x0303 in either field is
  // raised to 0x0304, as a lower maximum would rule out the needed version.
  if (cfg.MinVersion && cfg.MinVersion < kTls13) cfg.MinVersion = kTls13;
  if (cfg.MaxVersion && cfg.MaxVersion < kTls13) cfg.MaxVersion = kTls13;
  co_return Ok();
}

// The body is a run of pairs, private key then config, each with a 2-byte big-endian length in
// front. Pairs must be whole: a single stray byte at the end fails the entire parse.
Result<EchKeys> UnmarshalECHKeys(std::span<const uint8_t> body) {
  EchKeys out;
  size_t pos = 0;
  auto prefixed = [&](std::vector<uint8_t>& into) {
    // pos never passes body.size(), so these subtractions cannot wrap, whereas pos + n would have
    // to be checked. With the length bytes 00 20, n is 32 and pos moves on by 34.
    if (body.size() - pos < 2) return false;
    size_t n = size_t(body[pos]) << 8 | body[pos + 1];
    if (body.size() - pos - 2 < n) return false;
    into.assign(body.begin() + static_cast<ptrdiff_t>(pos + 2), body.begin() + static_cast<ptrdiff_t>(pos + 2 + n));
    pos += 2 + n;
    return true;
  };
  while (pos < body.size()) {
    EchKey k;
    if (!prefixed(k.PrivateKey)) return Failf("error parsing private key");
    if (!prefixed(k.Config)) return Failf("error parsing config");
    out.push_back(std::move(k));
  }
  if (out.empty()) return Failf("empty ECH keys");
  return out;
}

namespace {

// The first PEM block of text: its type, body and whether only white space
// follows it. An empty body is a block too.
struct PemBlock {
  std::string type;
  std::vector<uint8_t> body;
  bool rest_empty = false;
};
// Text before the BEGIN line is passed over. A missing marker, an END line of another type or bad
// base64 gives nullopt.
std::optional<PemBlock> FirstPem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  size_t b = text.find(kBegin);
  if (b == std::string_view::npos) return std::nullopt;
  size_t type_end = text.find(kDashes, b + kBegin.size());
  if (type_end == std::string_view::npos) return std::nullopt;
  PemBlock out;
  out.type = std::string(text.substr(b + kBegin.size(), type_end - b - kBegin.size()));
  std::string end_line = "-----END " + out.type + "-----";
  size_t body_at = type_end + kDashes.size();
  size_t e = text.find(end_line, body_at);
  if (e == std::string_view::npos) return std::nullopt;
  std::string b64;
  for (char c : text.substr(body_at, e - body_at))
    if (!std::isspace(static_cast<unsigned char>(c))) b64 += c;
  // EVP_DecodeBlock accepts only whole groups of four characters, hence also the removal of line
  // breaks above.
  if (b64.size() % 4) return std::nullopt;
  out.body.resize(b64.size() / 4 * 3);
  int n = b64.empty() ? 0 : EVP_DecodeBlock(out.body.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                            static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "QUI=" returns
  // 3, and with one pad character 2 bytes remain.
  size_t pad = 0;
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; i--) pad++;
  out.body.resize(static_cast<size_t>(n) - std::min<size_t>(pad, static_cast<size_t>(n)));
  out.rest_empty = true;
  for (char c : text.substr(e + end_line.size()))
    if (!std::isspace(static_cast<unsigned char>(c))) out.rest_empty = false;
  return out;
}

}  // namespace

Result<EchKeys> ReadECHKeyText(std::string_view text) {
  auto block = FirstPem(text);
  // Exactly one block of this type is accepted; anything but white space after it, a second block
  // included, is refused.
  if (!block || block->type != "ECH KEYS" || !block->rest_empty) return Failf("invalid ECH keys pem");
  auto keys = UnmarshalECHKeys(block->body);
  if (!keys) return Fail(keys.error().Wrap("parse ECH keys"));
  return keys;
}

tlsengine::EchServerKeysPtr ServerKeys(const EchKeys& keys) {
  auto out = std::make_shared<tlsengine::EchServerKeys>();
  // Marks narrow the retry list only if at least one key has one. With three keys and one marked,
  // the list holds that one config, yet all three keys are loaded; with none marked it holds all
  // three.
  bool any_marked = std::any_of(keys.begin(), keys.end(), [](const EchKey& k) { return k.SendAsRetry; });
  std::vector<uint8_t> list;
  for (const auto& k : keys) {
    out->keys.push_back({k.Config, k.PrivateKey});
    if (!any_marked || k.SendAsRetry) list.insert(list.end(), k.Config.begin(), k.Config.end());
  }
  // A list over its 2-byte length cannot be sent; the keys still serve.
  if (!list.empty() && list.size() <= 0xffff) {
    // The list goes out behind its own big-endian length: 300 bytes give 01 2c.
    out->retry_configs = {static_cast<uint8_t>(list.size() >> 8), static_cast<uint8_t>(list.size())};
    out->retry_configs.insert(out->retry_configs.end(), list.begin(), list.end());
  }
  return out;
}

namespace {

Result<std::string> ReadKeyFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Failf("open {}: {}", path, std::strerror(errno));
  std::stringstream ss;
  // An empty file yields an empty string here and is then refused by ReadECHKeyText for lack of a
  // PEM block.
  ss << f.rdbuf();
  return ss.str();
}

Result<tlsengine::EchServerKeysPtr> LoadKeyFile(const std::string& path) {
  NIMBRA_TRY(auto text, ReadKeyFile(path));
  NIMBRA_TRY(auto keys, ReadECHKeyText(text));
  return ServerKeys(keys);
}

}  // namespace

Result<> LoadECHKey(std::string_view setting, tls::ServerConfig& cfg) {
  if (setting.empty()) return Ok();
  // The setting is tried as PEM first; a path has no BEGIN line and so fails here, and its error
  // is kept for the message below.
  auto inline_keys = ReadECHKeyText(setting);
  if (inline_keys) {
    cfg.EchKeys = [keys = ServerKeys(*inline_keys)] { return keys; };
    return Ok();
  }
  auto& paths = constant::Paths();
  std::string path = paths.Resolve(setting);
  Result<tlsengine::EchServerKeysPtr> loaded = Fail(Error::New(""));
  // The path check comes before the file is opened.
  if (!paths.IsSafePath(path)) loaded = Fail(paths.ErrNotSafePath(path));
  else loaded = LoadKeyFile(path);
  if (!loaded)
    return Failf("parse ECH keys failed, maybe format error:{}, or path error: {}", inline_keys.error().Message(),
                 loaded.error().Message());

  // Shared by the key function in cfg, which owns it, and the watcher's callback. The watcher
  // therefore lives as long as some copy of that function.
  struct State {
    std::shared_mutex mu;
    tlsengine::EchServerKeysPtr current;  // guarded by mu
    std::unique_ptr<ca::Watcher> watcher;
  };
  auto st = std::make_shared<State>();
  st->current = *loaded;
  // A strong pointer in the callback would form a cycle, State to watcher to callback to State,
  // and none would be freed.
  std::weak_ptr<State> weak = st;
  st->watcher = ca::Watcher::Start({path}, std::chrono::milliseconds(100), [weak, path] {
    auto s = weak.lock();
    if (!s) return;
    // A failed reload keeps serving the previous keys.
    auto r = LoadKeyFile(path);
    if (!r) {
      log::Warnln("[ECH] reload %s failed, keeping the previous keys: %s", path, r.error().Message());
      return;
    }
    // Reading and parsing are done before the lock is taken, so handshakes wait only for the
    // pointer swap.
    std::unique_lock lock(s->mu);
    s->current = *r;
  });
  // Returns a shared pointer, so a handshake that already has the old set keeps it through a
  // reload.
  cfg.EchKeys = [st] {
    std::shared_lock lock(st->mu);
    return st->current;
  };
  return Ok();
}

}  // namespace nimbra::ech
