// The SOCKS5 target-address form (RFC 1928) in which every protocol of the
// engine passes a destination: ATYP (1 IPv4, 3 domain name, 4 IPv6), the
// address body (for a name: a length byte and the raw name), then a
// big-endian port. The same bytes are used on the wire and in memory.
//
//   Addr      owns its bytes (inline up to kInlineSize, so IP addresses and
//             short names never allocate);
//   AddrView  borrows bytes that lie in a caller's buffer.
// Both offer the same read-only accessors; an empty one means "no address".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/net/addr.h"

namespace nimbra::socks5 {

inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomainName = 3;
inline constexpr uint8_t kAtypIPv6 = 4;
// 1 type + 1 length + 255 name + 2 port: every buffer an address is read
// into holds at least this much.
inline constexpr size_t kMaxAddrLen = 1 + 1 + 255 + 2;

// Reply codes of RFC 1928.
inline constexpr uint8_t kReplySucceeded = 0;
inline constexpr uint8_t kReplyGeneralFailure = 1;
inline constexpr uint8_t kReplyConnectionNotAllowed = 2;
inline constexpr uint8_t kReplyNetworkUnreachable = 3;
inline constexpr uint8_t kReplyHostUnreachable = 4;
inline constexpr uint8_t kReplyConnectionRefused = 5;
inline constexpr uint8_t kReplyTTLExpired = 6;
inline constexpr uint8_t kReplyCommandNotSupported = 7;
inline constexpr uint8_t kReplyAddressNotSupported = 8;

// --- reply codes as errors ------------------------------------------------
// Every one-byte reply code is a named error of its own with the text
// "SOCKS error: <code>", so callers can both print it and recover the code.
namespace detail {
struct CodeText {
  char text[16] = {};
  size_t len = 0;
};
constexpr std::array<CodeText, 256> MakeCodeTexts() {
  std::array<CodeText, 256> t{};
  constexpr std::string_view prefix = "SOCKS error: ";
  for (int code = 0; code < 256; ++code) {
    auto& e = t[code];
    for (char c : prefix) e.text[e.len++] = c;
    char digits[3];
    int n = 0;
    int v = code;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) e.text[e.len++] = digits[--n];
  }
  return t;
}
inline constexpr std::array<CodeText, 256> kCodeTexts = MakeCodeTexts();
constexpr std::array<ErrorKind, 256> MakeCodeKinds() {
  std::array<ErrorKind, 256> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = ErrorKind{std::string_view(kCodeTexts[i].text, kCodeTexts[i].len)};
  return k;
}
inline constexpr std::array<ErrorKind, 256> kCodeKinds = MakeCodeKinds();
}  // namespace detail

// The named error of a reply code; compare with err.Is(socks5::ErrorKindOf(5)).
constexpr const ErrorKind& ErrorKindOf(uint8_t code) { return detail::kCodeKinds[code]; }
inline Error MakeError(uint8_t code) { return Error(ErrorKindOf(code)); }
// The reply code an error (or one of its causes) carries.
std::optional<uint8_t> ErrorCode(const Error& err);

inline constexpr const ErrorKind& ErrCommandNotSupported = detail::kCodeKinds[kReplyCommandNotSupported];
inline constexpr const ErrorKind& ErrAddressNotSupported = detail::kCodeKinds[kReplyAddressNotSupported];

// --- the address --------------------------------------------------------
namespace detail {
// Length of the address at the front of b, or 0 when b holds none (unknown
// type, cut short).
size_t AddrLen(std::span<const std::byte> b);
std::string HostOf(std::span<const std::byte> b);
std::string StringOf(std::span<const std::byte> b);
std::optional<net::IP> IPOf(std::span<const std::byte> b);
}  // namespace detail

// Read-only accessors shared by Addr and AddrView; D provides Bytes().
// Accessors other than Empty/Bytes/Size assume a well-formed address, which
// every producer of this package guarantees.
template <typename D>
class AddrAccess {
 public:
  bool Empty() const { return Self().Bytes().empty(); }
  size_t Size() const { return Self().Bytes().size(); }
  uint8_t Type() const { return Empty() ? 0 : static_cast<uint8_t>(Self().Bytes()[0]); }
  bool IsDomain() const { return Type() == kAtypDomainName; }
  bool IsIP() const { return Type() == kAtypIPv4 || Type() == kAtypIPv6; }
  uint16_t Port() const {
    auto b = Self().Bytes();
    if (b.size() < 3) return 0;
    return static_cast<uint16_t>((static_cast<unsigned>(b[b.size() - 2]) << 8) | static_cast<unsigned>(b[b.size() - 1]));
  }
  // The raw name of a type-3 address (empty for the other types).
  std::string_view Domain() const {
    if (!IsDomain()) return {};
    auto b = Self().Bytes();
    return {reinterpret_cast<const char*>(b.data()) + 2, b.size() - 4};
  }
  // The IP of a type-1 or type-4 address.
  std::optional<net::IP> IP() const { return detail::IPOf(Self().Bytes()); }
  // The host text: dotted IPv4, IPv6 text (a mapped IPv4 prints dotted), or the name.
  std::string Host() const { return detail::HostOf(Self().Bytes()); }
  // "host:port", or "[host]:port" when the host holds a colon.
  std::string String() const { return detail::StringOf(Self().Bytes()); }
  // IP and port for types 1 and 4; nullopt for a name or an empty address.
  std::optional<net::AddrPort> UDPAddr() const {
    auto ip = IP();
    if (!ip) return std::nullopt;
    return net::AddrPort(*ip, Port());
  }
  // Copies the address bytes to dst (which holds at least Size() bytes);
  // returns the number written.
  size_t WriteTo(std::span<std::byte> dst) const {
    auto b = Self().Bytes();
    if (dst.size() < b.size()) Fatal("socks5: address does not fit the destination buffer");
    if (!b.empty()) std::memmove(dst.data(), b.data(), b.size());  // may overlap (in-place headers)
    return b.size();
  }

