// Writes the seeds of fuzz/corpus/mmdb with the test writer: a country
// database of each layout and the two ASN layouts. Run once; the seeds are
// committed and the build never compiles this.
//   g++ -std=c++20 -I. fuzz/gen_mmdb_seeds.cpp -o /tmp/gen && /tmp/gen fuzz/corpus/mmdb
#include <fstream>
#include <string>

#include "component/mmdb/testing/mmdb_writer.h"

using nimbra::mmdb::testing::Value;
using nimbra::mmdb::testing::Writer;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string dir = argv[1];
  auto put = [&](const char* name, Writer& w) { std::ofstream(dir + "/" + name, std::ios::binary) << w.Build(); };
  auto country = [](const char* iso) { return Value::MakeMap({{"country", Value::MakeMap({{"iso_code", iso}})}}); };
  Writer mm("GeoLite2-Country");
  mm.Insert("1.2.3.0/24", country("CN"));
  mm.Insert("2001:db8::/32", country("US"));
  put("country", mm);
  Writer sing("sing-geoip");
  sing.Insert("1.2.3.0/24", "CN");
  sing.Insert("8.8.8.0/24", "US");
  put("sing", sing);
  Writer v("Vantor-geoip0");
  v.Insert("1.2.3.0/24", Value::MakeArray({"cn", "private"}));
  v.Insert("8.8.8.0/24", Value::MakeArray({"a", Value::MakeMap({{"x", "y"}}), Value(7u), "b"}));
  put("vantor", v);
  Writer g("GeoLite2-ASN");
  g.Insert("8.8.8.0/24", Value::MakeMap({{"autonomous_system_number", Value(15169u)},
                                         {"autonomous_system_organization", "GOOGLE"}}));
  put("asn", g);
  Writer i("ipinfo generic_asn_free.mmdb");
  i.Insert("8.8.8.0/24", Value::MakeMap({{"asn", "AS15169"}, {"name", "Google LLC"}}));
  i.Insert("1.2.3.0/24", Value::MakeMap({{"asn", "A"}, {"name", "short"}}));
  put("ipinfo_asn", i);
  return 0;
}
