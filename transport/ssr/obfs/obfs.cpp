/*
 * Disguises the opening of a proxied TCP stream on the client side. PickObfs turns a name into a
 * template that connections share, and the template's StreamConn wraps one dialled connection with
 * that connection's own state. The HTTP wrapper rewrites the first write and strips the head from
 * the first reply. The random head and TLS wrappers send an opening of their own and hold the
 * caller's data; Read, on getting the server's answer, calls Write with no bytes to release it. On
 * those two, a Read must therefore run before held data can leave.
 */
#include "transport/ssr/obfs/obfs.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>

#include <openssl/crypto.h>

#include "ntp/clock.h"
#include "transport/ssr/tools/tools.h"

namespace nimbra::ssrobfs {
namespace {

using ssrtools::Buf;
using ssrtools::FastRand;

// Capacity of each read from the wrapped connection. The server's opening reply has to fit in one
// such read, because neither HTTPConn nor the TLS handshake joins two reads to complete it.
constexpr size_t kReadBuf = 32768;

uint32_t Now() {
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count());
}

void AppendText(Buf& b, std::string_view s) {
  ssrtools::Append(b, net::AsBytes(s));
}

// Keeps empty fields, so the result has at least one element even for empty text; "a,,b" gives
// three. Callers index it with FastRand(list.size()) and rely on it not being empty.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// The search resumes after the inserted text. Without that step, turning "\n" into "\r\n" would
// find its own output again and never end. An empty search text is not allowed, since it matches
// at any position.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t i = 0; (i = s.find(from, i)) != std::string::npos; i += to.size()) s.replace(i, from.size(), to);
  return s;
}

// 250 Chrome user agents: desktop and mobile builds over a fixed set of
// platforms and versions (the list only has to look ordinary).
const std::vector<std::string>& UserAgents() {
  // Built once, on first use, and shared afterwards. The caps in the loops below fix the mix at
  // 191 Windows, 45 Android, 9 Linux and 5 Mac entries, 250 in all.
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    const char* windows[] = {"Windows NT 10.0; Win64; x64", "Windows NT 6.1; Win64; x64", "Windows NT 6.3; Win64; x64",
                             "Windows NT 10.0; WOW64", "Windows NT 6.1; WOW64"};
    const char* android[] = {"Linux; Android 7.0; Moto C Build/NRD90M.059", "Linux; Android 8.0.0; SM-G960F Build/R16NW",
                             "Linux; Android 9; Pixel 3", "Linux; Android 6.0.1; SM-J500M Build/MMB29M",
                             "Linux; Android 8.1.0; Redmi 5 Plus Build/OPM1.171019.019"};
    const char* builds[] = {"65.0.3325.162", "66.0.3359.139", "67.0.3396.99", "68.0.3440.106", "69.0.3497.100",
                            "70.0.3538.77", "71.0.3578.98", "72.0.3626.121", "73.0.3683.103", "74.0.3729.169"};
    // Five platforms, four suffixes and ten builds would give 200 strings, so the cap drops the
    // last nine. Suffix 0 leaves the build number bare, and 1 to 3 append ".1" to ".3".
    for (const char* w : windows)
      for (int k = 0; k < 4; ++k)
        for (const char* b : builds)
          if (out.size() < 191)
            out.push_back(fmt::format("Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{}{} Safari/537.36",
                                      w, b, k ? fmt::format(".{}", k) : ""));
    for (const char* a : android)
      for (const char* b : builds)
        if (out.size() < 236)
          out.push_back(
              fmt::format("Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{} Mobile Safari/537.36", a, b));
    for (const char* b : builds)
      if (out.size() < 245)
        out.push_back(fmt::format("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{} "
                                  "Safari/537.36", b));
    for (const char* b : builds)
      if (out.size() < 250)
        out.push_back(fmt::format("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_13_6) AppleWebKit/537.36 (KHTML, like "
                                  "Gecko) Chrome/{} Safari/537.36", b));
    out[0] = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 "
             "Safari/537.36";
    return out;
  }();
  return list;
}

// --- plain -------------------------------------------------------------------------

