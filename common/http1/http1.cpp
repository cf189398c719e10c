/*
 * Reads, parses and writes HTTP/1 heads and reads response bodies from a connection. ReadHead
 * collects bytes up to the blank line and returns any surplus as rest; its text then goes to
 * ParseRequest or ParseResponse, which share SplitHead. The surplus belongs to what follows the
 * head, so it must be handed to ReadBody, or rejoined with the connection by PutBack, before
 * anyone reads further. The Base64 helpers stand apart from this path.
 */
#include "common/http1/http1.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/net/wrappers.h"

namespace nimbra::http1 {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // Also keeps a zero byte away from strchr, which would match it against the end of its own
    // list.
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

bool HasControl(std::string_view s) {
  // The parameter is unsigned because bytes above 0x7f would be negative in a signed char and
  // count as control bytes; here they pass.
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// Splits the head into its first line and the field lines; fields are
// checked for a token name and no control bytes in the value.
Result<std::pair<std::string_view, Header>> SplitHead(std::string_view head) {
  auto eol = head.find('\n');
  if (eol == std::string_view::npos) return Fail(ErrMalformedHead);
  // Still a view into head, so the caller must keep that text alive while it uses the line.
  std::string_view first = Trim(head.substr(0, eol));
  head.remove_prefix(eol + 1);
  Header h;
  while (!head.empty()) {
    eol = head.find('\n');
    std::string_view line = head.substr(0, eol == std::string_view::npos ? head.size() : eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return Fail(ErrMalformedHead);  // obsolete folding
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return Fail(ErrMalformedHead);
    std::string_view name = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    // A blank before the colon, as in "Host : x", fails as well, since IsToken sees the name
    // untrimmed.
    if (!IsToken(name) || HasControl(value)) return Fail(ErrMalformedHead);
    h.Add(std::string(name), std::string(value));
  }
  return std::pair{first, std::move(h)};
}

void WriteFields(std::string& out, const Header& h) {
  for (const auto& [k, v] : h.Fields()) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "\r\n";
}

// Reads from the bytes kept in `rest` first, then from c.
class Source {
 public:
  // Holds references: rest shrinks in the caller's buffer as it is read, so what the reads leave
  // over stays there for the next user.
  Source(net::Conn& c, pool::Buffer& rest) : c_(c), rest_(rest) {}

  // Appends up to max bytes to out; an error at end of stream.
  Task<Result<size_t>> ReadSome(std::string& out, size_t max) {
    if (!rest_.Empty()) {
      size_t n = std::min(max, rest_.Len());
      out.append(reinterpret_cast<const char*>(rest_.Content().data()), n);
      rest_.Advance(n);
      if (rest_.Empty()) rest_.Release();
      co_return n;
    }
    size_t old = out.size();
    size_t want = std::min<size_t>(max, 16384);
    // The string grows first to give Read room, then shrinks to what arrived, or to its old size
    // on error. The address is taken after the resize, which may move the text.
    out.resize(old + want);
    auto r = co_await c_.Read(net::MutableBytes(reinterpret_cast<std::byte*>(out.data() + old), want));
    if (!r) {
      out.resize(old);
      co_return Fail(r.error());
    }
    out.resize(old + *r);
    co_return *r;
  }

  // Appends exactly n bytes.
  Task<Result<>> ReadExact(std::string& out, size_t n) {
    while (n > 0) {
      auto r = co_await ReadSome(out, n);
      if (!r) co_return Fail(r.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : r.error());
      n -= *r;
    }
    co_return Ok();
  }

  // One line without its CRLF, at most `limit` bytes.
  Task<Result<std::string>> ReadLine(size_t limit) {
    std::string line;
    for (;;) {
      std::string one;
      // One byte at a time, because bytes taken beyond the line feed could not be put back and
      // belong to the chunk data that follows.
      auto r = co_await ReadSome(one, 1);
      if (!r) co_return Fail(r.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : r.error());
      if (one[0] == '\n') break;
      line += one;
      if (line.size() > limit) co_return Fail(ErrMalformedChunk);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    co_return line;
  }

 private:
  net::Conn& c_;
  pool::Buffer& rest_;
};

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string CanonicalKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A letter is raised at the start and after a dash, the others lowered: "x-fORWARDED-for"
    // becomes "X-Forwarded-For".
    upper = c == '-';
  }
  return out;
}

// The first match wins. A missing field and an empty one both give an empty view; Has tells them
// apart. The view points into the stored value, so changing the fields can invalidate it.
std::string_view Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

void Header::Set(std::string name, std::string value) {
  // Removes every field of this name, so that one is left, at the end of the list. It must run
  // before name is moved from.
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Header::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string_view Request::Path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view StatusText(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

std::string Response::Status() const { return fmt::format("{} {}", status, reason); }

std::string Serialize(const Request& r) {
  std::string out = fmt::format("{} {} {}\r\n", r.method, r.target, r.proto);
  WriteFields(out, r.header);
  return out;
}

std::string Serialize(const Response& r) {
  std::string reason = r.reason.empty() ? std::string(StatusText(r.status)) : r.reason;
  std::string out = fmt::format("{} {} {}\r\n", r.proto, r.status, reason);
  WriteFields(out, r.header);
  return out;
}

Task<Result<Head>> ReadHead(net::Conn& c, size_t limit) {
  std::string text;
  size_t scanned = 0;
  for (;;) {
    size_t old = text.size();
    // text holds at most limit bytes here, as the check at the end of the loop returns above that,
    // so the subtraction does not wrap. With a limit of 8192 the blank line may end at byte 8196.
    size_t want = std::min<size_t>(4096, limit + 4 - old);
    if (want == 0) co_return Fail(ErrHeadTooLarge);
    text.resize(old + want);
    auto r = co_await c.Read(net::MutableBytes(reinterpret_cast<std::byte*>(text.data() + old), want));
    if (!r) {
      // A close before the first byte stays a plain EOF, so callers can tell an idle connection
      // ending from a head cut short.
      if (r.error().Is(ErrEOF) && old > 0) co_return Fail(ErrUnexpectedEOF);
      co_return Fail(r.error());
    }
    text.resize(old + *r);
    // The blank line can straddle two reads. With 100 bytes scanned the search restarts at 97, in
    // time for three of its four bytes at the end of the last read.
    size_t from = scanned > 3 ? scanned - 3 : 0;
    auto end = text.find("\r\n\r\n", from);
    if (end != std::string::npos) {
      Head h;
      size_t cut = end + 4;
      if (cut < text.size()) {
        h.rest = pool::Buffer(text.size() - cut);
        std::memcpy(h.rest.Data(), text.data() + cut, text.size() - cut);
        h.rest.Truncate(text.size() - cut);
      }
      text.resize(cut);
      h.text = std::move(text);
      co_return h;
    }
    scanned = text.size();
    if (text.size() > limit) co_return Fail(ErrHeadTooLarge);
  }
}

Result<Request> ParseRequest(std::string_view head) {
  NIMBRA_TRY(auto split, SplitHead(head));
  auto [first, header] = std::move(split);
  auto sp1 = first.find(' ');
  // Splits at the first and the last space. "GET /a b HTTP/1.1" gives the target "/a b", which the
  // check for a space below refuses; with a single space both positions agree.
  auto sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return Fail(ErrMalformedHead);
  Request r;
  r.method = std::string(first.substr(0, sp1));
  r.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  r.proto = std::string(first.substr(sp2 + 1));
  if (!IsToken(r.method) || r.target.empty() || HasControl(r.target) || r.target.find(' ') != std::string::npos ||
      !r.proto.starts_with("HTTP/1."))
    return Fail(ErrMalformedHead);
  r.header = std::move(header);
  return r;
}

Result<Response> ParseResponse(std::string_view head) {
  NIMBRA_TRY(auto split, SplitHead(head));
  auto [first, header] = std::move(split);
  auto sp1 = first.find(' ');
  if (sp1 == std::string_view::npos) return Fail(ErrMalformedHead);
  Response r;
  r.proto = std::string(first.substr(0, sp1));
  std::string_view rest = first.substr(sp1 + 1);
  auto sp2 = rest.find(' ');
  std::string_view code = rest.substr(0, sp2);
  r.reason = sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1));
  // For "20x" the parse stops at x with p short of the end, so the code is refused below. A
  // missing reason is accepted and stays empty.
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), r.status);
  if (!r.proto.starts_with("HTTP/1.") || code.size() != 3 || ec != std::errc() || p != code.data() + code.size())
    return Fail(ErrMalformedHead);
  r.header = std::move(header);
  return r;
}

