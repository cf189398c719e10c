// The sniffers' readers: pure functions over bytes a dispatcher peeked or a
// flow carried. They never read past the bytes they are given and keep no
// state; the QUIC reader hands the CRYPTO frames it found to its caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/pool/pool.h"

namespace nimbra::sniffer {

using View = std::span<const uint8_t>;

inline const ErrorKind ErrNoClue{"not enough information for making a decision"};
inline const ErrorKind ErrNotHTTPMethod{"not an HTTP method"};
inline const ErrorKind ErrNotHTTPRequest{"not an HTTP request"};
inline const ErrorKind ErrHostIsIP{"host is ip"};
inline const ErrorKind ErrNotTLSHeader{"not TLS header"};
inline const ErrorKind ErrNotClientHello{"not client hello"};
// Carried beside ErrNoClue when the data tells how many bytes are needed.
inline const ErrorKind ErrNeedAtLeastData{"need at least data"};
inline const ErrorKind ErrNotQUIC{"not QUIC"};
inline const ErrorKind ErrNotQUICInitial{"not QUIC initial packet"};
inline const ErrorKind ErrShortBuffer{"short buffer"};

// The Host of a plain HTTP/1 request head: after a well-formed request line
// ("METHOD SP target SP HTTP/d.d"), the first Host header line, taken as soon
// as it ends (LF, or CRLF); the blank line that ends the head ends the search.
// A line not ended within the bytes is the no-clue error.
Result<std::string> SniffHTTP(View data);

// The server name of the TLS ClientHello in the first record. When the
// record is longer than the data, *need (if given) is set to the total
// length wanted and the error is ErrNoClue with ErrNeedAtLeastData.
Result<std::string> SniffTLS(View data, size_t* need = nullptr);
// The server name of one handshake message holding a ClientHello.
Result<std::string> ReadClientHello(View msg);

// Whether the text is a usable domain name: 1 to 253 characters (254 with a
// final dot), labels of 1 to 63 letters, digits, '-' or '_' without a '-' at
// either end, and not all digits.
bool IsDomainName(std::string_view host);

// One CRYPTO frame of a QUIC Initial packet; data points into the plaintext.
struct CryptoFrame {
  uint64_t offset = 0;
  View data;
};

// What one datagram held for the QUIC sniffer.
enum class QuicPacket {
  kOther,    // a long-header packet that is no Initial: ignore it, go on
  kInitial,  // decrypted; frames lists its CRYPTO frames
};

inline constexpr size_t kQuicWorkSize = 16384;

// Removes header and packet protection of a client Initial (QUIC v1 or
// draft 29) into `work` (kQuicWorkSize bytes) and lists its CRYPTO frames.
// Any failure ends the watch of a flow.
Result<QuicPacket> ReadQuicInitial(View packet, std::span<uint8_t> work, std::vector<CryptoFrame>& frames);

// Walks the frames of a decrypted Initial (PADDING, PING, ACK, CRYPTO,
// CONNECTION_CLOSE), listing its CRYPTO frames.
Result<> ReadQuicFrames(View plain, std::vector<CryptoFrame>& frames);

// The CRYPTO stream of a flow, reassembled in one bounded buffer.
class CryptoStream {
 public:
  static constexpr uint64_t kMax = 16384;
  // Copies one frame in (later bytes overwrite earlier ones); ErrShortBuffer
  // when it ends beyond kMax.
  Result<> Add(uint64_t offset, View data);
  // Whether the stream holds one whole handshake message from offset 0.
  bool Complete() const;
  View Bytes() const { return {reinterpret_cast<const uint8_t*>(buf_.Data()), len_}; }
  size_t Stretches() const { return ranges_.size(); }
  // Gives the buffer back to the pool.
  void Clear();

 private:
  struct Range {
    uint64_t start, end;
  };
  pool::Buffer buf_;  // taken at the first frame; len_ is the greatest end
  size_t len_ = 0;
  std::vector<Range> ranges_;
};

}  // namespace nimbra::sniffer