class Plain final : public Obfs {
 public:
  // Needs no state, so the dialled connection itself is returned and reads and writes cost nothing
  // extra.
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

// --- http_simple, http_post ------------------------------------------------------------

void BuildHTTP(const Base& base, bool post, net::ConstBytes b, Buf& out) {
  // With an IVSize of 16 the base length is 46. A 200-byte write exceeds 46 + 64, so 46 to 110
  // bytes go into the path and the rest into the body; a 100-byte write does not, and goes into
  // the path whole.
  size_t head = size_t(base.IVSize) + 30;
  if (b.size() > head + 64) head += FastRand(65);
  else head = b.size();
  head = std::min(head, b.size());
  // Param, when set, replaces Host. Text before the first '#' is a comma-separated host list, and
  // text after it is a block of custom headers.
  std::string hosts = base.Host, custom;
  if (!base.Param.empty()) {
    if (auto i = base.Param.find('#'); i != std::string::npos) {
      hosts = base.Param.substr(0, i);
      // Real newlines are converted before the two-character sequence backslash-n. In the other
      // order, the line feeds just inserted would be matched again and come out as "\r\r\n".
      custom = ReplaceAll(ReplaceAll(base.Param.substr(i + 1), "\n", "\r\n"), "\\n", "\r\n");
    } else {
      hosts = base.Param;
    }
  }
  auto list = Split(hosts, ',');
  const std::string& host = list[FastRand(list.size())];
  AppendText(out, post ? "POST /" : "GET /");
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte becomes three characters with lower-case digits, so 0x2F is written "%2f". Plain
  // characters are escaped too, which keeps the decoding uniform.
  for (size_t i = 0; i < head; ++i) {
    const uint8_t v = uint8_t(b[i]);
    const char e[3] = {'%', kHex[v >> 4], kHex[v & 15]};
    AppendText(out, std::string_view(e, 3));
  }
  AppendText(out, " HTTP/1.1\r\nHost: ");
  AppendText(out, host);
  if (base.Port != 80) AppendText(out, fmt::format(":{}", base.Port));
  AppendText(out, "\r\n");
  // Custom headers replace the whole default set, including the multipart Content-Type of a POST.
  // The blank line that ends the head is added here, so the custom text need not carry it.
  if (!custom.empty()) {
    AppendText(out, custom);
    AppendText(out, "\r\n\r\n");
  } else {
    AppendText(out, "User-Agent: ");
    const auto& ua = UserAgents();
    AppendText(out, ua[FastRand(ua.size())]);
    AppendText(out,
               "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\nAccept-Language: "
               "en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n");
    if (post) {
      static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      AppendText(out, "Content-Type: multipart/form-data; boundary=");
      for (int i = 0; i < 32; ++i) out.push_back(std::byte(kAlpha[FastRand(62)]));
      AppendText(out, "\r\n");
    }
    AppendText(out, "DNT: 1\r\nConnection: keep-alive\r\n\r\n");
  }
  // No length header announces these bytes; the tunnel's data simply continues after the blank
  // line. When the whole write went into the path, nothing is appended.
  ssrtools::Append(out, b.subspan(head));
}

// Changes one write and one reply head, then passes data straight through. The two directions are
// tracked separately, because a write may follow before the reply has arrived.
class HTTPConn final : public net::WrapperConn {
 public:
  HTTPConn(net::ConnPtr c, const Base& base, bool post) : WrapperConn(std::move(c)), base_(base), post_(post) {}

  Task<Result<size_t>> Write(net::ConstBytes b) override {
    if (sent_) co_return co_await conn_->Write(b);
    Buf out;
    BuildHTTP(base_, post_, b, out);
    auto w = co_await conn_->Write(out);
    if (!w) co_return Fail(w.error());
    // Set after the write succeeds, so a failed first write does not count as the request. The
    // size returned is the caller's byte count, not the longer one on the wire.
    sent_ = true;
    co_return b.size();
  }

