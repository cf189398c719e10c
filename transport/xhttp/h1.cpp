/*
 * Streams HTTP/1.1 message bodies in both directions. The framing functions read the headers and
 * say how a body ends; BodyReader then hands out the bytes that were read along with the head
 * before it turns to the connection, and stops where the body does. Once Done is true, TakeRest
 * gives back what was read past that point, so the next message on the connection can start from
 * it.
 */
#include "transport/xhttp/h1.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace nimbra::xhttp::h1 {

namespace {
constexpr size_t kReadBuffer = 16 * 1024;

Result<uint64_t> ParseLength(std::string_view s) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars takes digits alone here, so "+5" and "12 " fail, as does a number too large for 64
  // bits.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return Fail(http1::ErrMalformedHead);
  return n;
}
}  // namespace

Result<std::pair<Framing, uint64_t>> RequestFraming(const http1::Header& h) {
  std::string_view te = h.Get("Transfer-Encoding");
  // A transfer coding wins over a length. A list such as "gzip, chunked" is refused, as it is not
  // exactly "chunked".
  if (!te.empty()) {
    if (!http1::EqualFold(te, "chunked")) return Fail(http1::ErrMalformedChunk);
    return std::pair{Framing::kChunked, uint64_t{0}};
  }
  if (h.Has("Content-Length")) {
    NIMBRA_TRY(uint64_t n, ParseLength(h.Get("Content-Length")));
    return std::pair{Framing::kLength, n};
  }
  return std::pair{Framing::kNone, uint64_t{0}};
}

Result<std::pair<Framing, uint64_t>> ResponseFraming(const http1::Response& r) {
  // These statuses carry no body, whatever their headers say.
  if (r.status == 204 || r.status == 304 || r.status < 200) return std::pair{Framing::kNone, uint64_t{0}};
  NIMBRA_TRY(auto f, RequestFraming(r.header));
  if (f.first == Framing::kNone) f.first = Framing::kToEOF;
  return f;
}

BodyReader::BodyReader(net::ConnPtr c, pool::Buffer rest, Framing f, uint64_t length)
    : conn_(std::move(c)), framing_(f), left_(length) {
  auto content = rest.Content();
  buf_.assign(content.begin(), content.end());
  // Done from the start, so ReadAll and Done() need no Read to learn that there is no body.
  if (framing_ == Framing::kNone || (framing_ == Framing::kLength && left_ == 0)) done_ = true;
}

