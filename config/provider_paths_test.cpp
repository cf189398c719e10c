/*
 * Runs RefuseClaims over a table of claim lists and compares the whole result with the expected
 * one. A result holds one slot for each claim, in order: empty when the claim stands, otherwise
 * the refusal text. The cases move from claims on the engine's own files to claims that collide
 * with one another, then to claims that may share a path, and end with how a refused claim affects
 * later ones.
 */
#include "config/provider_paths.h"

#include <gtest/gtest.h>

namespace nimbra::config {
namespace {

using constant::provider::ProviderType;

// Claims on made-up normal paths: which stand and how a refusal reads.
TEST(RefuseClaims, EngineFilesAndSharedPaths) {
  // The engine paths below sit directly in this directory, while the claim on /h/sub/GeoIP.dat
  // puts the same file name one level down and expects no refusal.
  const std::string home = "/h";
  // Only the GeoIP entry sets the third value, and it is the entry that the claim on /h/geoip.DAT,
  // spelt in other letter case, must still hit.
  const std::vector<EngineFile> engine = {
      {"/h/config.yaml", "the profile in force"},
      {"/h/cache.db", "the cache file"},
      {"/h/GeoIP.dat", "the GeoIP database", true},
  };
  // Both lists must be equally long, since want[i] answers claims[i]. A claim carries its path
  // twice: as the profile wrote it, which the refusal quotes, and in normal form, which decides a
  // clash. So ./s.yaml and s.yaml collide at /h/s.yaml, yet the message says ./s.yaml.
  struct Case {
    const char* what;
    std::vector<PathClaim> claims;
    std::vector<std::optional<std::string>> want;
  } cases[] = {
      {"the profile",
       {{"proxy provider \"p\"", "./config.yaml", "/h/config.yaml", ProviderType::Proxy, "http://s/sub"}},
       {"proxy provider \"p\": path ./config.yaml is the profile in force"}},
      {"the cache file, by a file source too",
       {{"rule provider \"r\"", "cache.db", "/h/cache.db", ProviderType::Rule, ""}},
       {"rule provider \"r\": path cache.db is the cache file"}},
      {"a data file by another spelling of its name",
       {{"proxy provider \"p\"", "geoip.DAT", "/h/geoip.DAT", ProviderType::Proxy, "http://s/sub"}},
       {"proxy provider \"p\": path geoip.DAT is the GeoIP database"}},
      {"a data file's name elsewhere is not it",
       {{"proxy provider \"p\"", "sub/GeoIP.dat", "/h/sub/GeoIP.dat", ProviderType::Proxy, "http://s/sub"}},
       {std::nullopt}},
      {"a rule provider on a proxy provider's file",
       {{"proxy provider \"p\"", "./x.yaml", "/h/x.yaml", ProviderType::Proxy, "http://s/sub"},
        {"rule provider \"ads\"", "x.yaml", "/h/x.yaml", ProviderType::Rule, "http://s/ads"}},
       {std::nullopt, "rule provider \"ads\": path x.yaml is also proxy provider \"p\"'s"}},
      {"two subscriptions on one file",
       {{"proxy provider \"a\"", "s.yaml", "/h/s.yaml", ProviderType::Proxy, "http://s/one"},
        {"proxy provider \"b\"", "./s.yaml", "/h/s.yaml", ProviderType::Proxy, "http://s/two"}},
       {std::nullopt, "proxy provider \"b\": path ./s.yaml is also proxy provider \"a\"'s"}},
      {"a download into the file another reads",
       {{"proxy provider \"a\"", "s.yaml", "/h/s.yaml", ProviderType::Proxy, ""},
        {"proxy provider \"b\"", "s.yaml", "/h/s.yaml", ProviderType::Proxy, "http://s/two"}},
       {std::nullopt, "proxy provider \"b\": path s.yaml is also proxy provider \"a\"'s"}},
      {"one subscription twice, and one file read twice, share",
       {{"proxy provider \"a\"", "s.yaml", "/h/s.yaml", ProviderType::Proxy, "http://s/one"},
        {"proxy provider \"b\"", "s.yaml", "/h/s.yaml", ProviderType::Proxy, "http://s/one"},
        {"rule provider \"c\"", "l.txt", "/h/l.txt", ProviderType::Rule, ""},
        {"rule provider \"d\"", "l.txt", "/h/l.txt", ProviderType::Rule, ""}},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"a refused claim holds nothing",
       {{"proxy provider \"a\"", "cache.db", "/h/cache.db", ProviderType::Proxy, "http://s/one"},
        {"proxy provider \"b\"", "t.yaml", "/h/t.yaml", ProviderType::Proxy, "http://s/one"},
        {"rule provider \"c\"", "t.yaml", "/h/t.yaml", ProviderType::Rule, "http://s/r"},
        {"rule provider \"d\"", "t.yaml", "/h/t.yaml", ProviderType::Rule, "http://s/r"}},
       {"proxy provider \"a\": path cache.db is the cache file", std::nullopt,
        "rule provider \"c\": path t.yaml is also proxy provider \"b\"'s",
        "rule provider \"d\": path t.yaml is also proxy provider \"b\"'s"}},
  };
  // The engine list and home stay the same for the whole table, so a case differs only in its
  // claims.
  for (const auto& c : cases) EXPECT_EQ(RefuseClaims(c.claims, engine, home), c.want) << c.what;
}

}  // namespace
}  // namespace nimbra::config
