/*
 * Parses HTTP/1.x requests from text already received and builds the answers; it does no input or
 * output and keeps no state between calls. FindHeadEnd tells whether a whole head has arrived,
 * ParseHead turns those bytes into a Request and says how its body is framed, and DecodeChunked
 * unpacks a chunked body. Refusals travel as an HTTP status in the HeadResult, or as a ChunkState
 * for chunked bodies. Line ends may be CRLF or a bare LF throughout.
 */
#include "helper/src/service/hub/http.h"

#include <strings.h>

#include <cctype>
#include <charconv>

namespace nimbra::helper::http {

namespace {

bool IsTchar(char c) {
  // The cast matters: isalnum is undefined for negative values, which a plain char above 0x7F may
  // have.
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Next line of the head without its CRLF (or bare LF).
std::string_view NextLine(std::string_view& in) {
  auto nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

HeadResult Refused(int status) {
  HeadResult r;
  r.status = status;
  return r;
}

}  // namespace

// Returns the first match, as a view that lives as long as the request's headers stay unchanged.
std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return std::string_view(v);
  return std::nullopt;
}

size_t Request::HeaderCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& h : headers) n += EqualFold(h.first, name);
  return n;
}

// Looks through every header of that name and each item of its comma list, so "keep-alive,
// Upgrade" holds both tokens.
bool Request::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : headers) {
    if (!EqualFold(k, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (EqualFold(TrimOws(rest.substr(0, comma)), token)) return true;
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
  }
  return false;
}

// A close token wins over keep-alive. Without either, HTTP/1.1 stays open and HTTP/1.0 closes.
bool Request::KeepAlive() const {
  if (HasToken("Connection", "close")) return false;
  return minor >= 1 || HasToken("Connection", "keep-alive");
}

// Returns the offset just past the blank line, or nothing while it has not arrived: "A\r\n\r\n"
// has its first newline at 2 and gives 5.
std::optional<size_t> FindHeadEnd(std::string_view in) {
  for (size_t i = in.find('\n'); i != std::string_view::npos; i = in.find('\n', i + 1)) {
    if (i + 1 < in.size() && in[i + 1] == '\n') return i + 2;
    if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

// Expects the head with its closing blank line, as FindHeadEnd measures it; a head that runs out
// before that line gets 400.
HeadResult ParseHead(std::string_view head) {
  HeadResult r;
  // Blank lines before the request line are tolerated (RFC 9112, 2.2).
  while (head.starts_with("\r\n") || head.starts_with("\n")) head.remove_prefix(head[0] == '\r' ? 2 : 1);
  std::string_view line = NextLine(head);
  auto sp1 = line.find(' ');
  // The line is split at its first two spaces. In "GET /a b HTTP/1.1" the version becomes "b
  // HTTP/1.1", which fails the length check of 8 and gives 400.
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Refused(400);
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (method.empty() || target.empty()) return Refused(400);
  for (char c : method)
    if (!IsTchar(c)) return Refused(400);
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7F) return Refused(400);
  if (version.size() != 8 || !version.starts_with("HTTP/") || !std::isdigit(static_cast<unsigned char>(version[5])) ||
      version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[7])))
    return Refused(400);
  // A well-formed version with another major number, such as HTTP/2.0, gets 505 instead of 400.
  if (version[5] != '1') return Refused(505);
  r.request.method = method;
  r.request.target = target;
  r.request.minor = version[7] - '0';
  for (;;) {
    if (head.empty()) return Refused(400);
    line = NextLine(head);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return Refused(400);  // obsolete line folding
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Refused(400);
    // A space before the colon, as in "Host : x", is part of the name here and is refused, since a
    // space is no token character.
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!IsTchar(c)) return Refused(400);
    std::string_view value = TrimOws(line.substr(colon + 1));
    // Read as unsigned, bytes from 0x80 up pass, while control characters other than tab are
    // refused, a carriage return inside the value included.
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7F) return Refused(400);
    r.request.headers.emplace_back(std::string(name), std::string(value));
  }
  const Request& q = r.request;
  // With both framings present, or the coding given twice, two readers could disagree on where the
  // body ends, so the request is refused. "gzip, chunked" gets 501.
  if (q.HeaderCount("Transfer-Encoding")) {
    // Only chunked is understood, and only as the last coding.
    if (q.HeaderCount("Content-Length") || q.HeaderCount("Transfer-Encoding") != 1) return Refused(400);
    std::string_view te = *q.Header("Transfer-Encoding");
    if (!EqualFold(te, "chunked")) return Refused(501);
    r.body = BodyKind::kChunked;
    return r;
  }
  std::optional<size_t> length;
  for (const auto& [k, v] : q.headers) {
    if (!EqualFold(k, "Content-Length")) continue;
    size_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must be digits: "5, 5" stops at the comma and "+5" at the sign. A number too
    // large for size_t also ends here, with 400 rather than 413.
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return Refused(400);
    // Repeated headers are accepted only when they give the same number.
    if (length && *length != n) return Refused(400);
    length = n;
  }
  if (length && *length > kMaxBody) return Refused(413);
  // A length of 0 is treated like no length at all: body keeps its default.
  if (length && *length > 0) {
    r.body = BodyKind::kLength;
    r.length = *length;
  }
  return r;
}

