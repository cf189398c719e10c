// RESTLS client: a TLS handshake with a real web site, relayed by the
// server, carries the password's tag in the session id; the server proves
// itself by masking the first protected record it relays, and the stream
// then goes in authenticated records whose lengths follow a script.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "common/task/context.h"
#include "component/tlsengine/client_handshake.h"
#include "component/tlsengine/wire.h"

namespace nimbra::restls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline const ErrorKind ErrUnauthenticated{"restls: the server did not prove the password"};
inline const ErrorKind ErrRecord{"restls: bad record"};

inline constexpr size_t kTlsHeader = 5;
inline constexpr size_t kAuthLen = 8;
// AUTH, masked length, masked command.
inline constexpr size_t kRecordHeader = kAuthLen + 4;
// Data and padding of one record: a TLS 1.3 record's plaintext at most.
inline constexpr size_t kMaxBody = 16384 - kRecordHeader;
// Most lines a script may have; they are kept per proxy.
inline constexpr size_t kMaxScriptLines = 1024;
inline constexpr uint8_t kMaxResponse = 127;

using Key = std::array<uint8_t, 32>;
Key DeriveKey(std::string_view password);
// The keyed hash over the concatenated parts.
std::array<uint8_t, 32> Mac(const Key& k, std::initializer_list<ByteView> parts);

struct ScriptLine {
  uint16_t length = 0;
  uint16_t range = 0;  // the length is drawn from [length, length + range) per record
  uint8_t response = 0;
};
using Script = std::vector<ScriptLine>;
inline constexpr std::string_view kDefaultScript = "250?100<1,350~100<1,600~100,300~200,300~100";
// Spaces are dropped; "L?R" is drawn once, here. Lengths stay within
// kMaxBody, a response count within kMaxResponse.
Result<Script> ParseScript(std::string_view text, std::mt19937_64& rng);

enum class Direction { kClientToServer, kServerToClient };

struct Command {
  uint8_t kind = 0;  // 0: none, 1: answer with `n` records
  uint8_t n = 0;
};

// What both ends of a connection agreed on in the handshake.
struct Session {
  Key key{};
  std::array<uint8_t, 32> server_random{};
  bool tls13 = false;
  // The client's Finished record, bound into its first record (TLS 1.3 and
  // a resumed TLS 1.2 session; empty for a full TLS 1.2 handshake).
  Bytes client_finished;
  // TLS 1.2 AES-GCM: records carry an explicit nonce, counter + 1: always
  // toward the server, toward the client when the server's Finished had a
  // zero one.
  bool nonce_to_server = false;
  bool nonce_to_client = false;
};

// Appends one record of `data` padded with `padding` random bytes.
void SealRecord(Bytes& out, const Session& s, Direction d, uint64_t counter, bool first, ByteView data, size_t padding,
                Command cmd);
struct Opened {
  ByteView data;
  Command cmd;
};
// Opens one whole record (header included); ErrRecord when its tag is not
// ours or its fields do not fit.
Result<Opened> OpenRecord(ByteView rec, const Session& s, Direction d, uint64_t counter, bool first);

// The session id of a TLS 1.3 hello: the tag of its key shares and PSK
// identities (bodies of those extensions; psk may be empty), then random.
Result<std::array<uint8_t, 32>> SessionId13(const Key& k, ByteView key_share_body, ByteView psk_body);

// The TLS 1.2 form: slices of the tags of the ECDHE public keys the client
// committed to for X25519, P-256 and P-384, and of the session ticket the
// hello carries when it offers one to resume.
std::array<uint8_t, 32> SessionId12(const Key& k, ByteView x25519, ByteView p256, ByteView p384,
                                    ByteView ticket = {});

struct ServerHelloFacts {
  std::array<uint8_t, 32> random{};
  uint16_t suite = 0;
  bool tls13 = false;
};
// The ServerHello opening the server's first handshake record.
std::optional<ServerHelloFacts> ParseServerHello(ByteView record);
// The TLS 1.2 suites whose records carry an explicit nonce.
bool GcmSuite12(uint16_t suite);

struct Config {
  std::string Host;
  std::string Password;
  std::string VersionHint;
  std::string Script;  // empty: kDefaultScript
  std::string ClientFingerprint;
};

// The last TLS 1.2 session a server's ticket lets a proxy resume.
class TicketStore {
 public:
  std::shared_ptr<const tlsengine::ClientSession12> Get() const;
  void Put(tlsengine::ClientSession12 s);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const tlsengine::ClientSession12> last_;
};

struct ClientConfig {
  std::string host;
  Key key{};
  Script script;
  std::string fingerprint;
  bool tls12 = false;
  std::shared_ptr<TicketStore> tickets = std::make_shared<TicketStore>();
};
using ClientConfigPtr = std::shared_ptr<const ClientConfig>;
Result<ClientConfigPtr> NewClientConfig(const Config& c);

// The stream over conn once the handshake is done; bytes read past the
// handshake, if any, come first.
net::ConnPtr NewDataConn(net::ConnPtr conn, Session s, ClientConfigPtr cfg, ByteView ahead = {});

// The handshake through the server over a dialled connection; the result
// is the data stream. The connection is left to the caller on failure.
Task<Result<net::ConnPtr>> NewRestls(task::Context ctx, net::ConnPtr conn, ClientConfigPtr cfg);

}  // namespace nimbra::restls
