/*
 * Disguises a stream by dressing its first bytes in each direction as an HTTP upgrade or a TLS
 * handshake. In HTTP mode only the first write and first read of an end differ, and raw bytes
 * follow; in TLS mode the later data stays framed in application-data records. Each wrapper keeps
 * separate flags for its two directions, so neither waits for the other. The readers skip fixed
 * numbers of bytes that mirror what the hello builders write, so a builder and the reader at the
 * opposite end must change together.
 */
#include "transport/simple-obfs/obfs.h"

#include <array>
#include <cstring>
#include <ctime>
#include <random>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace nimbra::obfs {
namespace {

// Bounds both the search for the end of a head and the Content-Length that is believed.
constexpr size_t kMaxHead = 32 * 1024;
constexpr size_t kRecord = 16384;

std::string RandomKey() {
  // 16 bytes encode to 24 characters and a terminating NUL, which fits the 32-byte buffer; the
  // returned length leaves the NUL out.
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  unsigned char out[32];
  int n = EVP_EncodeBlock(out, raw, sizeof raw);
  std::string s(reinterpret_cast<char*>(out), n);
  for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;  // URL-safe, padded
  return s;
}

// Both bounds are included. Each thread has its own generator, so calls need no lock.
int Uniform(int lo, int hi) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// Two numbers fixed for the process, shown in every server response.
const std::pair<int, int>& ServerVersion() {
  static const std::pair<int, int> v{Uniform(0, 10), Uniform(0, 11)};
  return v;
}

// Returns the index just past the blank line, where the body starts, or npos while the head is
// incomplete.
size_t FindHeadEnd(std::string_view s) {
  auto p = s.find("\r\n\r\n");
  return p == std::string_view::npos ? std::string_view::npos : p + 4;
}

// Bytes already read past a head, handed out before the connection is read
// again.
class HeldBytes {
 public:
  void Set(std::string s) {
    held_ = std::move(s);
    off_ = 0;
  }
  size_t Take(net::MutableBytes buf) {
    // Zero means nothing is held, and the callers then turn to the connection.
    if (off_ >= held_.size()) return 0;
    size_t n = std::min(buf.size(), held_.size() - off_);
    std::memcpy(buf.data(), held_.data() + off_, n);
    off_ += n;
    // Swapping with a temporary gives the memory back, which clear() need not do. off_ keeps its
    // old value, which is not below the new size of 0, so later calls return at once.
    if (off_ == held_.size()) std::string().swap(held_);
    return n;
  }

