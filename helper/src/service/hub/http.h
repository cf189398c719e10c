// A small HTTP/1.1 server-side codec: request heads, bodies by length or
// chunks, and responses. The helper speaks to a handful of local callers;
// this is all of HTTP it needs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbra::helper::http {

inline constexpr size_t kMaxHead = 16 * 1024;
inline constexpr size_t kMaxBody = 64 * 1024;

struct Request {
  std::string method, target;
  int minor = 1;  // HTTP/1.<minor>
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Header names compare without regard to case.
  std::optional<std::string_view> Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
  bool KeepAlive() const;
  bool HasToken(std::string_view name, std::string_view token) const;
};

enum class BodyKind { kNone, kLength, kChunked };

struct HeadResult {
  int status = 0;  // 0 on success, else the status to refuse with
  Request request;
  BodyKind body = BodyKind::kNone;
  size_t length = 0;
};

// Where the head ends (just past its blank line) in `in`, or nothing yet.
std::optional<size_t> FindHeadEnd(std::string_view in);
// Parses a complete head (ending in its blank line).
HeadResult ParseHead(std::string_view head);

enum class ChunkState { kNeedMore, kDone, kError, kTooLarge };
// Decodes a chunked body from the start of `in`; on kDone `out` holds the
// body and `used` the bytes it took, trailers included.
ChunkState DecodeChunked(std::string_view in, std::string& out, size_t& used);

std::string_view Reason(int status);
std::string Response(int status, std::string_view content_type, std::string_view body, bool keep_alive,
                     bool head_only);

// The first segment of the target's path: "/ping/x?y" gives "ping".
std::string_view FirstSegment(std::string_view target);

}  // namespace nimbra::helper::http
