/*
 * Turns the bytes of an ECHConfigList into records. ParseECHConfigList checks the outer length and
 * walks the entries, ParseECHConfig reads one entry with a Reader limited to that entry, and Items
 * reads the two inner vectors through ReadCipher and ReadExtension. The first failure ends the
 * whole parse, and its error names the field. Records own copies of their bytes, so they do not
 * depend on the input buffer.
 */
#include "component/ech/echparser/echparser.h"

#include "component/tlsengine/wire.h"

namespace nimbra::ech::echparser {

namespace {

using tlsengine::Reader;

std::vector<uint8_t> Copy(std::span<const uint8_t> v) { return {v.begin(), v.end()}; }

// Reads items of a vector until it is used up; a short item names `field`.
template <class Item>
Result<std::vector<Item>> Items(Reader r, const char* first_field, const char* second_field,
                                Item (*read)(Reader&, bool& second_failed)) {
  std::vector<Item> out;
  while (!r.Empty()) {
    bool second_failed = false;
    Item it = read(r, second_failed);
    if (!r.Ok()) return Fail(EchConfigErr(second_failed ? second_field : first_field));
    out.push_back(std::move(it));
  }
  return out;
}

ECHCipher ReadCipher(Reader& r, bool& second) {
  ECHCipher c;
  c.KDFID = r.U16();
  // Returning here leaves `second` false, so the error names the right half: one stray byte is
  // blamed on kdf_id, three on aead_id.
  if (!r.Ok()) return c;
  c.AEADID = r.U16();
  second = !r.Ok();
  return c;
}

ECHExtension ReadExtension(Reader& r, bool& second) {
  ECHExtension x;
  x.Type = r.U16();
  if (!r.Ok()) return x;
  x.Data = Copy(r.PrefixedBytes(2));
  second = !r.Ok();
  return x;
}

}  // namespace

Error EchConfigErr(std::string_view field) {
  if (field.empty()) return Error(ErrMalformedConfig);
  return Error(ErrMalformedConfig, fmt::format("tls: malformed ECHConfig, invalid {} field", field));
}

Result<Parsed> ParseECHConfig(std::span<const uint8_t> b) {
  Reader head(b);
  Parsed out;
  ECHConfig& c = out.config;
  c.Version = head.U16();
  if (!head.Ok()) return Fail(EchConfigErr("version"));
  c.Length = head.U16();
  // Length counts the contents only, so four header bytes are added: a Length of 65 needs 69
  // bytes.
  if (!head.Ok() || b.size() < size_t(c.Length) + 4) return Fail(EchConfigErr("length"));
  c.raw = Copy(b.first(size_t(c.Length) + 4));
  // Decided after the length check, because the caller steps over a skipped entry by its Length
  // too.
  if (c.Version != kVersion) return Parsed{true, {}};
  // The contents are read within the entry's own length: a field that
  // claims more than the entry holds is malformed, not the next entry's.
  Reader r(b.subspan(4, c.Length));
  // The read is the argument, so it has already happened when the body asks r.Ok().
  auto checked = [&r](auto v, const char* name) -> Result<decltype(v)> {
    if (!r.Ok()) return Fail(EchConfigErr(name));
    return v;
  };
  NIMBRA_TRY(c.ConfigID, checked(r.U8(), "config_id"));
  NIMBRA_TRY(c.KemID, checked(r.U16(), "kem_id"));
  NIMBRA_TRY(c.PublicKey, checked(Copy(r.PrefixedBytes(2)), "public_key"));
  NIMBRA_TRY(Reader suites, checked(r.Prefixed(2), "cipher_suites"));
  NIMBRA_TRY(c.SymmetricCipherSuite,
             Items<ECHCipher>(suites, "cipher_suites kdf_id", "cipher_suites aead_id", ReadCipher));
  NIMBRA_TRY(c.MaxNameLength, checked(r.U8(), "maximum_name_length"));
  NIMBRA_TRY(c.PublicName, checked(Copy(r.PrefixedBytes(1)), "public_name"));
  NIMBRA_TRY(Reader exts, checked(r.Prefixed(2), "extensions"));
  NIMBRA_TRY(c.Extensions, Items<ECHExtension>(exts, "extensions type", "extensions data", ReadExtension));
  return out;
}

Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> b) {
  // The size is tested first, as the prefix is read from b[0] and b[1]. The bytes {0, 0} pass and
  // give an empty result.
  if (b.size() < 2 || (size_t(b[0]) << 8 | b[1]) != b.size() - 2) return Fail(ErrMalformedList);
  std::vector<ECHConfig> out;
  auto rest = b.subspan(2);
  while (!rest.empty()) {
    // Entry headers are four bytes; a shorter rest is malformed without a field to name.
    if (rest.size() < 4) return Fail(EchConfigErr());
    NIMBRA_TRY(auto p, ParseECHConfig(rest));
    // ParseECHConfig checked that the entry fits.
    rest = rest.subspan((size_t(rest[2]) << 8 | rest[3]) + 4);
    if (!p.skip) out.push_back(std::move(p.config));
  }
  return out;
}

}  // namespace nimbra::ech::echparser
