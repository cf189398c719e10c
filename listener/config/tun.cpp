/*
 * Puts the order-free lists of a Tun into one fixed order so that Equal can compare two records
 * whatever order their lists were written in.
 */
#include "listener/config/tun.h"

#include <algorithm>
#include <type_traits>

namespace nimbra::listener::config {

namespace {

bool PrefixLess(const Prefix& a, const Prefix& b) {
  // Unmap makes an IPv4-mapped IPv6 address count as IPv4.
  const bool a4 = net::Unmap(a.addr).is_v4(), b4 = net::Unmap(b.addr).is_v4();
  if (a4 != b4) return a4;
  if (a.bits != b.bits) return a.bits < b.bits;
  return a.addr < b.addr;
}

template <class T>
void SortList(std::vector<T>& v) {
  // Prefixes need PrefixLess for the family and length keys; other element types use their own
  // less-than.
  if constexpr (std::is_same_v<T, Prefix>) {
    std::stable_sort(v.begin(), v.end(), PrefixLess);
  } else {
    std::stable_sort(v.begin(), v.end());
  }
}

}  // namespace

void Tun::Sort() {
  for (auto* l : {&DNSHijack, &RouteAddressSet, &RouteExcludeAddressSet, &IncludeInterface, &ExcludeInterface,
                  &IncludeUIDRange, &ExcludeUIDRange, &IncludePackage, &ExcludePackage, &IncludeMACAddress,
                  &ExcludeMACAddress})
    SortList(*l);
  for (auto* l : {&Inet4Address, &Inet6Address, &RouteAddress, &RouteExcludeAddress, &Inet4RouteAddress,
                  &Inet6RouteAddress, &Inet4RouteExcludeAddress, &Inet6RouteExcludeAddress})
    SortList(*l);
  SortList(IncludeUID);
  SortList(ExcludeUID);
  SortList(IncludeAndroidUser);
}


}  // namespace nimbra::listener::config
