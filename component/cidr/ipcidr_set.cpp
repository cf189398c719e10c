/*
 * Holds IP ranges as inclusive pairs of integers, 32-bit for IPv4 and 128-bit for IPv6, so that
 * address order is plain number order. Text is parsed to a Prefix, widened to a first and last
 * address and appended unsorted. Merge then sorts and joins each family's list, which the binary
 * search behind lookups depends on. The binary form stores both families as 16-byte pairs, with
 * IPv4 placed under ::ffff:0:0/96, and reading it back does not merge, so the order of the bytes
 * is the order searched.
 */
#include "component/cidr/ipcidr_set.h"

#include <algorithm>
#include <charconv>

namespace nimbra::cidr {
namespace {

using U128 = IpCidrSet::U128;
// At 32 bytes a range this allows 2 GiB, which also keeps the reader's count * 32 far from
// overflowing a 64-bit size.
constexpr int64_t kMaxRanges = int64_t{1} << 26;

U128 V6Value(const boost::asio::ip::address_v6::bytes_type& b) {
  U128 v = 0;
  for (auto c : b) v = (v << 8) | c;
  return v;
}

void PutV6(std::string& out, U128 v) {
  for (int i = 15; i >= 0; --i) out.push_back(char(uint8_t(v >> (8 * i))));
}

U128 GetV6(const char* p) {
  U128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

constexpr U128 kMappedPrefix = U128{0xFFFF} << 32;
bool IsMapped(U128 v) { return (v >> 32) == 0xFFFF; }

template <typename T>
void MergeRanges(std::vector<std::pair<T, T>>& rr) {
  std::sort(rr.begin(), rr.end());
  std::vector<std::pair<T, T>> out;
  for (auto& r : rr) {
    // Adjacent ranges join too; the check avoids overflow at the top address.
    if (!out.empty() && (r.first <= out.back().second || r.first - 1 == out.back().second)) {
      // The larger end is kept because a nested range, such as 10.1/16 inside 10/8, ends earlier
      // than the one around it.
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  rr = std::move(out);
}

template <typename T>
bool Contains(const std::vector<std::pair<T, T>>& rr, T x) {
  // Finds the first range starting above x. The one before it is the only one that can hold x, as
  // long as the list is sorted and disjoint.
  auto it = std::upper_bound(rr.begin(), rr.end(), x, [](T v, const auto& r) { return v < r.first; });
  if (it == rr.begin()) return false;
  --it;
  return x <= it->second;
}

Error ShortInput(std::string_view in) { return in.empty() ? Error(ErrEOF) : Error(ErrUnexpectedEOF); }

}  // namespace

bool Prefix::IsValid() const {
  int width = addr.is_v4() ? 32 : 128;
  return bits >= 0 && bits <= width;
}

std::string Prefix::String() const { return fmt::format("{}/{}", addr.to_string(), bits); }

Result<Prefix> ParsePrefix(std::string_view s) {
  auto bad = [&](std::string_view why) { return Fail(Error(ErrBadPrefix, fmt::format("invalid prefix \"{}\": {}", s, why))); };
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return bad("no '/'");
  std::string_view addr = s.substr(0, slash), bits = s.substr(slash + 1);
  if (addr.find('%') != std::string_view::npos) return bad("IPv6 zones cannot be present in a prefix");
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(addr), ec);
  if (ec) return bad("bad address");
  int n = -1;
  auto [end, err] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  // The whole text must be consumed, and "08" is refused while "0" passes. A minus sign does
  // parse, so "-1" is left for IsValid to reject.
  if (bits.empty() || err != std::errc() || end != bits.data() + bits.size() ||
      (bits.size() > 1 && bits[0] == '0')) {
    return bad("bad bits");
  }
  Prefix p{ip, n};
  if (!p.IsValid()) return bad("bad bits");
  return p;
}

Result<> IpCidrSet::AddIpCidrForString(std::string_view prefix) {
  NIMBRA_TRY(Prefix p, ParsePrefix(prefix));
  return AddIpCidr(p);
}

Result<> IpCidrSet::AddIpCidr(const Prefix& p) {
  // Keeps bits within the width before the shifts below; a default Prefix, with bits -1, stops
  // here.
  if (!p.IsValid()) return Failf("not valid ipcidr range: {}", p.String());
  if (p.addr.is_v4()) {
    uint32_t v = p.addr.to_v4().to_uint();
    uint32_t host = p.bits == 0 ? ~uint32_t{0} : (p.bits == 32 ? 0 : (~uint32_t{0} >> p.bits));
    v4_.emplace_back(v & ~host, v | host);
  } else {
    U128 v = V6Value(p.addr.to_v6().to_bytes());
    U128 all = ~U128{0};
    U128 host = p.bits == 0 ? all : (p.bits == 128 ? 0 : (all >> p.bits));
    v6_.emplace_back(v & ~host, v | host);
  }
  return Ok();
}

Result<> IpCidrSet::Merge() {
  MergeRanges(v4_);
  MergeRanges(v6_);
  return Ok();
}

bool IpCidrSet::IsContain(const net::IP& ip) const {
  if (ip.is_v4()) return Contains(v4_, ip.to_v4().to_uint());
  return Contains(v6_, V6Value(ip.to_v6().to_bytes()));  // scope id ignored
}

void IpCidrSet::WriteBin(std::string& out) const {
  out.push_back(1);
  uint64_t n = Size();
  for (int i = 7; i >= 0; --i) out.push_back(char(uint8_t(n >> (8 * i))));
  for (auto [a, b] : v4_) {
    PutV6(out, kMappedPrefix | a);
    PutV6(out, kMappedPrefix | b);
  }
  for (auto [a, b] : v6_) {
    PutV6(out, a);
    PutV6(out, b);
  }
}

// Works on a copy of the view and stores it back only at the end, so a failed read leaves the
// caller's position unchanged.
Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(std::string_view& in) {
  std::string_view rest = in;
  if (rest.empty()) return Fail(ErrEOF);
  if (rest[0] != 1) return Fail(ErrVersionInvalid);
  rest.remove_prefix(1);
  if (rest.size() < 8) return Fail(ShortInput(rest));
  int64_t n = 0;
  // A count with its top bit set turns negative here and is caught by the n < 1 check.
  for (int i = 0; i < 8; ++i) n = int64_t(uint64_t(n) << 8 | static_cast<uint8_t>(rest[i]));
  rest.remove_prefix(8);
  if (n < 1 || n > kMaxRanges) return Fail(ErrLengthInvalid);
  // Covers the reads in the loop below, which do no bounds checks of their own.
  if (rest.size() < size_t(n) * 32) return Fail(ShortInput(rest));
  auto set = std::make_shared<IpCidrSet>();
  for (int64_t i = 0; i < n; ++i) {
    U128 a = GetV6(rest.data()), b = GetV6(rest.data() + 16);
    rest.remove_prefix(32);
    if (IsMapped(a) && IsMapped(b)) {
      set->v4_.emplace_back(uint32_t(a), uint32_t(b));
    } else {
      set->v6_.emplace_back(a, b);
    }
  }
  in = rest;
  return set;
}

}  // namespace nimbra::cidr