Task<Result<size_t>> BodyReader::Fill() {
  // Space is reclaimed once everything buffered has been taken. Otherwise new bytes are appended,
  // which lets Line find a CRLF split between two reads.
  if (off_ > 0 && off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  size_t have = buf_.size();
  buf_.resize(have + kReadBuffer);
  auto r = co_await conn_->Read(net::MutableBytes(buf_.data() + have, kReadBuffer));
  buf_.resize(have + (r ? *r : 0));
  co_return r;
}

size_t BodyReader::Take(net::MutableBytes buf, size_t max) {
  size_t n = std::min({buf.size(), max, buf_.size() - off_});
  std::memcpy(buf.data(), buf_.data() + off_, n);
  off_ += n;
  return n;
}

Task<Result<std::string>> BodyReader::Line(size_t limit) {
  for (;;) {
    // Taken anew on each pass, because Fill may move the buffer.
    auto begin = reinterpret_cast<const char*>(buf_.data() + off_);
    std::string_view avail(begin, buf_.size() - off_);
    auto nl = avail.find("\r\n");
    if (nl != std::string_view::npos) {
      std::string line(avail.substr(0, nl));
      off_ += nl + 2;
      co_return line;
    }
    if (avail.size() > limit) co_return Fail(http1::ErrMalformedChunk);
    auto r = co_await Fill();
    if (!r) co_return Fail(r.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : r.error());
  }
}

Task<Result<size_t>> BodyReader::Read(net::MutableBytes buf) {
  if (done_) co_return Fail(ErrEOF);
  switch (framing_) {
    case Framing::kNone:
      co_return Fail(ErrEOF);
    case Framing::kToEOF: {
      if (off_ < buf_.size()) co_return Take(buf, buf.size());
      auto r = co_await conn_->Read(buf);
      if (!r && r.error().Is(ErrEOF)) done_ = true;
      co_return r;
    }
    case Framing::kLength: {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left_, buf.size()));
      size_t n = 0;
      if (off_ < buf_.size()) {
        n = Take(buf, want);
      } else {
        // Bounded by what is left: with 100 bytes to go and room for 4096, 100 are asked for, so
        // the next message stays unread.
        auto r = co_await conn_->Read(buf.first(want));
        if (!r) co_return Fail(r.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : r.error());
        n = *r;
      }
      left_ -= n;
      if (left_ == 0) done_ = true;
      co_return n;
    }
    case Framing::kChunked: {
      // For "5\r\nhello\r\n0\r\n\r\n" and a large enough buffer, one Read takes the size 5 and can
      // return the data. The next finds left_ at 0, takes the CRLF, reads the size 0 and the empty
      // line that ends the trailers, and reports the end.
      while (!in_chunk_ || left_ == 0) {
        if (in_chunk_) {
          // The CRLF after a chunk's data.
          auto crlf = co_await Line(2);
          if (!crlf) co_return Fail(crlf.error());
          if (!crlf->empty()) co_return Fail(http1::ErrMalformedChunk);
          in_chunk_ = false;
        }
        auto line = co_await Line(1024);
        if (!line) co_return Fail(line.error());
        std::string_view hex = *line;
        // Extensions after ";" are dropped: "1a;x=y" gives a size of 26.
        hex = hex.substr(0, hex.find(';'));
        while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t')) hex.remove_suffix(1);
        uint64_t size = 0;
        auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
        if (hex.empty() || ec != std::errc() || p != hex.data() + hex.size()) co_return Fail(http1::ErrMalformedChunk);
        if (size == 0) {
          for (;;) {
            auto t = co_await Line(8192);
            if (!t) co_return Fail(t.error());
            if (t->empty()) break;
          }
          done_ = true;
          co_return Fail(ErrEOF);
        }
        left_ = size;
        in_chunk_ = true;
      }
      size_t want = static_cast<size_t>(std::min<uint64_t>(left_, buf.size()));
      size_t n = 0;
      if (off_ < buf_.size()) {
        n = Take(buf, want);
      } else {
        auto r = co_await conn_->Read(buf.first(want));
        if (!r) co_return Fail(r.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : r.error());
        n = *r;
      }
      left_ -= n;
      co_return n;
    }
  }
  co_return Fail(ErrEOF);
}

Task<Result<std::string>> BodyReader::ReadAll(size_t limit) {
  std::string out;
  if (framing_ == Framing::kLength && left_ > limit) co_return Fail(http1::ErrBodyTooLarge);
  // One byte more than the limit, so an excess byte can show in a single read and a limit of 0
  // does not make an empty buffer.
  std::vector<std::byte> tmp(std::min<size_t>(limit + 1, 16 * 1024));
  while (!done_) {
    auto r = co_await Read(tmp);
    if (!r) {
      if (r.error().Is(ErrEOF)) break;
      co_return Fail(r.error());
    }
    if (out.size() + *r > limit) co_return Fail(http1::ErrBodyTooLarge);
    out.append(reinterpret_cast<const char*>(tmp.data()), *r);
  }
  co_return out;
}

pool::Buffer BodyReader::TakeRest() {
  size_t n = buf_.size() - off_;
  pool::Buffer b;
  if (n) {
    b = pool::Buffer(n);
    b.Write(net::ConstBytes(buf_.data() + off_, n));
  }
  buf_.clear();
  off_ = 0;
  return b;
}

Task<Result<>> WriteChunk(net::Conn& c, net::ConstBytes b) {
  // A chunk of size 0 is the mark that ends the body, so an empty write must send nothing.
  if (b.empty()) co_return Ok();
  // 26 bytes go out as "1a", a CRLF, the data and a CRLF, in a single write.
  std::string frame = fmt::format("{:x}\r\n", b.size());
  frame.append(reinterpret_cast<const char*>(b.data()), b.size());
  frame += "\r\n";
  auto w = co_await c.Write(net::AsBytes(frame));
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Task<Result<>> FinishChunks(net::Conn& c) {
  auto w = co_await c.Write(net::AsBytes("0\r\n\r\n"));
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

}  // namespace nimbra::xhttp::h1
