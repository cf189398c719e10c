// A small HTTP/1.1 message-head codec for the carriers and DNS over HTTPS:
// header fields in their order, request and response heads written in one
// piece, heads read from a stream with a size bound (bytes read past the head
// are handed back, never lost), and the two body framings a client meets
// (Content-Length and chunked). It keeps no state and closes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/pool/pool.h"

namespace nimbra::http1 {

inline const ErrorKind ErrHeadTooLarge{"http: message head too large"};
inline const ErrorKind ErrMalformedHead{"http: malformed message head"};
inline const ErrorKind ErrBodyTooLarge{"http: body too large"};
inline const ErrorKind ErrMalformedChunk{"http: malformed chunked encoding"};

bool EqualFold(std::string_view a, std::string_view b);
// "sec-websocket-key" -> "Sec-Websocket-Key".
std::string CanonicalKey(std::string_view name);

// Header fields in the order they are sent or were received; names compare
// without regard to case.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value, "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method = "GET";
  std::string target = "/";  // origin form: path and query
  std::string proto = "HTTP/1.1";
  Header header;

  // The target without its query.
  std::string_view Path() const;
};

struct Response {
  int status = 200;
  std::string reason;
  std::string proto = "HTTP/1.1";
  Header header;

  // "101 Switching Protocols": the code, a blank and the reason.
  std::string Status() const;
};

// The standard reason phrase of a status code ("" for unknown ones).
std::string_view StatusText(int status);

std::string Serialize(const Request& r);
std::string Serialize(const Response& r);

// One message head read from a stream: its text through the blank line and
// the bytes that came after it.
struct Head {
  std::string text;
  pool::Buffer rest;
};
Task<Result<Head>> ReadHead(net::Conn& c, size_t limit = 16384);

Result<Request> ParseRequest(std::string_view head);
Result<Response> ParseResponse(std::string_view head);

// c itself when rest is empty, else a stream that delivers rest first.
net::ConnPtr PutBack(net::ConnPtr c, pool::Buffer rest);

// The body of a response read from c (after its head; `rest` holds bytes
// already read), by Content-Length or chunked coding, at most `limit` bytes.
// A response without either framing reads to the end of the stream unless
// `keep_alive_only` is set, when it fails. Bytes after the body go back
// into rest.
Task<Result<std::string>> ReadBody(net::Conn& c, const Response& r, pool::Buffer& rest, size_t limit,
                                   bool keep_alive_only = false);

// Base64 (RFC 4648) in the standard or the URL-safe alphabet. Decoding
// takes padded and unpadded text alike.
std::string Base64Encode(net::ConstBytes data, bool url, bool pad);
Result<std::string> Base64Decode(std::string_view text, bool url);

}  // namespace nimbra::http1