  template <typename O>
  bool operator==(const AddrAccess<O>& o) const {
    auto a = Self().Bytes();
    auto b = static_cast<const O&>(o).Bytes();
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }

 private:
  const D& Self() const { return static_cast<const D&>(*this); }
};

// A borrowed address: valid while the bytes it points into are.
class AddrView : public AddrAccess<AddrView> {
 public:
  AddrView() = default;
  // b must be exactly one well-formed address (see SplitAddr for untrusted bytes).
  explicit AddrView(std::span<const std::byte> b) : b_(b) {}
  std::span<const std::byte> Bytes() const { return b_; }

 private:
  std::span<const std::byte> b_;
};

// An owned address.
class Addr : public AddrAccess<Addr> {
 public:
  static constexpr size_t kInlineSize = 30;

  Addr() = default;
  explicit Addr(AddrView v) { Assign(v.Bytes()); }
  Addr(const Addr& o) { Assign(o.Bytes()); }
  Addr(Addr&& o) noexcept { Steal(o); }
  Addr& operator=(const Addr& o) {
    if (this != &o) {
      Addr tmp(o);
      Clear();
      Steal(tmp);
    }
    return *this;
  }
  Addr& operator=(Addr&& o) noexcept {
    if (this != &o) {
      Clear();
      Steal(o);
    }
    return *this;
  }
  ~Addr() { Clear(); }

  std::span<const std::byte> Bytes() const { return {Data(), size_}; }
  AddrView View() const { return AddrView(Bytes()); }
  operator AddrView() const { return View(); }  // NOLINT(google-explicit-constructor)

  // An address of n bytes whose content the caller fills in (n <= kMaxAddrLen).
  static Addr Uninitialized(size_t n) {
    Addr a;
    a.Allocate(n);
    return a;
  }
  std::span<std::byte> MutableBytes() { return {Data(), size_}; }

 private:
  std::byte* Data() { return size_ > kInlineSize ? heap_ : inline_; }
  const std::byte* Data() const { return size_ > kInlineSize ? heap_ : inline_; }
  void Allocate(size_t n) {
    if (n > kMaxAddrLen) Fatal("socks5: address longer than 259 bytes");
    size_ = static_cast<uint16_t>(n);
    if (n > kInlineSize) heap_ = new std::byte[n];
  }
  void Assign(std::span<const std::byte> b) {
    Allocate(b.size());
    if (!b.empty()) std::memcpy(Data(), b.data(), b.size());
  }
  void Steal(Addr& o) {
    size_ = o.size_;
    if (size_ > kInlineSize)
      heap_ = o.heap_;
    else
      std::memcpy(inline_, o.inline_, size_);
    o.size_ = 0;
  }
  void Clear() {
    if (size_ > kInlineSize) delete[] heap_;
    size_ = 0;
  }

  union {
    std::byte inline_[kInlineSize];
    std::byte* heap_;
  };
  uint16_t size_ = 0;
};

// The address at the front of b, or empty when b starts with no complete
// address of a known type.
AddrView SplitAddr(std::span<const std::byte> b);

// "host:port" (IPv6 in brackets) to an address: IPv4 and IPv4-mapped IPv6
// give type 1, other IPv6 type 4, anything else (a zoned IPv6 too) a name of
// at most 255 bytes. Empty when the text does not convert.
Addr ParseAddr(std::string_view hostport);
// A host (IP literal or name) and a port; empty for a name over 255 bytes.
Addr AddrFromHostPort(std::string_view host, uint16_t port);
// A network address: an IP of a "tcp"/"udp" address directly (IPv4 forms as
// type 1), any other kind through its text and ParseAddr. Empty for an
// empty address.
Addr ParseAddrToSocksAddr(const net::Addr& addr);
// A plain IPv4 address gives type 1, everything else type 4 (a mapped IPv4
// stays type 4; an invalid AddrPort gives 16 zero bytes).
Addr AddrFromStdAddrPort(const net::AddrPort& ap);

}  // namespace nimbra::socks5
