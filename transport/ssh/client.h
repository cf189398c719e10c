// An SSH client session (libssh2) over a stream the caller dialled, and
// "direct-tcpip" channels on it as streams.
//
// libssh2 runs non-blocking with our own send and receive callbacks: it never
// sees a socket, so the server connection may be any net::Conn (a proxy hop
// included). A session is not thread-safe, so every libssh2 call of one
// session runs on the executor of its connection; a channel used from another
// executor hops there for each operation. The package never closes the stream
// it was given except when the session ends or is closed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/conn.h"

namespace nimbra::ssh {

inline const ErrorKind ErrParseHostKey{"parse host key"};
inline const ErrorKind ErrHostKeyMismatch{"host key mismatch"};
inline const ErrorKind ErrHandshake{"ssh handshake failed"};
inline const ErrorKind ErrAuth{"ssh authentication failed"};
inline const ErrorKind ErrChannel{"ssh channel failed"};
inline const ErrorKind ErrPrivateKey{"ssh private key"};

// A public key in its wire encoding (the blob of an authorized-keys line).
struct PublicKey {
  std::string type;  // the key type named inside the blob
  std::string blob;
  bool operator==(const PublicKey&) const = default;
};

// One line of an authorized-keys file: options (skipped), key type, Base64
// blob, comment. The error names what was wrong with the line.
Result<PublicKey> ParseAuthorizedKey(std::string_view line);
// The key type named at the start of a wire blob ("" when malformed).
std::string KeyTypeOf(std::string_view blob);
std::string EncodeBase64(std::string_view raw);

// Loads a PEM private key (any format libssh2 reads) with its passphrase
// exactly as a session will, without any network.
Result<> CheckPrivateKey(std::string_view pem, std::string_view passphrase);

struct ClientConfig {
  std::string user;
  std::string private_key;  // PEM text; empty: no public-key method
  std::string passphrase;
  std::string password;     // empty: no password method
  // Accepted server keys; empty accepts any key.
  std::vector<PublicKey> host_keys;
  // Offered host-key algorithms in order; empty: the library's list.
  std::vector<std::string> host_key_algorithms;
  std::string banner;  // our identification line, without CR LF
};

class Client;
using ClientPtr = std::shared_ptr<Client>;

class Client {
 public:
  virtual ~Client() = default;

  // Key exchange, host-key check and user authentication over c; runs on
  // c's executor. On failure c is closed.
  static Task<Result<ClientPtr>> Handshake(net::ConnPtr c, std::shared_ptr<const ClientConfig> cfg);

  // A "direct-tcpip" channel to host:port; callable from any executor. The
  // stream's executor is the caller's.
  virtual Task<Result<net::ConnPtr>> DialTCP(std::string host, uint16_t port) = 0;
  // Completes when the connection has ended (server, network or Close).
  virtual Task<void> Wait() = 0;
  // Ends the connection; thread-safe and idempotent.
  virtual Result<> Close() = 0;
  virtual bool Ended() const = 0;
  // The server's key as it was presented in the handshake.
  virtual PublicKey ServerKey() const = 0;
};

}  // namespace nimbra::ssh