  Task<Result<size_t>> Read(net::MutableBytes b) override {
    for (;;) {
      if (!held_.empty()) {
        const size_t n = std::min(b.size(), held_.size());
        std::memcpy(b.data(), held_.data(), n);
        held_.erase(held_.begin(), held_.begin() + long(n));
        co_return n;
      }
      // Reached when held_ is empty, so bytes that arrived with the reply head are delivered
      // before newer ones.
      if (recv_) co_return co_await conn_->Read(b);
      pool::Buffer buf(kReadBuf);
      auto r = co_await conn_->Read(buf.Storage().first(kReadBuf));
      if (!r) co_return Fail(r.error());
      std::string_view got(reinterpret_cast<const char*>(buf.Data()), *r);
      auto end = got.find("\r\n\r\n");
      // The response head must come whole in the first read.
      if (end == std::string_view::npos) co_return Fail(ErrEOF);
      recv_ = true;
      // What follows the blank line is already tunnel data and may be longer than the caller's
      // buffer, so it is kept in held_. If nothing follows, the loop goes on to read the
      // connection directly.
      auto rest = net::AsBytes(got.substr(end + 4));
      held_.assign(rest.begin(), rest.end());
    }
  }

 private:
  // A reference, not a copy: its owner must outlive this object. HTTPTemplateConn sees to that by
  // holding the template.
  const Base& base_;
  bool post_;
  bool sent_ = false, recv_ = false;
  Buf held_;
};

// --- random_head ---------------------------------------------------------------------

class RandomHeadConn final : public net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;

  // Runs in three stages: the first call sends a random head and holds the data, calls before the
  // server's answer add to the held data, and the first call after it sends everything held. Later
  // calls go straight through.
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    if (raw_sent_) co_return co_await conn_->Write(b);
    ssrtools::Append(held_, b);
    if (head_sent_) {
      if (!raw_recv_) co_return b.size();
      // The new bytes were appended to held_ above, so one write carries old and new data in
      // order. Called from Read with no bytes, this just flushes, and an empty buffer causes no
      // write.
      Buf out = std::move(held_);
      held_.clear();
      raw_sent_ = true;
      if (!out.empty()) {
        auto w = co_await conn_->Write(out);
        if (!w) co_return Fail(w.error());
      }
      co_return b.size();
    }
    head_sent_ = true;
    // The head is r + 4 random bytes plus a 4-byte checksum, so with r from 0 to 95 it is 8 to 103
    // bytes long. The checksum is the complement of CRC32 over the bytes before it, stored
    // little-endian.
    const size_t r = FastRand(96);
    Buf head;
    ssrtools::AppendRandBytes(head, r + 4);
    head.resize(r + 8);
    ssrtools::PutLE32(head.data() + r + 4, ~ssrtools::CRC32(ssrtools::Bytes(head.data(), r + 4)));
    auto w = co_await conn_->Write(head);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  Task<Result<size_t>> Read(net::MutableBytes b) override {
    if (!raw_recv_) {
      // The server's random head is dropped; then what was held goes out.
      pool::Buffer buf(kReadBuf);
      auto r = co_await conn_->Read(buf.Storage().first(kReadBuf));
      if (!r) co_return Fail(r.error());
      raw_recv_ = true;
      // raw_recv_ must be set first, or Write would treat this call as one more to hold and the
      // data would stay in held_.
      auto w = co_await Write({});
      if (!w) co_return Fail(w.error());
    }
    co_return co_await conn_->Read(b);
  }

 private:
  bool head_sent_ = false, raw_sent_ = false, raw_recv_ = false;
  Buf held_;
};

class RandomHead final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return std::make_shared<RandomHeadConn>(std::move(c)); }
};

// --- tls1.2_ticket_auth ------------------------------------------------------------------

std::vector<std::byte> Tag(const Base& base, net::ConstBytes id, net::ConstBytes data) {
  // The key is the shared key followed by the client id, so a tag is bound to both. The first 10
  // of the 20 digest bytes are used.
  Buf key(base.Key);
  ssrtools::Append(key, id);
  auto h = ssrtools::HmacSHA1(key, data);
  return {h.begin(), h.begin() + 10};
}

std::string PickHost(const Base& b) {
  std::string text = b.Param.empty() ? b.Host : b.Param;
  // Text ending in a digit, as an IPv4 address does, is dropped, and the server name is then sent
  // empty. Split still returns one element for it, so the pick below is valid.
  if (!text.empty() && text.back() >= '0' && text.back() <= '9') text.clear();
  auto list = Split(text, ',');
  return list[FastRand(list.size())];
}

// High byte first, the order TLS uses for its lengths and codes.
void PutU16(Buf& b, uint16_t v) {
  b.push_back(std::byte(v >> 8));
  b.push_back(std::byte(v));
}

