// Encrypted ClientHello, client side: a configuration chosen from an
// ECHConfigList, the inner hello (the real one) sealed with HPKE into the
// outer hello (which names only the public name), and the acceptance
// confirmations of the server's answers.
#pragma once

#include <memory>
#include <optional>

#include "component/ech/echparser/echparser.h"
#include "component/hpke/hpke.h"
#include "component/tlsengine/crypto.h"
#include "component/tlsengine/messages.h"

namespace nimbra::tlsengine {

inline constexpr uint8_t kEchRequired = 121;  // alert
inline const ErrorKind ErrECHRejected{"tls: server rejected ECH"};
inline const ErrorKind ErrNoUsableECHConfig{"tls: no valid ECH configuration"};

// The configuration a client can use: version 0xfe0d, X25519 KEM, an
// HKDF-SHA256 suite we seal with, no mandatory extension we do not know.
struct EchChoice {
  ech::echparser::ECHConfig config;
  hpke::Suite suite;
};
Result<EchChoice> ChooseEchConfig(ByteView config_list);

class EchClient {
 public:
  explicit EchClient(EchChoice choice) : choice_(std::move(choice)) {}

  // Turns `inner` into the inner hello (ECH inner marker, TLS 1.3 only) and
  // builds the outer hello around its encrypted form. The first call sets up
  // HPKE; a second one (after HelloRetryRequest) seals under the same context.
  Result<> Seal(ClientHello& inner);
  const Bytes& InnerRaw() const { return inner_raw_; }
  const ClientHello& Outer() const { return outer_; }
  const Bytes& OuterRaw() const { return outer_raw_; }
  std::string PublicName() const {
    return {choice_.config.PublicName.begin(), choice_.config.PublicName.end()};
  }
  const std::array<uint8_t, 32>& InnerRandom() const { return inner_random_; }

 private:
  EchChoice choice_;
  std::optional<hpke::Sender> sender_;
  ClientHello outer_;
  Bytes inner_raw_, outer_raw_;
  std::array<uint8_t, 32> inner_random_{};
};

// Server side: a key the server decrypts inner hellos with.
struct EchServerKey {
  Bytes config;       // the ECHConfig as published
  Bytes private_key;  // X25519
};
struct EchServerKeys {
  std::vector<EchServerKey> keys;
  // The ECHConfigList a client whose ECH was not accepted is told to use
  // next time; empty: none is sent.
  Bytes retry_configs;
};
using EchServerKeysPtr = std::shared_ptr<const EchServerKeys>;

// The server's half for one handshake: the first hello is opened with
// whichever key fits, a second one (after HelloRetryRequest) under the
// same HPKE context, as the client sealed it.
class EchServer {
 public:
  explicit EchServer(EchServerKeysPtr keys) : keys_(std::move(keys)) {}

  // The inner hello (ClientHelloInner, header included) when a key opens
  // the outer hello; nullopt: the handshake goes on with the outer hello.
  Result<std::optional<Bytes>> OpenFirst(ByteView outer_message);
  // After an accepted first hello the second must open too.
  Result<Bytes> OpenSecond(ByteView outer_message);

  bool Accepted() const { return context_.has_value(); }
  // The client asked for ECH but the outer hello is answered: the
  // server's retry configurations are due in EncryptedExtensions.
  bool OweRetryConfigs() const { return offered_ && !Accepted() && !keys_->retry_configs.empty(); }
  const Bytes& RetryConfigs() const { return keys_->retry_configs; }
  ByteView InnerRandom() const { return inner_random_; }
  size_t KeyIndex() const { return key_index_; }

  // The answers' parts: the acceptance confirmation in a HelloRetryRequest
  // (its ECH extension) or ServerHello (the random's last 8 bytes), given
  // the transcript before it; the retry configurations among the
  // EncryptedExtensions when they are due. Each does nothing when not due.
  void ConfirmHelloRetry(Hash h, ByteView transcript, ServerHello& hrr) const;
  void ConfirmServerHello(Hash h, ByteView transcript, ServerHello& sh) const;
  void AddRetryConfigs(std::vector<Extension>& encrypted_extensions) const;

 private:
  EchServerKeysPtr keys_;
  std::optional<hpke::RecipientContext> context_;
  uint16_t kdf_ = 0, aead_ = 0;
  uint8_t config_id_ = 0;
  bool offered_ = false;
  size_t key_index_ = 0;
  Bytes inner_random_;
};

struct EchOpened {
  Bytes inner;  // the ClientHelloInner message, header included
  size_t key_index = 0;
};
// Opens the outer hello's ECH extension with the key whose config id and
// suite fit. nullopt: the hello offers no ECH (or GREASE ECH) or no key
// opens it; the server then goes on with the outer hello.
Result<std::optional<EchOpened>> OpenOuterHello(ByteView outer_message, const std::vector<EchServerKey>& keys);

// The 8 confirmation bytes of a ServerHello (transcript: the inner hellos
// so far, then the ServerHello with the last 8 random bytes zeroed) or of a
// HelloRetryRequest (its ECH extension's 8 bytes zeroed).
Bytes EchConfirmation(Hash h, ByteView inner_random, ByteView transcript_before, ByteView server_hello, bool hrr);
// Offset of a hello message's extension body of `type` within the message
// (header included); nullopt when it has none.
std::optional<size_t> HelloExtensionOffset(ByteView message, uint16_t type, bool client);

}  // namespace nimbra::tlsengine
