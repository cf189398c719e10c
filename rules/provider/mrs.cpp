#include "rules/provider/mrs.h"

#include <zstd.h>

#include <cstring>
#include <memory>

namespace nimbra::rules::provider {
namespace cp = constant::provider;

namespace {

Result<std::string> Decompress(std::string_view in) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!ds) return Fail(Error::New("zstd: out of memory"));
  ZSTD_initDStream(ds.get());
  std::string out;
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  size_t ret = 1;
  while (ib.pos < ib.size || ret != 0) {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    ret = ZSTD_decompressStream(ds.get(), &ob, &ib);
    if (ZSTD_isError(ret)) return Fail(Error::New(std::string("zstd: ") + ZSTD_getErrorName(ret)));
    out.append(chunk.data(), ob.pos);
    if (out.size() > kMrsCeiling) return Fail(ErrMrsTooLarge);
    if (ret == 0 && ib.pos == ib.size) break;
    if (ob.pos == 0 && ib.pos == ib.size) break;  // input ended inside a frame
  }
  if (ret != 0) return Fail(ErrUnexpectedEOF);
  // Bytes after the first frame are not part of the file.
  return out;
}

Result<int64_t> ReadBE64(std::string_view& in) {
  if (in.size() < 8) return Fail(in.empty() ? ErrEOF : ErrUnexpectedEOF);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(in[i]);
  in.remove_prefix(8);
  return static_cast<int64_t>(v);
}

void PutBE64(std::string& out, int64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff));
}

}  // namespace

Result<MrsContent> ReadMrs(std::string_view content, cp::RuleBehavior behavior) {
  if (behavior != cp::RuleBehavior::Domain && behavior != cp::RuleBehavior::IPCIDR) return Fail(ErrInvalidFormat);
  NIMBRA_TRY(auto plain, Decompress(content));
  std::string_view in = plain;
  if (in.size() < 4) return Fail(in.empty() ? ErrEOF : ErrUnexpectedEOF);
  if (std::memcmp(in.data(), kMrsMagic, 4) != 0) return Fail(ErrInvalidMrsMagic);
  in.remove_prefix(4);
  if (in.empty()) return Fail(ErrEOF);
  if (static_cast<uint8_t>(in[0]) != cp::Byte(behavior)) return Fail(ErrInvalidBehavior);
  in.remove_prefix(1);
  MrsContent out;
  NIMBRA_TRY(out.count, ReadBE64(in));
  NIMBRA_TRY(auto extra, ReadBE64(in));
  if (extra < 0) return Fail(trie::ErrLengthInvalid);
  if (static_cast<uint64_t>(extra) > in.size()) return Fail(ErrUnexpectedEOF);
  in.remove_prefix(static_cast<size_t>(extra));
  if (behavior == cp::RuleBehavior::Domain) {
    NIMBRA_TRY(out.domain, trie::ReadDomainSetBin(in));
  } else {
    NIMBRA_TRY(out.ipcidr, cidr::ReadIpCidrSet(in));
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
