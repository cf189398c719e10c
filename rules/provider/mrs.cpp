#include "rules/provider/mrs.h"

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace nimbra::rules::provider {
namespace cp = constant::provider;

namespace {

// Reads the decompressed stream field by field, so only the bytes a field
// really holds are ever kept: skipped extra data passes through a fixed
// window, and the set body grows as its data arrives.
class ZstdStream {
 public:
  explicit ZstdStream(std::string_view in)
      : ds_(ZSTD_createDStream(), ZSTD_freeDStream), ib_{in.data(), in.size(), 0}, win_(ZSTD_DStreamOutSize(), '\0') {
    if (ds_) ZSTD_initDStream(ds_.get());
  }

  // Exactly n bytes appended to out; fewer fail (ErrEOF when none came).
  Result<> ReadFull(std::string& out, size_t n) {
    size_t want = n;
    while (want > 0) {
      NIMBRA_TRY_VOID(Fill());
      if (pos_ == end_) return Fail(want == n ? ErrEOF : ErrUnexpectedEOF);
      size_t take = std::min(want, end_ - pos_);
      out.append(win_.data() + pos_, take);
      pos_ += take;
      want -= take;
    }
    return Ok();
  }
  Result<> Skip(uint64_t n) {
    while (n > 0) {
      NIMBRA_TRY_VOID(Fill());
      if (pos_ == end_) return Fail(ErrUnexpectedEOF);
      size_t take = size_t(std::min<uint64_t>(n, end_ - pos_));
      pos_ += take;
      n -= take;
    }
    return Ok();
  }

 private:
  // Makes at least one byte available unless the stream has ended.
  Result<> Fill() {
    if (!ds_) return Fail(Error::New("zstd: out of memory"));
    while (pos_ == end_ && !done_) {
      ZSTD_outBuffer ob{win_.data(), win_.size(), 0};
      size_t ret = ZSTD_decompressStream(ds_.get(), &ob, &ib_);
      if (ZSTD_isError(ret)) return Fail(Error::New(std::string("zstd: ") + ZSTD_getErrorName(ret)));
      pos_ = 0;
      end_ = ob.pos;
      total_ += ob.pos;
      if (total_ > kMrsCeiling) return Fail(ErrMrsTooLarge);
      // Bytes after the first frame are not part of the file.
      if (ret == 0) done_ = true;
      // Input ended inside a frame: what is missing never comes.
      if (ob.pos == 0 && ib_.pos == ib_.size) {
        if (ret != 0) return Fail(ErrUnexpectedEOF);
        done_ = true;
      }
    }
    return Ok();
  }

  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds_;
  ZSTD_inBuffer ib_;
  std::string win_;
  size_t pos_ = 0, end_ = 0;
  uint64_t total_ = 0;
  bool done_ = false;
};

Result<int64_t> ReadBE64(ZstdStream& in) {
  std::string b;
  NIMBRA_TRY_VOID(in.ReadFull(b, 8));
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return static_cast<int64_t>(v);
}

// Appends one big-endian count and the `unit`-sized items it announces. A
// count the set reader refuses ends the walk: that reader reports it.
Result<bool> CopyArray(ZstdStream& in, std::string& body, size_t unit) {
  size_t at = body.size();
  NIMBRA_TRY_VOID(in.ReadFull(body, 8));
  uint64_t n = 0;
  for (size_t i = 0; i < 8; ++i) n = (n << 8) | static_cast<uint8_t>(body[at + i]);
  if (static_cast<int64_t>(n) < 1) return false;
  if (n > (kMrsBodyCeiling - body.size()) / unit) return Fail(ErrMrsTooLarge);
  NIMBRA_TRY_VOID(in.ReadFull(body, size_t(n * unit)));
  return true;
}

// The set body as the set readers expect it, read without its trailing bytes.
Result<std::string> ReadBody(ZstdStream& in, cp::RuleBehavior behavior) {
  std::string body;
  NIMBRA_TRY_VOID(in.ReadFull(body, 1));
  if (body[0] != 1) return body;
  if (behavior == cp::RuleBehavior::Domain) {
    for (size_t unit : {size_t(8), size_t(8), size_t(1)}) {
      NIMBRA_TRY(bool more, CopyArray(in, body, unit));
      if (!more) break;
    }
  } else {
    NIMBRA_TRY_VOID(CopyArray(in, body, 32));
  }
  return body;
}

void PutBE64(std::string& out, int64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff));
}

}  // namespace

Result<MrsContent> ReadMrs(std::string_view content, cp::RuleBehavior behavior) {
  if (behavior != cp::RuleBehavior::Domain && behavior != cp::RuleBehavior::IPCIDR) return Fail(ErrInvalidFormat);
  ZstdStream in(content);
  std::string head;
  NIMBRA_TRY_VOID(in.ReadFull(head, 4));
  if (std::memcmp(head.data(), kMrsMagic, 4) != 0) return Fail(ErrInvalidMrsMagic);
  head.clear();
  NIMBRA_TRY_VOID(in.ReadFull(head, 1));
  if (static_cast<uint8_t>(head[0]) != cp::Byte(behavior)) return Fail(ErrInvalidBehavior);
  MrsContent out;
  NIMBRA_TRY(out.count, ReadBE64(in));
  NIMBRA_TRY(auto extra, ReadBE64(in));
  if (extra < 0) return Fail(trie::ErrLengthInvalid);
  NIMBRA_TRY_VOID(in.Skip(static_cast<uint64_t>(extra)));
  NIMBRA_TRY(std::string body, ReadBody(in, behavior));
  std::string_view view = body;
  if (behavior == cp::RuleBehavior::Domain) {
    NIMBRA_TRY(out.domain, trie::ReadDomainSetBin(view));
  } else {
    NIMBRA_TRY(out.ipcidr, cidr::ReadIpCidrSet(view));
  }
  return out;
}

Result<std::string> WriteMrs(cp::RuleBehavior behavior, int64_t count, std::string_view extra, std::string_view body) {
  std::string plain(reinterpret_cast<const char*>(kMrsMagic), 4);
  plain.push_back(static_cast<char>(cp::Byte(behavior)));
  PutBE64(plain, count);
  PutBE64(plain, static_cast<int64_t>(extra.size()));
  plain += extra;
  plain += body;
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
  if (ZSTD_isError(n)) return Fail(Error::New(std::string("zstd: ") + ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

}  // namespace nimbra::rules::provider