 private:
  std::string held_;
  size_t off_ = 0;
};

// Reads until the head's blank line (within kMaxHead); returns everything
// read, the head first.
Task<Result<std::string>> ReadHead(net::Conn& c) {
  std::string in;
  std::array<std::byte, 4096> buf;
  while (FindHeadEnd(in) == std::string_view::npos) {
    // Tested before each read, so the text can pass the limit by up to one buffer: 32768 + 4096
    // bytes at most.
    if (in.size() > kMaxHead) co_return Fail(ErrHeadTooLong);
    auto r = co_await c.Read(buf);
    if (!r) co_return Fail(r.error());
    in.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return in;
}

// The client end of HTTP mode. The first Write sends its payload as the body of an upgrade
// request, and the first Read takes the response head off; afterwards both pass straight through.
class HTTPObfs final : public net::WrapperConn {
 public:
  HTTPObfs(net::ConnPtr c, std::string host, std::string port)
      : WrapperConn(std::move(c)), host_(std::move(host)), port_(std::move(port)) {}

  Task<Result<size_t>> Write(net::ConstBytes b) override {
    if (!first_request_) co_return co_await conn_->Write(b);
    // Cleared before the write, so the request head is built once, even if this write fails.
    first_request_ = false;
    // Port 80 is the default of HTTP and is left out of the Host line; any other port is appended,
    // as in "host:8080".
    std::string req = "GET / HTTP/1.1\r\nHost: " + (port_ == "80" ? host_ : host_ + ":" + port_) + "\r\n";
    req += fmt::format("User-Agent: curl/7.{}.{}\r\n", Uniform(0, 53), Uniform(0, 1));
    if (!b.empty()) req += fmt::format("Content-Length: {}\r\n", b.size());
    req += "Connection: Upgrade\r\nSec-Websocket-Key: " + RandomKey() + "\r\nUpgrade: websocket\r\n\r\n";
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
    auto w = co_await conn_->Write(net::AsBytes(req));
    if (!w) co_return Fail(w.error());
    // Counts the caller's bytes only; the head in front of them is not reported.
    co_return b.size();
  }

  Task<Result<size_t>> Read(net::MutableBytes b) override {
    if (size_t n = held_.Take(b)) co_return n;
    if (first_response_) {
      // The whole head, even when it arrives in pieces.
      auto in = co_await ReadHead(*conn_);
      if (!in) co_return Fail(in.error());
      first_response_ = false;
      // What arrived behind the head is already stream data. It is held back and served first, in
      // as many reads as the caller's buffer needs.
      held_.Set(in->substr(FindHeadEnd(*in)));
      if (size_t n = held_.Take(b)) co_return n;
    }
    co_return co_await conn_->Read(b);
  }

 private:
  std::string host_, port_;
  HeldBytes held_;
  bool first_request_ = true;
  bool first_response_ = true;
};

// The server end of HTTP mode. The first Read takes the request apart and hands out its body; the
// first Write puts a 101 response in front of its payload.
class HTTPObfsServer final : public net::WrapperConn {
 public:
  explicit HTTPObfsServer(net::ConnPtr c) : WrapperConn(std::move(c)) {}

  Task<Result<size_t>> Read(net::MutableBytes b) override {
    if (size_t n = held_.Take(b)) co_return n;
    if (first_request_) {
      auto in = co_await ReadHead(*conn_);
      if (!in) co_return Fail(in.error());
      // Cannot be npos, as ReadHead returns successfully only once the blank line is there.
      size_t end = FindHeadEnd(*in);
      std::string_view head(in->data(), end);
      if (!head.starts_with("GET ") || !HasUpgrade(head)) co_return Fail(ErrBadRequest);
      size_t len = ContentLength(head);
      std::string body = in->substr(end);
      // The body as the request says; bytes behind it belong to the stream.
      while (body.size() < len) {
        std::array<std::byte, 4096> buf;
        auto r = co_await conn_->Read(buf);
        if (!r) co_return Fail(r.error());
        body.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
      first_request_ = false;
      // May hold more than len bytes when the first reads brought extra data; with a length of 4
      // and 10 bytes behind the head, all 10 are handed out.
      held_.Set(std::move(body));
      if (size_t n = held_.Take(b)) co_return n;
    }
    co_return co_await conn_->Read(b);
  }

  Task<Result<size_t>> Write(net::ConstBytes b) override {
    if (!first_response_) co_return co_await conn_->Write(b);
    char date[64];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %Z", &tm);
    auto [minor, patch] = ServerVersion();
    std::string head = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.{}.{}\r\nDate: {}\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
        minor, patch, date, RandomKey());
    head.append(reinterpret_cast<const char*>(b.data()), b.size());
    auto w = co_await conn_->Write(net::AsBytes(head));
    if (!w) co_return Fail(w.error());
    first_response_ = false;
    co_return b.size();
  }

 private:
  // Starts at the end of the request line, so that line is never taken for a header. Names match
  // without regard to case, and leading spaces are cut from the value: "content-length: 42" gives
  // "42". The result points into head and is empty when the header is absent.
  static std::string_view Header(std::string_view head, std::string_view name) {
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
      size_t start = pos + 2;
      size_t end = head.find("\r\n", start);
      if (end == std::string_view::npos) break;
      auto line = head.substr(start, end - start);
      auto colon = line.find(':');
      if (colon != std::string_view::npos && colon == name.size() &&
          std::equal(name.begin(), name.end(), line.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        auto v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return v;
      }
      pos = end;
    }
    return {};
  }
  static bool HasUpgrade(std::string_view head) { return Header(head, "Connection") == "Upgrade"; }
  static size_t ContentLength(std::string_view head) {
    auto v = Header(head, "Content-Length");
    size_t n = 0;
    // Stops at the first character that is not a digit, so "12x" gives 12, and a missing header
    // gives 0.
    for (char c : v) {
      if (c < '0' || c > '9') break;
      n = n * 10 + size_t(c - '0');
      // Returning here also keeps the arithmetic from overflowing, as n is at most 32768 before
      // each multiplication.
      if (n > kMaxHead) return kMaxHead;  // bounded: one disguised write
    }
    return n;
  }

  HeldBytes held_;
  bool first_request_ = true;
  bool first_response_ = true;
};

// --- TLS mode -------------------------------------------------------------------

void Put16(std::string& s, size_t v) {
  // Big-endian, keeping the low 16 bits only, so callers have to pass values up to 65535.
  s.push_back(char(v >> 8));
  s.push_back(char(v));
}
std::string RandomText(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), int(n));
  return s;
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v >> 16);
  Put16(s, v & 0xFFFF);
}