// Builds the hello from the inside out, since each enclosing length is known once its content is
// complete: extensions, then body, then handshake and record headers. The id must be 32 bytes,
// because its length byte is fixed at 0x20.
Buf ClientHello(const Base& base, net::ConstBytes id) {
  Buf body;
  body.push_back(std::byte{3});
  body.push_back(std::byte{3});
  // The 32-byte random field carries the proof of the key: 4 bytes of time, 18 random bytes and a
  // 10-byte tag over those 22. The server's reply is checked against the same split.
  Buf random;
  const uint32_t now = Now();
  for (int i = 3; i >= 0; --i) random.push_back(std::byte(now >> (8 * i)));
  ssrtools::AppendRandBytes(random, 18);
  auto tag = Tag(base, id, random);
  ssrtools::Append(random, tag);
  ssrtools::Append(body, random);
  body.push_back(std::byte{0x20});
  ssrtools::Append(body, id);
  static constexpr uint16_t kSuites[] = {0xC02B, 0xC02F, 0xCCA9, 0xCCA8, 0xCC14, 0xCC13, 0xC00A,
                                         0xC014, 0xC009, 0xC013, 0x009C, 0x0035, 0x002F, 0x000A};
  PutU16(body, 28);
  for (auto s : kSuites) PutU16(body, s);
  body.push_back(std::byte{1});
  body.push_back(std::byte{0});
  Buf ext;
  PutU16(ext, 0xFF01);
  PutU16(ext, 1);
  ext.push_back(std::byte{0});
  const std::string host = PickHost(base);
  PutU16(ext, 0x0000);
  // Three nested lengths: for an 11-character host they are 16 for the extension, 14 for the name
  // list and 11 for the name itself.
  PutU16(ext, uint16_t(host.size() + 5));
  PutU16(ext, uint16_t(host.size() + 3));
  ext.push_back(std::byte{0});
  PutU16(ext, uint16_t(host.size()));
  AppendText(ext, host);
  PutU16(ext, 0x0017);
  PutU16(ext, 0);
  // A ticket of random bytes, 8 to 24 blocks of 16, so 128 to 384 bytes long.
  const size_t t = (FastRand(17) + 8) * 16;
  PutU16(ext, 0x0023);
  PutU16(ext, uint16_t(t));
  ssrtools::AppendRandBytes(ext, t);
  PutU16(ext, 0x000D);
  PutU16(ext, 22);
  PutU16(ext, 20);
  for (uint16_t a : {0x0601, 0x0603, 0x0501, 0x0503, 0x0401, 0x0403, 0x0301, 0x0303, 0x0201, 0x0203}) PutU16(ext, a);
  PutU16(ext, 0x0005);
  PutU16(ext, 5);
  ext.push_back(std::byte{1});
  PutU16(ext, 0);
  PutU16(ext, 0);
  PutU16(ext, 0x0012);
  PutU16(ext, 0);
  PutU16(ext, 0x7550);
  PutU16(ext, 0);
  PutU16(ext, 0x000B);
  PutU16(ext, 2);
  ext.push_back(std::byte{1});
  ext.push_back(std::byte{0});
  PutU16(ext, 0x000A);
  PutU16(ext, 6);
  PutU16(ext, 4);
  PutU16(ext, 0x0017);
  PutU16(ext, 0x0018);
  PutU16(body, uint16_t(ext.size()));
  ssrtools::Append(body, ext);
  Buf out = {std::byte{0x16}, std::byte{3}, std::byte{1}};
  // The record length counts the 4-byte handshake header as well as the body. That header holds
  // the type and a three-byte length, whose top byte is written as zero, so the body must stay
  // below 64 KiB.
  PutU16(out, uint16_t(body.size() + 4));
  out.push_back(std::byte{1});
  out.push_back(std::byte{0});
  PutU16(out, uint16_t(body.size()));
  ssrtools::Append(out, body);
  return out;
}

// Adds a 5-byte header with a 16-bit length. Data over 65535 bytes would not fit that field, so
// callers cut it beforehand.
void PackRecord(Buf& out, net::ConstBytes data) {
  out.push_back(std::byte{0x17});
  out.push_back(std::byte{3});
  out.push_back(std::byte{3});
  PutU16(out, uint16_t(data.size()));
  ssrtools::Append(out, data);
}

