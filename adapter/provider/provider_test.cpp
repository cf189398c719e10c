#include "adapter/provider/provider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/utils/hash.h"
#include "common/yaml/yaml.h"
#include "component/http/testing/server.h"
#include "component/resource/vehicle.h"
#include "constant/path.h"

namespace nimbra::provider {
namespace {

using http::testing::Reply;
using namespace std::chrono_literals;

// An io_context on a thread of its own, for providers whose loops keep running.
struct Loop {
  // The member order is needed: the thread starts in its own initializer and uses io, and the
  // guard must exist before run() is called, or run() could return at once for lack of work.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread th{[this] { io.run(); }};
  ~Loop() {
    // Resetting the guard alone would not end run() while a provider loop still waits on a timer,
    // so stop() forces it to return. The join must come last, because destroying a joinable thread
    // terminates the process.
    guard.reset();
    io.stop();
    th.join();
  }
  // Blocks the calling thread until the task ends and rethrows its exception there. It must not be
  // called from the loop's own thread, which would then wait for itself.
  template <typename T>
  T Await(Task<T> t) {
    std::promise<T> p;
    auto f = p.get_future();
    // The promise can be captured by reference because f.get() below keeps this frame alive until
    // the handler has set it. When e is set, v is only a default value, so e is looked at first.
    asio::co_spawn(io, std::move(t), [&p](std::exception_ptr e, T v) {
      if (e)
        p.set_exception(e);
      else
        p.set_value(std::move(v));
    });
    return f.get();
  }
  // Task<void> needs its own overload, since its completion handler receives the exception pointer
  // alone and promise<void> takes no value.
  void Await(Task<void> t) {
    std::promise<void> p;
    auto f = p.get_future();
    asio::co_spawn(io, std::move(t), [&p](std::exception_ptr e) {
      if (e)
        p.set_exception(e);
      else
        p.set_value();
    });
    f.get();
  }
};

// Polls until cond holds or about 10 s passed.
template <typename F>
bool Eventually(F cond) {
  // 500 rounds of 20 ms make the 10 s. The call after the loop gives cond one more chance after
  // the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Creates a directory of its own and makes it the home directory of the whole process. Declare it
// before the providers of a test, so that the directory is removed only after they are gone. The
// process id separates parallel test processes, and rand() separates homes within one.
struct Home {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("nimbra-provider-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
  Home() {
    std::filesystem::create_directories(dir);
    constant::Paths().SetHomeDir(dir.string());
  }
  ~Home() { std::filesystem::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& text) const {
    auto p = (dir / name).string();
    // The temporary stream is flushed and closed at the end of this statement, so the text is in
    // the file before the path is returned. An existing file is replaced, which the file provider
    // test uses to change its list.
    std::ofstream(p) << text;
    return p;
  }
};

// Bad YAML marks the test as failed but lets it run on with an empty node, because the fatal
// ASSERT macros cannot be used in a function that returns a value.
yaml::Node Yaml(const std::string& text) {
  auto n = yaml::Parse(text);
  if (!n) ADD_FAILURE() << n.error().Message();
  return n ? *n : yaml::Node();
}

std::vector<std::string> Names(const std::vector<constant::ProxyPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->Name());
  return out;
}

// Boost.JSON objects keep their insertion order, so the result shows the order of the keys in the
// text and not just their presence.
std::vector<std::string> Keys(const std::string& json) {
  std::vector<std::string> out;
  auto v = boost::json::parse(json);
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// The cast to a reference throws std::bad_cast if the provider is not a ProviderHandle, which
// fails the test instead of yielding a null pointer.
ProviderHandle& H(const cp::ProxyProviderPtr& p) { return dynamic_cast<ProviderHandle&>(*p); }

// HK-1 sits between the two JP entries, so a result ordered by filter pattern differs visibly from
// one in list order.
const std::string kList =
    "proxies:\n"
    "  - {name: JP-1, type: direct}\n"
    "  - {name: HK-1, type: direct}\n"
    "  - {name: JP-2, type: direct}\n";

// ---------------------------------------------------------------------------
// Content parser

TEST(ProxiesParser, SelectionAndOverrides) {
  struct Case {
    const char* what;
    std::string filter, exclude_filter, exclude_type, dialer, override_yaml, content;
    std::vector<std::string> names;
    std::string error;  // expected error text when not empty
  };
  // The entry without a type is the second one, which gives index 1 in the expected "proxy 1
  // error".
  const std::string untyped = "proxies:\n  - {name: A, type: direct}\n  - {name: B}\n";
  const std::string typed =
      "proxies:\n  - {name: V, type: socks5, server: 127.0.0.1, port: 1}\n"
      "  - {name: S, type: http, server: 127.0.0.1, port: 1}\n  - {name: D, type: direct}\n";
  // Filter patterns are separated by backticks and take effect one after another: "HK`JP" yields
  // HK-1 first, then JP-1 and JP-2. In "Socks5| http" the first part drops V despite its capital,
  // while the blank in " http" keeps it from matching S. Renaming happens before prefixing: JP-1
  // becomes Japan-1 through ^JP and then A-Japan-1; with the prefix added first, ^JP would no
  // longer match.
  const std::vector<Case> cases = {
      {"filters in pattern order", "HK`JP", "", "", "", "", kList, {"HK-1", "JP-1", "JP-2"}, ""},
      {"filter is case-sensitive",
       "jp",
       "",
       "",
       "",
       "",
       kList,
       {},
       "doesn't match any proxy, please check your filter"},
      {"exclude filter", "", "^HK", "", "", "", kList, {"JP-1", "JP-2"}, ""},
      {"duplicate names keep the first",
       "",
       "",
       "",
       "",
       "",
       "proxies:\n  - {name: A, type: direct}\n  - {name: A, type: reject}\n",
       {"A"},
       ""},
      {"missing type skipped with exclude-type", "", "", "reject", "", "", untyped, {"A"}, ""},
      {"missing type fails without exclude-type", "", "", "", "", "", untyped, {}, "proxy 1 error: missing type"},
      {"exclude-type ignores case, not blanks", "", "", "Socks5| http", "", "", typed, {"S", "D"}, ""},
      {"no proxies field", "", "", "", "", "", "other: 1\n", {}, "file must have a `proxies` field"},
      {"empty list", "", "", "", "", "", "proxies: []\n", {}, "file doesn't have any proxy"},
      {"override renames",
       "",
       "",
       "",
       "",
       "{additional-prefix: A-, proxy-name: [{pattern: ^JP, target: Japan}]}",
       kList,
       {"A-Japan-1", "A-HK-1", "A-Japan-2"},
       ""},
      {"prefixed name not accepted twice",
       "JP`A-",
       "",
       "",
       "",
       "{additional-prefix: A-}",
       kList,
       {"A-JP-1", "A-JP-2"},
       ""},
      {"group references in targets",
       "",
       "",
       "",
       "",
       "{proxy-name: [{pattern: '(\\w+)-(\\d)', target: '$2-$1'}]}",
       kList,
       {"1-JP", "1-HK", "2-JP"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh override for each case keeps the renames of one from reaching the next.
    OverrideSchema o;
    if (!c.override_yaml.empty()) {
      auto d = structure::ProviderDecoder().Decode(Yaml(c.override_yaml), &o);
      ASSERT_TRUE(d) << d.error().Message();
    }
    auto parser = NewProxiesParser("p", nullptr, c.filter, c.exclude_filter, c.exclude_type, c.dialer, o, "");
    ASSERT_TRUE(parser) << parser.error().Message();
    auto r = (*parser)(c.content);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      // A failed result holds no list, so the name comparison below must be skipped.
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Names(*r), c.names);
  }
}

TEST(ProxiesParser, DialerProxyProviderNameAndSettingErrors) {
  OverrideSchema o;
  auto parser = NewProxiesParser("prov", nullptr, "", "", "", "chain", o, "");
  ASSERT_TRUE(parser);
  const std::string socks = "proxies:\n  - {name: S, type: socks5, server: 127.0.0.1, port: 1}\n";
  auto r = (*parser)(socks);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->at(0)->ProxyInfo().DialerProxy, "chain");
  EXPECT_EQ(r->at(0)->ProxyInfo().ProviderName, "prov");
  // The override's dialer-proxy wins over the provider's.
  ASSERT_TRUE(structure::ProviderDecoder().Decode(Yaml("{dialer-proxy: other}"), &o));
  // The override was filled in after the first parser was built, so a new parser is made from it.
  parser = NewProxiesParser("prov", nullptr, "", "", "", "chain", o, "");
  r = (*parser)(socks);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at(0)->ProxyInfo().DialerProxy, "other");

  // Both patterns are invalid here, and the message names excludeFilter, so that one is reported
  // ahead of filter. The next call leaves only filter invalid to reach its own message.
  auto bad = NewProxiesParser("p", nullptr, "(", "(", "", "", {}, "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid excludeFilter regex: ")) << bad.error().Message();
  bad = NewProxiesParser("p", nullptr, "(", "", "", "", {}, "");
  EXPECT_TRUE(bad.error().Message().starts_with("invalid filter regex: "));
  bad = NewProxiesParser("p", nullptr, "", "", "", "", {}, "not a key");
  EXPECT_TRUE(bad.error().Message().starts_with("invalid age-secret-key: "));

  // A broken rename pattern is refused while the override is decoded, so no parser is ever built
  // from it.
  OverrideSchema bad_pattern;
  auto d = structure::ProviderDecoder().Decode(Yaml("{proxy-name: [{pattern: '(', target: x}]}"), &bad_pattern);
  EXPECT_FALSE(d);
}

TEST(ProxiesParser, ShareLinksAndNeitherFormat) {
  auto parser = NewProxiesParser("p", nullptr, "", "", "", "", {}, "");
  ASSERT_TRUE(parser);
  // base64 of "socks5://127.0.0.1:1080#S1\nsocks5://127.0.0.1:1081#S2\n"
  auto r = (*parser)("c29ja3M1Oi8vMTI3LjAuMC4xOjEwODAjUzEKc29ja3M1Oi8vMTI3LjAuMC4xOjEwODEjUzIK");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Names(*r), (std::vector<std::string>{"S1", "S2"}));
  r = (*parser)("just some words");
  ASSERT_FALSE(r);
  // Only the end of the message is compared: text that is neither a proxy list nor share links is
  // reported with the share link error last.
  EXPECT_TRUE(r.error().Message().ends_with(", convert v2ray subscribe error: format invalid")) << r.error().Message();