// Record framing shared by both sides: skip a fixed number of bytes, then a
// 2-byte length and that many payload bytes (handed out over several reads
// when the caller's buffer is smaller).
class TlsRecords {
 public:
  // `skip` is the number of bytes before the length field of the next record. It counts only when
  // no payload is left over; otherwise the call goes on with the current record and reads no
  // header.
  Task<Result<size_t>> Read(net::Conn& c, net::MutableBytes b, size_t skip) {
    // Empty records are skipped in this loop: a peer that sends them
    // without end costs no memory.
    while (remain_ == 0) {
      std::array<std::byte, 256> scratch;
      while (skip > 0) {
        size_t n = std::min(skip, scratch.size());
        auto r = co_await net::ReadFull(c, net::MutableBytes(scratch.data(), n));
        if (!r) co_return Fail(r.error());
        skip -= n;
      }
      std::byte len[2];
      auto r = co_await net::ReadFull(c, len);
      if (!r) co_return Fail(r.error());
      remain_ = size_t(len[0]) << 8 | size_t(len[1]);
      // After an empty record an ordinary one follows, with 3 bytes of type and version before its
      // length, whatever the first skip was.
      skip = 3;
    }
    co_return co_await Remain(c, b);
  }
  bool Remaining() const { return remain_ > 0; }

 private:
  Task<Result<size_t>> Remain(net::Conn& c, net::MutableBytes b) {
    // Capped at the rest of this record, so a read never runs into the next header. It may return
    // less, and remain_ drops by what really came.
    auto r = co_await c.Read(b.first(std::min(b.size(), remain_)));
    if (!r) co_return Fail(r.error());
    remain_ -= *r;
    co_return *r;
  }
  size_t remain_ = 0;
};

// Cuts the data into records and replaces the first record of the connection with a hello that
// carries the payload. hello_due is the caller's own flag, cleared here as the hello is made.
Task<Result<size_t>> WriteRecords(net::Conn& c, net::ConstBytes b, bool& hello_due,
                                  const std::function<std::string(net::ConstBytes)>& hello) {
  size_t off = 0;
  // Empty input writes nothing and leaves the hello due, so a hello carries at least one payload
  // byte.
  while (off < b.size()) {
    // 40000 bytes go out as 16384, 16384 and 7232.
    size_t n = std::min(kRecord, b.size() - off);
    auto piece = b.subspan(off, n);
    std::string out;
    if (hello_due) {
      hello_due = false;
      out = hello(piece);
    } else {
      out = "\x17\x03\x03";
      Put16(out, n);
      out.append(reinterpret_cast<const char*>(piece.data()), n);
    }
    auto w = co_await c.Write(net::AsBytes(out));
    // Records sent before the failure are not reported; the caller learns the error alone.
    if (!w) co_return Fail(w.error());
    off += n;
  }
  co_return b.size();
}

class TLSObfs final : public net::WrapperConn {
 public:
  TLSObfs(net::ConnPtr c, std::string server) : WrapperConn(std::move(c)), server_(std::move(server)) {}
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    std::function<std::string(net::ConstBytes)> hello = [this](net::ConstBytes p) {
      return MakeClientHello(p, server_, uint32_t(std::time(nullptr)));
    };
    co_return co_await WriteRecords(*conn_, b, first_request_, hello);
  }
  Task<Result<size_t>> Read(net::MutableBytes b) override {
    // An ordinary record has type and version, 3 bytes, before its length.
    size_t skip = 3;
    if (first_response_ && !rec_.Remaining()) {
      first_response_ = false;
      // MakeServerHello puts 105 bytes before the payload length: 76 up to the end of the session
      // id and 29 from its table.
      skip = 105;
    }
    co_return co_await rec_.Read(*conn_, b, skip);
  }

 private:
  std::string server_;
  TlsRecords rec_;
  bool first_request_ = true;
  bool first_response_ = true;
};

// The server end of TLS mode. Its reads go through three stages: the payload inside the
// ClientHello, then the remainder of that hello, which is thrown away, then ordinary records.
class TLSObfsServer final : public net::WrapperConn {
 public:
  explicit TLSObfsServer(net::ConnPtr c) : WrapperConn(std::move(c)) {}
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    std::function<std::string(net::ConstBytes)> hello = [](net::ConstBytes p) {
      return MakeServerHello(p, uint32_t(std::time(nullptr)));
    };
    co_return co_await WriteRecords(*conn_, b, first_response_, hello);
  }
  Task<Result<size_t>> Read(net::MutableBytes b) override {
    // Comes before the stage checks: the payload of the hello has to be drained before the bytes
    // behind it can be skipped, even if that takes several reads.
    if (rec_.Remaining()) co_return co_await rec_.Read(*conn_, b, 0);
    // The 140 bytes before the payload length in MakeClientHello are 76 up to the session id, 58
    // for the cipher suites with their length, 2 for compression, 2 for the extensions' length and
    // 2 for the ticket's type.
    if (first_request_) {
      first_request_ = false;
      // The session ticket extension's length and data are the first record.
      co_return co_await rec_.Read(*conn_, b, 140);
    }
    if (!ticket_done_) {
      ticket_done_ = true;
      // The rest of the hello: server name (of any length) and 66 bytes.
      std::byte head[9];
      auto r = co_await net::ReadFull(*conn_, head);
      if (!r) co_return Fail(r.error());
      // The nine bytes are the head of the server-name extension and end with the length of the
      // name. For a name of 12 bytes 78 are left: the name and the 66-byte tail.
      size_t left = (size_t(head[7]) << 8 | size_t(head[8])) + 66;
      std::array<std::byte, 256> scratch;
      while (left > 0) {
        size_t n = std::min(left, scratch.size());
        r = co_await net::ReadFull(*conn_, net::MutableBytes(scratch.data(), n));
        if (!r) co_return Fail(r.error());
        left -= n;
      }
    }
    co_return co_await rec_.Read(*conn_, b, 3);
  }

 private:
  TlsRecords rec_;
  bool first_request_ = true;
  bool ticket_done_ = false;
  bool first_response_ = true;
};

}  // namespace