// Declared ahead because the connection holds its template while the template creates connections.
class TLS12Ticket;

class TLS12TicketConn final : public net::WrapperConn {
 public:
  TLS12TicketConn(net::ConnPtr c, std::shared_ptr<const TLS12Ticket> t) : WrapperConn(std::move(c)), t_(std::move(t)) {}
  Task<Result<size_t>> Write(net::ConstBytes b) override;
  Task<Result<size_t>> Read(net::MutableBytes b) override;

 private:
  std::shared_ptr<const TLS12Ticket> t_;
  // 0 means nothing sent, 1 means the hello is out and the reply awaited, 8 means the handshake is
  // done and both directions carry records.
  int status_ = 0;
  // decoded_ is payload ready for the reader, under_ is raw input that may end in a partial
  // record, and send_ holds packed records until the handshake finishes.
  Buf decoded_, under_, send_;
};

class TLS12Ticket final : public Obfs, public std::enable_shared_from_this<TLS12Ticket> {
 public:
  // The id is drawn once per template, so its connections present the same session id and compute
  // tags with the same key.
  explicit TLS12Ticket(Base b) : base(std::move(b)) {
    ssrtools::AppendRandBytes(client_id, 32);
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override {
    return std::make_shared<TLS12TicketConn>(std::move(c), shared_from_this());
  }
  Base base;
  Buf client_id;
};

Task<Result<size_t>> TLS12TicketConn::Write(net::ConstBytes b) {
  if (status_ == 8) {
    Buf out;
    size_t off = 0;
    // Cuts long writes into records of varying size, 100 to 4195 bytes, until at most 2048 remain
    // for a last one. When a random size covers the whole remainder, no last record is written.
    while (b.size() - off > 2048) {
      const size_t n = std::min(b.size() - off, size_t(100 + FastRand(4096)));
      PackRecord(out, b.subspan(off, n));
      off += n;
    }
    if (off < b.size()) PackRecord(out, b.subspan(off));
    auto w = co_await conn_->Write(out);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }
  // A held write longer than one record's length field is cut into records.
  for (size_t off = 0; off < b.size(); off += 0xFFFF) PackRecord(send_, b.subspan(off, std::min<size_t>(0xFFFF, b.size() - off)));
  // The hello goes out alone. The caller's data is already packed in send_ and is reported as
  // written, though it leaves after the server has answered.
  if (status_ == 0) {
    status_ = 1;
    auto hello = ClientHello(t_->base, t_->client_id);
    auto w = co_await conn_->Write(hello);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }
  // The empty write that Read makes once the server's tags match. It sends the closing handshake
  // messages and the held records together, then switches to state 8.
  if (b.empty()) {
    Buf out = {std::byte{0x14}, std::byte{3}, std::byte{3}, std::byte{0}, std::byte{1}, std::byte{1},
               std::byte{0x16}, std::byte{3}, std::byte{3}, std::byte{0}, std::byte{0x20}};
    // These 22 bytes and the 10-byte tag fill the 32 bytes announced in the header above. The tag
    // covers everything in out so far, both record headers included.
    ssrtools::AppendRandBytes(out, 22);
    auto tag = Tag(t_->base, t_->client_id, out);
    ssrtools::Append(out, tag);
    ssrtools::Append(out, send_);
    send_.clear();
    status_ = 8;
    auto w = co_await conn_->Write(out);
    if (!w) co_return Fail(w.error());
    co_return 0;
  }
  co_return b.size();
}

Task<Result<size_t>> TLS12TicketConn::Read(net::MutableBytes b) {
  for (;;) {
    if (!decoded_.empty()) {
      const size_t n = std::min(b.size(), decoded_.size());
      std::memcpy(b.data(), decoded_.data(), n);
      decoded_.erase(decoded_.begin(), decoded_.begin() + long(n));
      co_return n;
    }
    pool::Buffer buf(kReadBuf);
    auto r = co_await conn_->Read(buf.Storage().first(kReadBuf));
    if (!r) co_return Fail(r.error());
    net::ConstBytes got(buf.Data(), *r);
    if (status_ == 8) {
      ssrtools::Append(under_, got);
      // Waits for the 5-byte header and at least one byte of content. A record that is still
      // incomplete stays in under_ for the next read, and several whole ones are unpacked in one
      // pass.
      while (under_.size() >= 6) {
        if (under_[0] != std::byte{0x17} || under_[1] != std::byte{3} || under_[2] != std::byte{3}) {
          under_.clear();
          co_return Fail(ErrTLSMagic);
        }
        const size_t len = ssrtools::GetBE16(under_.data() + 3);
        if (under_.size() < len + 5) break;
        decoded_.insert(decoded_.end(), under_.begin() + 5, under_.begin() + 5 + long(len));
        under_.erase(under_.begin(), under_.begin() + 5 + long(len));
      }
      continue;
    }
    // Before state 8 the input must be the server's complete handshake reply. Its random field
    // starts at offset 11, with 22 bytes followed by their tag at 33, and the reply's last 10
    // bytes are a tag over all before them.
    if (got.size() < 76) co_return Fail(ErrTLSShort);
    auto t1 = Tag(t_->base, t_->client_id, got.subspan(11, 22));
    auto t2 = Tag(t_->base, t_->client_id, got.first(got.size() - 10));
    if (CRYPTO_memcmp(t1.data(), got.data() + 33, 10) != 0 ||
        CRYPTO_memcmp(t2.data(), got.data() + got.size() - 10, 10) != 0)
      co_return Fail(ErrTLSHmac);
    // Moves status_ to 8, so the next pass of the loop parses incoming bytes as records.
    auto w = co_await Write({});
    if (!w) co_return Fail(w.error());
  }
}

// http_simple and http_post: each connection keeps its template alive.
class HTTPTemplate final : public Obfs, public std::enable_shared_from_this<HTTPTemplate> {
 public:
  HTTPTemplate(Base b, bool post) : base(std::move(b)), post(post) {}
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  Base base;
  bool post;
};

// Holds the template and forwards to an HTTPConn that refers to its Base. t_ is declared before
// inner_, so it is set first and released last, and the reference stays valid throughout.
class HTTPTemplateConn final : public net::WrapperConn {
 public:
  HTTPTemplateConn(net::ConnPtr c, std::shared_ptr<const HTTPTemplate> t)
      : WrapperConn(std::move(c)), t_(std::move(t)), inner_(conn_, t_->base, t_->post) {}
  Task<Result<size_t>> Write(net::ConstBytes b) override { co_return co_await inner_.Write(b); }
  Task<Result<size_t>> Read(net::MutableBytes b) override { co_return co_await inner_.Read(b); }