  // A kind this build does not speak costs its own entry only; a list of
  // nothing else is still a list without proxies.
  r = (*parser)("proxies:\n  - {name: A, type: socks5, server: 127.0.0.1, port: 1080}\n"
                "  - {name: U, type: no-such-kind, server: 127.0.0.1, port: 1}\n"
                "  - {name: B, type: http, server: 127.0.0.1, port: 8080}\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Names(*r), (std::vector<std::string>{"A", "B"}));
  r = (*parser)("proxies:\n  - {name: U, type: no-such-kind, server: 127.0.0.1, port: 1}\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoProxy)) << r.error().Message();
}

TEST(ProxiesParser, AgeArmoredContent) {
  // The encrypted input is made with the age command line tools, so the test is skipped where they
  // are not installed.
  if (access("/usr/bin/age", X_OK) != 0 || access("/usr/bin/age-keygen", X_OK) != 0)
    GTEST_SKIP() << "age not installed";
  Home home;
  auto key = (home.dir / "key.txt").string();
  auto plain = home.Write("plain.yaml", kList);
  auto armored = (home.dir / "list.age").string();
  ASSERT_EQ(std::system(("age-keygen -o " + key + " 2>/dev/null").c_str()), 0);
  // With -e, the -i option encrypts to the recipient that belongs to the identity file, so the
  // same key file decrypts the result. The -a option selects the armored text form.
  ASSERT_EQ(std::system(("age -a -i " + key + " -e -o " + armored + " " + plain + " 2>/dev/null").c_str()), 0);
  std::ifstream kf(key), af(armored);
  // The key file is passed on whole, including the comment lines age-keygen writes above the key,
  // so the parser has to accept those as well.
  std::string key_text((std::istreambuf_iterator<char>(kf)), {}), bytes((std::istreambuf_iterator<char>(af)), {});

  auto parser = NewProxiesParser("p", nullptr, "", "", "", "", {}, key_text);
  ASSERT_TRUE(parser) << parser.error().Message();
  auto r = (*parser)(bytes);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size(), 3u);

  // Without a key, armored content must end in a decryption error and not be taken for a malformed
  // proxy list.
  auto keyless = NewProxiesParser("p", nullptr, "", "", "", "", {}, "");
  r = (*keyless)(bytes);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("decrypt config error: ")) << r.error().Message();
}

TEST(SubscriptionInfo, HeaderValues) {
  struct Case {
    std::string in;
    SubscriptionInfo want;
  };
  // Blanks and letter case do not matter, so "Upload = 1.5E3" is read as upload=1.5e3 and gives
  // 1500. A value that cannot be parsed leaves its field at 0, a repeated key keeps the last
  // value, and 1e30, being beyond 64 bits, gives the smallest value.
  const std::vector<Case> cases = {
      {"upload=1024; download=2048; total=1073741824; expire=1700000000", {1024, 2048, 1073741824, 1700000000}},
      {"Upload = 1.5E3", {1500, 0, 0, 0}},
      {"upload=abc; download=5", {0, 5, 0, 0}},
      {"nothing here", {0, 0, 0, 0}},
      {"total=1;total=2;other=9", {0, 0, 2, 0}},
      {"upload=1e30", {INT64_MIN, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(NewSubscriptionInfo(c.in), c.want) << c.in;
}

// ---------------------------------------------------------------------------
// Providers

TEST(Provider, SettingErrors) {
  Home home;
  struct Case {
    std::string yaml, error;
  };
  // An empty error means that the entry must be refused, whatever the text. The first case shows
  // that the type is case-sensitive, since only the lower-case "http" is accepted elsewhere.
  const std::vector<Case> cases = {
      {"{type: HTTP, url: 'http://127.0.0.1:1/'}", "unsupport vehicle type: HTTP"},
      {"{type: file, path: ../../outside.yaml}", "path is not subpath of home directory or SAFE_PATHS"},
      {"{type: inline, health-check: {url: x, expected-status: abc}}", ""},
      {"{type: inline, health-check: {url: x}}", "'health-check' has unset fields: enable"},
      {"{type: inline, filter: '('}", "invalid filter regex"},
      {"{type: inline, payload: [{name: a}]}", "proxy 0 error: missing type"},
  };
  for (const auto& c : cases) {
    auto r = ParseProxyProvider("p", Yaml(c.yaml), nullptr);
    ASSERT_FALSE(r) << c.yaml;
    if (!c.error.empty()) {
      // The expected text is searched for anywhere in the message, so context added around the
      // cause does not matter.
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    }
  }
  EXPECT_EQ(NewCompatibleProvider("g", {}, nullptr).error().Message(), "provider need one proxy at least");
}

TEST(Provider, CompatibleJsonAndInline) {
  Home home;
  auto inl = ParseProxyProvider("in",
                                Yaml("{type: inline, health-check: {enable: false, url: 'http://127.0.0.1:9/x'},"
                                     " payload: [{name: A, type: direct}, {name: B, type: direct}]}"),
                                nullptr);
  ASSERT_TRUE(inl) << inl.error().Message();
  EXPECT_EQ((*inl)->VehicleType(), cp::VehicleType::Inline);
  EXPECT_EQ((*inl)->Count(), 2);
  // The payload given at creation does not raise the version, which starts at 0.
  EXPECT_EQ((*inl)->Version(), 0u);
  EXPECT_EQ((*inl)->HealthCheckURL(), "http://127.0.0.1:9/x");
  EXPECT_FALSE(H(*inl).GetHealthCheck()->Auto());  // "enable" false: no loop
  auto on = ParseProxyProvider("on",
                               Yaml("{type: inline, health-check: {enable: true, url: 'http://127.0.0.1:9/x'},"
                                    " payload: [{name: A, type: direct}]}"),
                               nullptr);
  ASSERT_TRUE(on);
  // The entry sets neither an interval nor "lazy", so these are the defaults of an enabled check:
  // 300 seconds, and lazy.
  EXPECT_EQ(H(*on).GetHealthCheck()->Interval(), 300s);
  EXPECT_TRUE(H(*on).GetHealthCheck()->Lazy());

  // The fixed provider shares the proxies of the inline one and gets no health check. Its JSON
  // must still have "testUrl" and "expectedStatus", the latter as "*", and it has no
  // "subscriptionInfo".
  auto comp = NewCompatibleProvider("g", (*inl)->Proxies(), nullptr);
  ASSERT_TRUE(comp);
  auto j = MarshalJSON(**comp);
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(Keys(*j), (std::vector<std::string>{"name", "type", "vehicleType", "proxies", "testUrl", "expectedStatus",
                                                "updatedAt"}));
  auto o = boost::json::parse(*j).as_object();
  EXPECT_EQ(o["vehicleType"].as_string(), "Compatible");
  // This is the zero time as text, since a fixed list is never loaded or updated.
  EXPECT_EQ(o["updatedAt"].as_string(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(o["expectedStatus"].as_string(), "*");
  EXPECT_EQ(o["proxies"].as_array().size(), 2u);
  EXPECT_TRUE(Close(**comp));
  EXPECT_TRUE(Close(**comp));  // a second close is harmless
}

TEST(Provider, HttpDownloadCacheSubscriptionAndUnchangedContent) {
  Home home;
  resource::SetETag(true);
  std::mutex mu;
  std::string body = kList;
  int status = 200;
  // The tag is a hash of the body, so changing body is enough to turn the next answer from 304
  // into 200. The state is read under mu because the test changes it between downloads, and it is
  // declared before the server so that it outlives the handler.
  http::testing::Server srv([&](const http::testing::Request& r) {
    std::lock_guard lk(mu);
    if (status != 200) return Reply(status, "Not Found", "gone", {"subscription-userinfo: upload=7; total=9"});
    std::string etag = "\"" + utils::HashType::Of(body).String() + "\"";
    if (r.Header("If-None-Match") == etag) return Reply(304, "Not Modified", "");
    return Reply(200, "OK", body, {"ETag: " + etag, "Subscription-Userinfo: upload=1; download=2; total=3; expire=4"});
  });
  const std::string url = srv.Url("/sub");
  Loop loop;
  auto p = ParseProxyProvider("sub", Yaml("{type: http, url: '" + url + "', filter: JP}"), nullptr);
  ASSERT_TRUE(p) << p.error().Message();
  // Building the provider does not download anything yet; the first load happens here.
  auto first = loop.Await((*p)->Initial());
  ASSERT_TRUE(first) << first.error().Message();
  // The server sends three proxies and the filter JP keeps two of them.
  EXPECT_EQ(Names((*p)->Proxies()), (std::vector<std::string>{"JP-1", "JP-2"}));
  EXPECT_EQ((*p)->Version(), 1u);
  // Without "path" the copy sits under proxies/<md5 of the url>.
  auto cache = home.dir / "proxies" / utils::HashType::Of(url).String();
  EXPECT_TRUE(std::filesystem::exists(cache)) << cache;

  auto sub = H(*p).GetSubscriptionInfo();
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub, (SubscriptionInfo{1, 2, 3, 4}));
  auto j = MarshalJSON(**p);
  ASSERT_TRUE(j);
  EXPECT_EQ(Keys(*j).back(), "subscriptionInfo");
  EXPECT_EQ(boost::json::parse(*j).at("vehicleType").as_string(), "HTTP");

  // The same content (answered 304) keeps the version.
  ASSERT_TRUE(loop.Await((*p)->Update()));
  // Shows that the update really went out with the stored tag, so the unchanged version comes from
  // a 304 and not from a skipped request.
  EXPECT_EQ(srv.Requests().back().Header("If-None-Match").empty(), false);
  EXPECT_EQ((*p)->Version(), 1u);
  {
    std::lock_guard lk(mu);
    // The added line continues the YAML list in kList, so JP-1, JP-2 and JP-3 pass the filter and
    // the count becomes 3.
    body = kList + "  - {name: JP-3, type: direct}\n";
  }
  ASSERT_TRUE(loop.Await((*p)->Update()));
  EXPECT_EQ((*p)->Version(), 2u);
  EXPECT_EQ((*p)->Count(), 3);

  // A failed download keeps the list, yet its header still counts.
  {
    std::lock_guard lk(mu);
    status = 404;
  }
  auto failed = loop.Await((*p)->Update());
  ASSERT_FALSE(failed);
  // The failure names the URL it came from before the cause.
  EXPECT_EQ(failed.error().Message(), "download " + url + ": 404 Not Found");
  EXPECT_EQ((*p)->Count(), 3);
  // The 404 answer carried upload=7, which replaces the 1 of the earlier download although the
  // list itself stays.
  EXPECT_EQ(H(*p).GetSubscriptionInfo()->Upload, 7);
  // The store keeps the header text as received, under the provider's name, and not the parsed
  // numbers.
  EXPECT_EQ(GetSubscriptionStore()->Get("sub"), "upload=7; total=9");
  EXPECT_TRUE(H(*p).Close());
}

TEST(Provider, HttpFirstLoadFailsKeepsPayloadAndSizeLimit) {
  Home home;
  http::testing::Server srv([&](const http::testing::Request& r) {
    // The padding is one long YAML comment, so the list would be valid if it were read. With 2048
    // extra bytes against a limit of 512, the size alone makes the load fail.
    if (r.target == "/big") return Reply(200, "OK", kList + std::string(2048, '#'));
    return Reply(404, "Not Found", "");
  });
  Loop loop;
  auto p = ParseProxyProvider(
      "p", Yaml("{type: http, url: '" + srv.Url("/none") + "', interval: 3600, payload: [{name: P, type: direct}]}"),
      nullptr);
  ASSERT_TRUE(p) << p.error().Message();
  // The payload serves as the list before any load, and the check after the failed one shows that
  // it is neither cleared nor counted as a version.
  EXPECT_EQ(Names((*p)->Proxies()), (std::vector<std::string>{"P"}));
  auto r = loop.Await((*p)->Initial());
  ASSERT_FALSE(r);
  EXPECT_EQ(Names((*p)->Proxies()), (std::vector<std::string>{"P"}));
  EXPECT_EQ((*p)->Version(), 0u);

  auto big = ParseProxyProvider("b", Yaml("{type: http, url: '" + srv.Url("/big") + "', size-limit: 512}"), nullptr);
  ASSERT_TRUE(big);
  EXPECT_FALSE(loop.Await((*big)->Initial()));
  // This provider has no payload to fall back on, so a refused download leaves it empty.
  EXPECT_EQ((*big)->Count(), 0);
}

TEST(Provider, FileProviderFollowsChanges) {
  Home home;
  home.Write("list.yaml", kList);
  Loop loop;
  // The relative path is resolved against the home directory set by home.
  auto p = ParseProxyProvider("f", Yaml("{type: file, path: list.yaml}"), nullptr);
  ASSERT_TRUE(p) << p.error().Message();
  auto r = loop.Await((*p)->Initial());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*p)->Count(), 3);
  EXPECT_EQ((*p)->VehicleType(), cp::VehicleType::File);
  // The version is taken before the file is rewritten, so a reload that happens at once is still
  // seen as a change.
  auto v = (*p)->Version();
  home.Write("list.yaml", "proxies:\n  - {name: only, type: direct}\n");
  EXPECT_TRUE(Eventually([&] { return (*p)->Version() > v; }));
  EXPECT_EQ(Names((*p)->Proxies()), (std::vector<std::string>{"only"}));
  EXPECT_TRUE(H(*p).Close());
}

// ---------------------------------------------------------------------------
// Health check

// A test double that records every URL test and how many run at once.
struct Probe {
  // Guards the fields below, which the proxies change from the loop's thread. The tests take it as
  // well before they read the results.
  std::mutex mu;
  int in_flight = 0, max_in_flight = 0;
  std::vector<std::tuple<std::string, std::string, std::string>> calls;  // proxy, url, expected
};

// Only URLTest does anything; the other members return fixed answers, and dialing fails. Proxies
// made from one Probe share it, so its counters span the whole sweep and not a single proxy.
class ProbeProxy final : public constant::Proxy {
 public:
  ProbeProxy(std::string name, std::shared_ptr<Probe> probe) : name_(std::move(name)), probe_(std::move(probe)) {}
  std::string Addr() const override { return {}; }
  Result<> Close() override { return Ok(); }
  Task<Result<constant::ConnPtr>> DialContext(task::Context, const constant::Metadata&) override {
    co_return Fail(ErrNotSupported);
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context, const constant::Metadata&) override {
    co_return Fail(ErrNotSupported);
  }
  Result<std::string> MarshalJSON() const override { return "{}"; }
  const std::string& Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Direct; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view) const override { return 1; }
  Task<Result<uint16_t>> URLTest(task::Context, std::string url, const utils::IntRanges<uint16_t>& e) override {
    {
      // The lock is confined to this block so that it is released before the coroutine suspends.
      // Held across the wait, it would be locked again by the next probe on the same thread.
      std::lock_guard lk(probe_->mu);
      probe_->calls.emplace_back(name_, url, e.String());
      probe_->max_in_flight = std::max(probe_->max_in_flight, ++probe_->in_flight);
    }
    auto ex = co_await asio::this_coro::executor;
    // The 20 ms keep a probe in flight long enough for others to start beside it; without the wait
    // the highest count would say little about the limit.
    asio::steady_timer t(ex, 20ms);
    co_await t.async_wait(use_nothrow);
    {
      std::lock_guard lk(probe_->mu);
      --probe_->in_flight;
    }
    co_return 1;
  }

 private:
  std::string name_;
  std::shared_ptr<Probe> probe_;
};

std::vector<constant::ProxyPtr> Probes(const std::vector<std::string>& names, const std::shared_ptr<Probe>& probe) {
  std::vector<constant::ProxyPtr> out;
  for (const auto& n : names) out.push_back(std::make_shared<ProbeProxy>(n, probe));
  return out;
}

// The result is dereferenced unchecked, so the text must be a valid range.
utils::IntRanges<uint16_t> Status(std::string_view s) { return *utils::NewUnsignedRanges<uint16_t>(s); }

TEST(HealthCheck, AtMostTenAtOnceAndOneSweepPerSecond) {
  auto probe = std::make_shared<Probe>();
  std::vector<std::string> names;
  for (int i = 0; i < 25; ++i) names.push_back("p" + std::to_string(i));
  auto hc = NewHealthCheck(Probes(names, probe), "http://main/", 0, 0, true, {});
  // The empty filter lets this URL apply to all proxies, so a sweep makes 25 tests for each of the
  // two URLs.
  hc->RegisterHealthCheckTask("http://extra/", {}, "", 0);
  Loop loop;
  loop.Await(hc->Check());
  loop.Await(hc->Check());  // within a second of the last end: reused
  std::lock_guard lk(probe->mu);
  // One sweep is 25 proxies times 2 URLs, or 50 calls; a second real sweep would make it 100. The
  // highest count of 10 covers both URLs together, and nothing is in flight because Check returns
  // only after its tests have ended.
  EXPECT_EQ(probe->calls.size(), 50u);
  EXPECT_EQ(probe->max_in_flight, 10);
  EXPECT_EQ(probe->in_flight, 0);
}

TEST(HealthCheck, RegistrationRules) {
  // The timeout is passed as 0, which selects the default of 5000 ms.
  auto hc = NewHealthCheck({}, "http://main/", 0, 0, true, Status("200"));
  EXPECT_EQ(hc->Timeout(), 5000ms);
  hc->RegisterHealthCheckTask(" http://main/ ", {}, "", 60);  // the main URL: ignored
  hc->RegisterHealthCheckTask("", {}, "", 60);
  EXPECT_TRUE(hc->Extra().empty());
  // A registration that is ignored must not set the interval either, so the 60 from the calls
  // above leaves it at 0.
  EXPECT_EQ(hc->Interval().count(), 0);
  // The filter is split at backticks, the parts are trimmed and the empty one after the last
  // backtick is dropped, leaving HK and JP.
  hc->RegisterHealthCheckTask("http://x/", Status("204"), " HK ` JP `", 30);
  hc->RegisterHealthCheckTask("http://y/", {}, "", 90);  // the first interval stays
  EXPECT_EQ(hc->Interval(), 30s);
  EXPECT_EQ(hc->Extra().at("http://x/").at(0).filters, (std::set<std::string>{"HK", "JP"}));

  // Without a URL there is nothing to check: the loop stays off despite the interval of 300, and
  // the expected status is dropped.
  auto empty = NewHealthCheck({}, "", 0, 300, true, Status("200"));
  EXPECT_FALSE(empty->Auto());
  EXPECT_TRUE(empty->ExpectedStatus().Empty());
}

// A URL that two groups register keeps what each of them asked for.
TEST(HealthCheck, SecondGroupDoesNotNarrowTheFirst) {
  auto probe = std::make_shared<Probe>();
  // The main URL is empty, so the recorded calls can come only from the registrations below.
  auto hc = NewHealthCheck(Probes({"HK-1", "JP-1", "US-1"}, probe), "", 0, 0, true, {});
  hc->RegisterHealthCheckTask("http://t/", Status("204"), "", 60);    // group A: every proxy, 204
  hc->RegisterHealthCheckTask("http://t/", Status("200"), "HK", 60);  // group B: HK only, 200
  hc->RegisterHealthCheckTask("http://u/", Status("204"), "JP", 60);  // group C: JP
  hc->RegisterHealthCheckTask("http://u/", Status("204"), "", 60);    // group D: every proxy
  hc->RegisterHealthCheckTask("http://v/", {}, "HK", 60);
  hc->RegisterHealthCheckTask("http://v/", {}, "US", 60);  // same status: names add up
  Loop loop;
  loop.Await(hc->Check());
  std::lock_guard lk(probe->mu);
  // Counts exact matches of proxy, URL and status, so a test that was made twice shows up as 2 and
  // not merely as present.
  auto count = [&](const std::string& proxy, const std::string& url, const std::string& st) {
    return std::count(probe->calls.begin(), probe->calls.end(), std::make_tuple(proxy, url, st));
  };
  for (const char* p : {"HK-1", "JP-1", "US-1"}) {
    EXPECT_EQ(count(p, "http://t/", "204"), 1) << p;
    EXPECT_EQ(count(p, "http://u/", "204"), 1) << p;
  }
  EXPECT_EQ(count("HK-1", "http://t/", "200"), 1);
  EXPECT_EQ(count("JP-1", "http://t/", "200"), 0);
  // No status was given for this URL, and an empty range prints as "*".
  EXPECT_EQ(count("HK-1", "http://v/", "*"), 1);
  EXPECT_EQ(count("US-1", "http://v/", "*"), 1);
  EXPECT_EQ(count("JP-1", "http://v/", "*"), 0);
}

// Real URL tests through DIRECT proxies against a loopback server answering 204.
TEST(HealthCheck, LoopAgainstLocalServerLazyAndTouched) {
  Home home;
  std::atomic<int> hits{0};
  http::testing::Server srv([&](const http::testing::Request&) {
    ++hits;
    // Under one millisecond a check counts as failed: keep it measurable.
    std::this_thread::sleep_for(2ms);
    return Reply(204, "No Content", "");
  });
  Loop loop;
  auto lazy =
      ParseProxyProvider("lazy",
                         Yaml("{type: inline, health-check: {enable: true, interval: 1, url: '" + srv.Url("/gen") +
                              "', expected-status: 204}, payload: [{name: A, type: direct}, {name: B, type: direct}]}"),
                         nullptr);
  ASSERT_TRUE(lazy) << lazy.error().Message();
  ASSERT_TRUE(loop.Await((*lazy)->Initial()));
  // The loop's first check runs whatever "lazy" says; untouched, the ticks skip.
  EXPECT_TRUE(Eventually([&] { return hits.load() >= 2; }));
  for (const auto& p : (*lazy)->Proxies()) {
    // The server counts a request before it answers, so the delay may not be recorded yet when the
    // hits are reached and has to be waited for.
    EXPECT_TRUE(Eventually([&] { return p->LastDelayForTestUrl(srv.Url("/gen")) != constant::kMaxDelay; }));
    EXPECT_TRUE(p->AliveForTestUrl(srv.Url("/gen")));
  }
  // With an interval of one second this spans at least two ticks, and both must skip the untouched
  // provider.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(hits.load(), 2);

  // A touched provider is checked on the next tick.
  (*lazy)->Touch();
  // Another sweep of two proxies takes the hits from 2 to 4.
  EXPECT_TRUE(Eventually([&] { return hits.load() >= 4; }));
  EXPECT_TRUE(H(*lazy).Close());
  // A check already under way when the provider is closed may still reach the server, so the count
  // is taken only after a pause. The second pause is longer than the interval and would show a
  // loop that still runs.
  std::this_thread::sleep_for(1500ms);
  int after = hits.load();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(hits.load(), after);  // closed: no more checks
}

}  // namespace
}  // namespace nimbra::provider
