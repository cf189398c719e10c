/*
 * Decodes base64 in four variants: standard or URL alphabet, with or without padding. DecodeB64
 * does the work and returns nullopt for malformed text; the other decoders choose which variants
 * to try and in what order. Lookup tables built at compile time turn each character into its
 * six-bit value.
 */
#include <array>

#include "common/convert/converter.h"
#include "common/convert/internal.h"

namespace nimbra::convert {
namespace detail {
namespace {

constexpr std::array<int8_t, 256> MakeTable(bool url) {
  std::array<int8_t, 256> t{};
  // Zero is the value of "A", so bytes outside the alphabet need a mark of their own.
  for (auto& v : t) v = -1;
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kStd = MakeTable(false);
constexpr auto kURL = MakeTable(true);

}  // namespace

std::optional<std::string> DecodeB64(std::string_view text, B64 how) {
  const bool url = how == B64::UrlPadded || how == B64::UrlRaw;
  const bool padded = how == B64::StdPadded || how == B64::UrlPadded;
  const auto& table = url ? kURL : kStd;

  std::string in;
  in.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') in.push_back(c);
  }
  size_t data_len = in.size();
  if (padded) {
    if (in.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    // Strips at most two "=". A third one stays in the data and fails the table lookup.
    while (pad < 2 && data_len > 0 && in[data_len - 1] == '=') {
      --data_len;
      ++pad;
    }
    // Padding fills only the last quantum: "xx==" or "xxx=".
    if (pad > 0 && (data_len % 4) + pad != 4) return std::nullopt;
  }
  // One leftover character carries six bits, too few for a byte.
  if (data_len % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(data_len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    const int8_t v = table[static_cast<unsigned char>(in[i])];
    if (v < 0) return std::nullopt;  // includes a stray "="
    // Example: "TQ" is 19 and 16, so acc becomes 1232 with 12 bits; shifting right by 4 gives 77,
    // the letter "M", and the last 4 bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::optional<std::string> DecodeBody(std::string_view text) {
  if (auto d = DecodeB64(text, B64::StdRaw)) return d;
  return DecodeB64(text, B64::StdPadded);
}

// Replaces the two characters in which the alphabets differ, so text in either one can be read
// with the URL table.
std::string URLSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace detail

Result<std::string> TryDecodeBase64(std::string_view text) {
  using detail::B64;
  size_t runes = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++runes;  // continuation bytes do not start a character
  }
  const bool padded = runes % 4 == 0;
  // The standard alphabet goes first. The URL one matters only for text with "-" or "_", which the
  // standard table refuses.
  if (auto d = detail::DecodeB64(text, padded ? B64::StdPadded : B64::StdRaw)) return *d;
  if (auto d = detail::DecodeB64(text, padded ? B64::UrlPadded : B64::UrlRaw)) return *d;
  return Fail(ErrInvalidBase64);
}

}  // namespace nimbra::convert