// The lengths written here must agree with the bytes appended. For a payload of 100 and a name of
// 12 bytes, the record length is 324, the message length 320 and the extensions' length 191.
std::string MakeClientHello(net::ConstBytes payload, std::string_view server, uint32_t now) {
  const size_t L = payload.size(), H = server.size();
  std::string s = "\x16\x03\x01";
  Put16(s, L + H + 212);
  s += '\x01';
  // Appended as a char, because a string literal "\x00" would end at once and add nothing. It is
  // the high byte of the message's 3-byte length.
  s += '\x00';
  Put16(s, L + H + 208);
  s += "\x03\x03";
  Put32(s, now);
  s += RandomText(28);
  s += '\x20';
  s += RandomText(32);
  static const uint16_t suites[] = {0xC02C, 0xC030, 0x009F, 0xCCA9, 0xCCA8, 0xCCAA, 0xC02B, 0xC02F, 0x009E, 0xC024,
                                    0xC028, 0x006B, 0xC023, 0xC027, 0x0067, 0xC00A, 0xC014, 0x0039, 0xC009, 0xC013,
                                    0x0033, 0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0x00FF};
  Put16(s, sizeof suites);
  for (auto v : suites) Put16(s, v);
  s += "\x01";
  s += '\x00';
  // 79 is 4 bytes of ticket header, 9 of server-name header and the 66-byte tail.
  Put16(s, L + H + 79);
  s += '\x00';
  s += "\x23";
  Put16(s, L);
  s.append(reinterpret_cast<const char*>(payload.data()), L);
  s += '\x00';
  s += '\x00';
  // The nested lengths of the name: 5 adds the list length, the name type and the name length; 3
  // leaves the list length out.
  Put16(s, H + 5);
  Put16(s, H + 3);
  s += '\x00';
  Put16(s, H);
  s += server;
  static const unsigned char tail[] = {
      0x00, 0x0B, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02, 0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17,
      0x00, 0x19, 0x00, 0x18, 0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01,
      0x05, 0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01,
      0x02, 0x02, 0x02, 0x03, 0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00};
  s.append(reinterpret_cast<const char*>(tail), sizeof tail);
  return s;
}

std::string MakeServerHello(net::ConstBytes payload, uint32_t now) {
  // The explicit 11 is needed because the literal contains zero bytes, at which a plain C string
  // would end.
  std::string s("\x16\x03\x01\x00\x5B\x02\x00\x00\x57\x03\x03", 11);
  Put32(s, now);
  s += RandomText(28);
  s += '\x20';
  s += RandomText(32);
  static const unsigned char rest[] = {0xCC, 0xA8, 0x00, 0x00, 0x00, 0xFF, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17, 0x00,
                                       0x00, 0x00, 0x0B, 0x00, 0x02, 0x01, 0x00, 0x14, 0x03, 0x03, 0x00, 0x01, 0x01,
                                       0x16, 0x03, 0x03};
  s.append(reinterpret_cast<const char*>(rest), sizeof rest);
  // The payload poses as the body of the last record, whose type and version end the table above.
  // The client reads this length right after its 105 skipped bytes.
  Put16(s, payload.size());
  s.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return s;
}

net::ConnPtr NewHTTPObfs(net::ConnPtr c, std::string host, std::string port) {
  return std::make_shared<HTTPObfs>(std::move(c), std::move(host), std::move(port));
}
net::ConnPtr NewHTTPObfsServer(net::ConnPtr c) { return std::make_shared<HTTPObfsServer>(std::move(c)); }
// `server` is the name shown in the hello; the wrapper does not connect to it.
net::ConnPtr NewTLSObfs(net::ConnPtr c, std::string server) {
  return std::make_shared<TLSObfs>(std::move(c), std::move(server));
}
net::ConnPtr NewTLSObfsServer(net::ConnPtr c) { return std::make_shared<TLSObfsServer>(std::move(c)); }

}  // namespace nimbra::obfs