 private:
  std::shared_ptr<const HTTPTemplate> t_;
  HTTPConn inner_;
};

net::ConnPtr HTTPTemplate::StreamConn(net::ConnPtr c) const {
  return std::make_shared<HTTPTemplateConn>(std::move(c), shared_from_this());
}

}  // namespace

// Templates that hand out shared_from_this must be owned by a shared_ptr, which make_shared
// provides here. Base goes unused for plain and random_head.
Result<Picked> PickObfs(std::string_view name, Base base) {
  if (name == "plain") return Picked{std::make_shared<Plain>(), 0};
  if (name == "http_simple") return Picked{std::make_shared<HTTPTemplate>(std::move(base), false), 0};
  if (name == "http_post") return Picked{std::make_shared<HTTPTemplate>(std::move(base), true), 0};
  if (name == "random_head") return Picked{std::make_shared<RandomHead>(), 0};
  // Both names give the same behaviour. The overhead of 5 is the record header that PackRecord
  // adds.
  if (name == "tls1.2_ticket_auth" || name == "tls1.2_ticket_fastauth")
    return Picked{std::make_shared<TLS12Ticket>(std::move(base)), 5};
  return Fail(Error(ErrNotSupported, fmt::format("Obfs {} not supported", name)));
}

std::string HTTPHead(const Base& b, bool post, net::ConstBytes data) {
  Buf out;
  BuildHTTP(b, post, data, out);
  return std::string(net::AsText(out));
}

std::vector<std::byte> TLSClientHello(const Base& b, net::ConstBytes client_id) { return ClientHello(b, client_id); }

std::vector<std::byte> TLSTag(const Base& b, net::ConstBytes client_id, net::ConstBytes data) {
  return Tag(b, client_id, data);
}

}  // namespace nimbra::ssrobfs