// Decodes from the start of in on every call, so after kNeedMore the caller passes the same bytes
// again with more appended. out is complete and used is set only on kDone. For
// "5\r\nhello\r\n0\r\n\r\n" out is "hello" and used is 15.
ChunkState DecodeChunked(std::string_view in, std::string& out, size_t& used) {
  out.clear();
  size_t at = 0;
  for (;;) {
    auto nl = in.find('\n', at);
    // A size line may stay unfinished for 1024 bytes at most, so a sender that never ends it is
    // not buffered without limit.
    if (nl == std::string_view::npos) return in.size() - at > 1024 ? ChunkState::kError : ChunkState::kNeedMore;
    std::string_view line = in.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = line.substr(0, line.find(';'));  // chunk extensions are ignored
    line = TrimOws(line);
    size_t size = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    // A sign, an "0x" prefix, an empty line or a number beyond size_t is an error.
    if (ec != std::errc() || end != line.data() + line.size() || line.empty()) return ChunkState::kError;
    at = nl + 1;
    if (size == 0) break;
    // Testing size alone first keeps the sum after it from overflowing.
    if (size > kMaxBody || out.size() + size > kMaxBody) return ChunkState::kTooLarge;
    // The extra byte is the shortest line end, a bare LF. When just the CR of a CRLF has arrived,
    // the last checks below ask for more.
    if (in.size() - at < size + 1) return ChunkState::kNeedMore;
    out.append(in.substr(at, size));
    at += size;
    if (in.substr(at).starts_with("\r\n")) at += 2;
    else if (in.substr(at).starts_with("\n")) at += 1;
    else if (in.size() - at < 2) return ChunkState::kNeedMore;
    else return ChunkState::kError;
  }
  // Trailer fields, then the blank line.
  for (;;) {
    // Trailer fields are skipped without being parsed or kept.
    auto nl = in.find('\n', at);
    if (nl == std::string_view::npos) return in.size() - at > kMaxHead ? ChunkState::kError : ChunkState::kNeedMore;
    std::string_view line = in.substr(at, nl - at);
    at = nl + 1;
    if (line.empty() || line == "\r") break;
  }
  // Bytes of in from this offset on are not part of this body.
  used = at;
  return ChunkState::kDone;
}

std::string_view Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// content-length gives the full body size even when head_only leaves the body out, so an answer to
// HEAD carries the same length as one to GET.
std::string Response(int status, std::string_view content_type, std::string_view body, bool keep_alive,
                     bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(Reason(status)) + "\r\n";
  if (!content_type.empty()) out += "content-type: " + std::string(content_type) + "\r\n";
  out += "content-length: " + std::to_string(body.size()) + "\r\n";
  if (!keep_alive) out += "connection: close\r\n";
  out += "\r\n";
  if (!head_only) out += body;
  return out;
}

// "/start/x?y=1" gives "start". The query goes first, so a slash inside it cannot matter; "/" and
// a target without a leading slash give an empty view.
std::string_view FirstSegment(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  if (!target.starts_with('/')) return {};
  target.remove_prefix(1);
  return target.substr(0, target.find('/'));
}

}  // namespace nimbra::helper::http