net::ConnPtr PutBack(net::ConnPtr c, pool::Buffer rest) {
  if (rest.Empty()) return c;
  return net::NewCachedConn(std::move(c), std::move(rest));
}

Task<Result<std::string>> ReadBody(net::Conn& c, const Response& r, pool::Buffer& rest, size_t limit,
                                   bool keep_alive_only) {
  Source src(c, rest);
  std::string body;
  // These have no body whatever their fields say; waiting for one could hang or eat the next
  // response.
  if (r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) co_return body;
  // Looked at before Content-Length, so chunked framing wins when both are present.
  std::string_view te = r.header.Get("Transfer-Encoding");
  if (!te.empty()) {
    if (!EqualFold(te, "chunked")) co_return Fail(ErrMalformedChunk);
    for (;;) {
      NIMBRA_CO_TRY(auto line, co_await src.ReadLine(1024));
      std::string_view hex = line;
      // Drops a chunk extension: "1a;x=y" leaves "1a", 26 bytes.
      hex = hex.substr(0, hex.find(';'));
      hex = Trim(hex);
      size_t size = 0;
      auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
      if (hex.empty() || ec != std::errc() || p != hex.data() + hex.size()) co_return Fail(ErrMalformedChunk);
      if (size == 0) break;
      // Subtracts so that a huge size cannot overflow a sum; the first test keeps limit - size
      // from wrapping. With a limit of 100 and 90 bytes read, a chunk of 20 fails on 90 > 80.
      if (size > limit || body.size() > limit - size) co_return Fail(ErrBodyTooLarge);
      NIMBRA_CO_TRY_VOID(co_await src.ReadExact(body, size));
      NIMBRA_CO_TRY(auto crlf, co_await src.ReadLine(2));
      if (!crlf.empty()) co_return Fail(ErrMalformedChunk);
    }
    // Trailers end with an empty line.
    for (;;) {
      // Trailers are thrown away, but must be read so that the next response starts at the right
      // byte.
      NIMBRA_CO_TRY(auto line, co_await src.ReadLine(8192));
      if (line.empty()) break;
    }
    co_return body;
  }
  std::string_view cl = r.header.Get("Content-Length");
  if (!cl.empty()) {
    size_t n = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec != std::errc() || p != cl.data() + cl.size()) co_return Fail(ErrMalformedHead);
    if (n > limit) co_return Fail(ErrBodyTooLarge);
    NIMBRA_CO_TRY_VOID(co_await src.ReadExact(body, n));
    co_return body;
  }
  // Without a length the body ends when the peer closes, which leaves no connection to keep.
  if (keep_alive_only) co_return Fail(ErrMalformedHead);
  for (;;) {
    // Asks for up to one byte more than allowed, so a body of exactly limit bytes passes and a
    // longer one is noticed.
    auto got = co_await src.ReadSome(body, limit + 1 - body.size());
    if (!got) {
      if (got.error().Is(ErrEOF)) break;
      co_return Fail(got.error());
    }
    if (body.size() > limit) co_return Fail(ErrBodyTooLarge);
  }
  co_return body;
}

std::string Base64Encode(net::ConstBytes data, bool url, bool pad) {
  static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* a = url ? kUrl : kStd;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | uint32_t(data[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  size_t left = data.size() - i;
  // One byte over gives two characters and ==, two give three and =: "M" is "TQ==", "Ma" is
  // "TWE=".
  if (left) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (left == 2) v |= uint32_t(data[i + 1]) << 8;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    if (left == 2) out += a[(v >> 6) & 63];
    if (pad) out.append(left == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, bool url) {
  auto value = [url](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character left over holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return Failf("illegal base64 data at input byte {}", text.size());
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = value(text[i]);
    if (v < 0) return Failf("illegal base64 data at input byte {}", i);
    // Old bits fall off the top of acc, which does no harm as only the lowest ones are still
    // needed. "TWE" brings 18 bits: two bytes go out and the last two bits are dropped.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace nimbra::http1
