/*
 * Checks how described records are decoded from YAML or JSON trees and encoded back. Each record's
 * static Describe ties a member name, a member pointer and a tag string together, and the decoder
 * or encoder picks one tag family to find keys and options. The proxy cases mostly run through
 * DecodeText, which fills in required keys, parses the text and decodes into an Option. Failures
 * are mostly matched by whole message, so error wording, paths and joining are part of what is
 * tested.
 */
#include "common/structure/structure.h"

#include <gtest/gtest.h>

#include "common/yaml/yaml.h"

namespace nimbra::structure {
namespace {

struct Base {
  bool tfo = false;
  std::string interface_name;
  static void Describe(Fields<Base>& f) {
    f("TFO", &Base::tfo, R"(proxy:"tfo,omitempty" json:"tfo,omitempty")");
    f("Interface", &Base::interface_name, R"(proxy:"interface-name,omitempty" json:"interface-name,omitempty")");
  }
};

// A key without omitempty must be present, so an Inner map that is given has to carry host, while
// weight may be left out.
struct Inner {
  std::string host;
  int weight = 0;
  static void Describe(Fields<Inner>& f) {
    f("Host", &Inner::host, R"(proxy:"host")");
    f("Weight", &Inner::weight, R"(proxy:"weight,omitempty")");
  }
};

// Apart from the field tagged "-", only name, server and port lack omitempty, which makes them the
// required keys. The nested record is optional as a whole: a document without it decodes even
// though Inner requires host.
struct Option {
  Base base;
  std::string name;
  std::string server;
  uint16_t port = 0;
  uint8_t small = 0;
  int64_t big = 0;
  bool skip_cert_verify = false;
  bool udp = false;
  std::string password;
  double ratio = 0;
  std::vector<int> ints;
  List<std::string> alpn;
  // The default entry lets a test tell merging into a map from replacing it.
  Map<std::string, std::string> headers{{"User-Agent", "default"}};
  std::vector<uint8_t> key;
  std::optional<Inner> inner;
  Inner nested;
  Node extra;
  std::string untouched = "kept";
  static void Describe(Fields<Option>& f) {
    f.Embed("Base", &Option::base);
    f("Name", &Option::name, R"(proxy:"name")");
    f("Server", &Option::server, R"(proxy:"server")");
    f("Port", &Option::port, R"(proxy:"port")");
    f("Small", &Option::small, R"(proxy:"small,omitempty")");
    f("Big", &Option::big, R"(proxy:"big,omitempty")");
    f("SkipCertVerify", &Option::skip_cert_verify, R"(proxy:"skip-cert-verify,omitempty")");
    f("UDP", &Option::udp, R"(proxy:"udp,omitempty")");
    f("Password", &Option::password, R"(proxy:"password,omitempty")");
    f("Ratio", &Option::ratio, R"(proxy:"ratio,omitempty")");
    f("Ints", &Option::ints, R"(proxy:"ints,omitempty")");
    f("ALPN", &Option::alpn, R"(proxy:"alpn,omitempty")");
    f("Headers", &Option::headers, R"(proxy:"headers,omitempty")");
    f("Key", &Option::key, R"(proxy:"key,omitempty")");
    f("Inner", &Option::inner, R"(proxy:"inner,omitempty")");
    f("Nested", &Option::nested, R"(proxy:"nested,omitempty")");
    f("Extra", &Option::extra, R"(proxy:"extra,omitempty")");
    f("Untouched", &Option::untouched, R"(proxy:"-")");
  }
};

// Holds every required key of Option, so a failure with this text must come from something else,
// such as the null target.
const char* kRequired = "name: n\nserver: s\nport: 1\n";

// Uses EXPECT because gtest's ASSERT macros need a void function. After a parse failure the caller
// goes on with an empty Node, so further failures may follow from the first.
Node Yaml(std::string_view text) {
  auto r = yaml::Parse(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : Node();
}


Result<> DecodeText(const Decoder& d, std::string_view text, Option& o) {
  std::string doc = "name: n\nserver: s\n";
  // Adds a port only when the text sets none, so the key never appears twice. Looking for "port:"
  // at the start or right after a newline keeps keys that merely end in "port" from counting. A
  // text of "ints: 5" thus becomes name, server, port 1 and ints.
  if (!std::string_view(text).starts_with("port:") && text.find("\nport:") == std::string_view::npos) doc += "port: 1\n";
  return d.Decode(Yaml(doc + std::string(text)), &o);
}

TEST(StructureDecode, WeakScalarsAndOverflow) {
  struct Case {
    const char* yaml;
    const char* error;  // nullptr: success
    std::function<void(const Option&)> check;
  };
  // Weak typing still has limits: strings convert to numbers, hex included, and numbers to strings
  // or bools, but a bool never becomes a string or number here, nor a string a bool. Fractions are
  // truncated (443.9 gives 443), and floats become strings in exponent form. A quoted 70000 fails
  // while being parsed, a bare one at the range check, hence the two different messages.
  std::vector<Case> cases = {
      {"port: \"443\"", nullptr, [](const Option& o) { EXPECT_EQ(o.port, 443); }},
      {"port: \"0x1bb\"", nullptr, [](const Option& o) { EXPECT_EQ(o.port, 443); }},
      {"port: 0x1bb", nullptr, [](const Option& o) { EXPECT_EQ(o.port, 443); }},
      {"port: \"70000\"", "cannot parse 'port' as int: parsing \"70000\": value out of range", nullptr},
      // A number that does not fit is refused, never cut to 4464.
      {"port: 70000", "'port' value 70000 out of range for uint16", nullptr},
      {"port: -1", "'port' value -1 out of range for uint16", nullptr},
      {"small: 300", "'small' value 300 out of range for uint8", nullptr},
      {"port: 443.9", nullptr, [](const Option& o) { EXPECT_EQ(o.port, 443); }},
      {"big: 18446744073709551615", "'big' value 18446744073709551615 out of range for int64", nullptr},
      {"port: .inf", "'port' value .inf out of range for uint16", nullptr},
      {"port: true", "'port' expected type 'uint16', got unconvertible type 'bool'", nullptr},
      {"password: 8080", nullptr, [](const Option& o) { EXPECT_EQ(o.password, "8080"); }},
      {"password: 1.5", nullptr, [](const Option& o) { EXPECT_EQ(o.password, "1.5E+00"); }},
      {"password: 100.0", nullptr, [](const Option& o) { EXPECT_EQ(o.password, "1E+02"); }},
      {"password: true", "'password' expected type 'string', got unconvertible type 'bool'", nullptr},
      {"udp: \"true\"", "'udp' expected type 'bool', got unconvertible type 'string'", nullptr},
      {"udp: 1", nullptr, [](const Option& o) { EXPECT_TRUE(o.udp); }},
      {"udp: 0", nullptr, [](const Option& o) { EXPECT_FALSE(o.udp); }},
      {"ratio: \"2.5\"", nullptr, [](const Option& o) { EXPECT_EQ(o.ratio, 2.5); }},
      {"ratio: x", "cannot parse 'ratio' as float: parsing \"x\": invalid syntax", nullptr},
      {"ratio: 3", nullptr, [](const Option& o) { EXPECT_EQ(o.ratio, 3.0); }},
  };
  for (const auto& c : cases) {
    // A fresh record per case keeps a value decoded by one row from satisfying the next.
    Option o;
    auto r = DecodeText(ProxyDecoder(), c.yaml, o);
    if (c.error == nullptr) {
      // The streamed operand is evaluated only when the expectation fails, so error() is not read
      // on a successful result.
      EXPECT_TRUE(r.has_value()) << c.yaml << ": " << r.error().Message();
      if (r && c.check) c.check(o);
    } else {
      // Must be fatal, since the next line reads the error of a result that would not have one.
      ASSERT_FALSE(r.has_value()) << c.yaml;
      EXPECT_EQ(r.error().Message(), c.error) << c.yaml;
    }
  }
}

TEST(StructureDecode, StrictModeRefusesCrossKindScalars) {
  // Leaving weakly_typed unset gives the strict decoder.
  Decoder strict = NewDecoder({.tag_name = "proxy"});
  Option o;
  auto r = DecodeText(strict, "port: \"443\"", o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "'port' expected type 'uint16', got unconvertible type 'string'");
  // DecodeText adds "port: 1" here, which is where the first of the two joined errors comes from.
  r = DecodeText(strict, "ints: [1, null]", o);
  ASSERT_FALSE(r.has_value());
  // YAML integers are signed nodes, which a strict unsigned field refuses too.
  EXPECT_EQ(r.error().Message(),
            "'port' expected type 'uint16', got unconvertible type 'int','ints[1]' can not be null");
}

TEST(StructureDecode, KeyLookupExactThenFolded) {
  Option o;
  ASSERT_TRUE(DecodeText(ProxyDecoder(), "skip_cert_verify: true\nUDP: true\nInterface-Name: eth0\n", o));
  EXPECT_TRUE(o.skip_cert_verify);
  EXPECT_TRUE(o.udp);
  EXPECT_EQ(o.base.interface_name, "eth0");  // embedded record keys at the map's level

  // Same tag, but built without what ProxyDecoder adds to match underscores with dashes. The
  // unmatched key is ignored and its field is optional, so the decode itself still succeeds.
  Decoder group = NewDecoder({.tag_name = "proxy", .weakly_typed = true});
  Option g;
  ASSERT_TRUE(DecodeText(group, "skip_cert_verify: true\nUdp: true\n", g));
  EXPECT_FALSE(g.skip_cert_verify);  // without a replacer only case is ignored
  EXPECT_TRUE(g.udp);

  // The exact key wins over a folded one, whatever the order.
  Option e;
  ASSERT_TRUE(DecodeText(ProxyDecoder(), "Password: folded\npassword: exact\n", e));
  EXPECT_EQ(e.password, "exact");
  // Among folded keys the first in the map's order is taken.
  Option f;
  ASSERT_TRUE(DecodeText(ProxyDecoder(), "PASSWORD: first\nPassword: second\n", f));
  EXPECT_EQ(f.password, "first");
  // Non-ASCII keys fold too.
  struct Greek {
    std::string v;
    static void Describe(Fields<Greek>& f) { f("V", &Greek::v, R"(proxy:"αβγ")"); }
  } gr;
  ASSERT_TRUE(ProxyDecoder().Decode(Yaml("ΑΒΓ: yes\n"), &gr));
  EXPECT_EQ(gr.v, "yes");
}

TEST(StructureDecode, RequiredNullAndIgnoredKeys) {
  Option o;
  o.password = "default";
  // Bypasses DecodeText, which would have supplied the missing name and port.
  auto r = ProxyDecoder().Decode(Yaml("server: s\nunknown: 1\npassword: ~\n"), &o);
  ASSERT_FALSE(r.has_value());
  // The record's path is empty at the top level, hence the empty quotes, and all missing keys are
  // reported in one error.
  EXPECT_EQ(r.error().Message(), "'' has unset fields: name, port");
  EXPECT_EQ(o.server, "s");           // decoded before the failure stays
  EXPECT_EQ(o.password, "default");   // present with null keeps the default
  EXPECT_EQ(o.untouched, "kept");

  // Repeats the check one level down, where the message must carry the path of the inner record.
  struct Nest {
    Inner in;
    static void Describe(Fields<Nest>& f) { f("In", &Nest::in, R"(proxy:"in")"); }
  } n;
  r = ProxyDecoder().Decode(Yaml("in: {weight: 2}\n"), &n);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "'in' has unset fields: host");
}

TEST(StructureDecode, ListsMapsBytesAndJoinedErrors) {
  Option o;
  // Under weak typing a null list element becomes the zero value, and a string given for a byte
  // vector is read as base64: AQID yields 1, 2, 3.
  ASSERT_TRUE(DecodeText(ProxyDecoder(), "ints: [1, null, 3]\nalpn: []\nheaders: {Host: a}\nkey: AQID\n", o));
  EXPECT_EQ(o.ints, (std::vector<int>{1, 0, 3}));
  EXPECT_TRUE(o.alpn.Present());
  EXPECT_TRUE(o.alpn.empty());
  EXPECT_EQ(o.headers.at("User-Agent"), "default");  // maps merge
  EXPECT_EQ(o.headers.at("Host"), "a");
  EXPECT_EQ(o.key, (std::vector<uint8_t>{1, 2, 3}));

  // Leaving the key out must stay distinguishable from giving an empty list, which Present()
  // reports.
  Option absent;
  ASSERT_TRUE(DecodeText(ProxyDecoder(), "", absent));
  EXPECT_FALSE(absent.alpn.Present());

  Option m;
  auto r = DecodeText(ProxyDecoder(), "headers: {Host: ~, X: y}\n", m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "filed headers[Host] invalid");
  EXPECT_EQ(m.headers.at("X"), "y");  // the good entries are still stored

  Option b;
  // One base64 character carries only 6 bits, too few for a byte. Only the message's prefix is
  // compared.
  r = DecodeText(ProxyDecoder(), "key: A\n", b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("try decode 'key' by base64 error: ")) << r.error().Message();

  Option two;
  // Four bad fields give four messages in one error, so decoding goes on past a failed field. A
  // scalar is not wrapped into a one-element list either. The keys are written in Describe order,
  // so this does not show which of the two orders the messages follow.
  r = DecodeText(ProxyDecoder(), "port: x\nudp: \"y\"\nints: 5\nnested: 3\n", two);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "cannot parse 'port' as int: parsing \"x\": invalid syntax,"
            "'udp' expected type 'bool', got unconvertible type 'string',"
            "'ints' is not a slice,"
            "'nested' expected a map, got 'int'");

  Option list;
  // Both x and y are bad, yet only index 1 is reported: a list stops at its first bad element,
  // unlike the map above.
  r = DecodeText(ProxyDecoder(), "ints: [1, x, y]\n", list);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "cannot parse 'ints[1]' as int: parsing \"x\": invalid syntax");
  EXPECT_TRUE(list.ints.empty());  // a failing list leaves the target unchanged
}

TEST(StructureDecode, OptionalRecordsAndGenericValues) {
  Option o;
  ASSERT_TRUE(DecodeText(ProxyDecoder(), "inner: {host: h}\nextra: {a: [1, 2]}\n", o));
  ASSERT_TRUE(o.inner.has_value());
  EXPECT_EQ(o.inner->host, "h");
  EXPECT_EQ(o.extra.Get("a")->AsSequence().size(), 2u);
  // An optional holder that already holds a record is merged into.
  ASSERT_TRUE(DecodeText(ProxyDecoder(), "inner: {host: h2, weight: 5}\n", o));
  // This text has no weight, so the 5 checked next can only come from the previous decode into the
  // same record.
  ASSERT_TRUE(DecodeText(ProxyDecoder(), "inner: {host: h3}\n", o));
  EXPECT_EQ(o.inner->weight, 5);
  EXPECT_EQ(o.inner->host, "h3");
  Option* none = nullptr;
  auto r = ProxyDecoder().Decode(Yaml(kRequired), none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "decode must recive a ptr struct");
}

// The remain option collects the keys that no other field claims, with their values kept as
// generic nodes.
struct WithRemain {
  std::string name;
  Map<std::string, Node> rest;
  static void Describe(Fields<WithRemain>& f) {
    f("Name", &WithRemain::name, R"(provider:"name")");
    f("Rest", &WithRemain::rest, R"(provider:",remain")");
  }
};

// Squash is put on an int, which has no keys to lift into the parent, so decoding must report the
// field by its member name.
struct BadSquash {
  int n = 0;
  static void Describe(Fields<BadSquash>& f) { f("N", &BadSquash::n, R"(provider:",squash")"); }
};

TEST(StructureDecode, RemainAndSquash) {
  Decoder d = NewDecoder({.tag_name = "provider", .weakly_typed = true});
  WithRemain w;
  // Three keys come in and name goes to its own field, leaving x and y in rest.
  ASSERT_TRUE(d.Decode(Yaml("name: a\nx: 1\ny: [2]\n"), &w));
  EXPECT_EQ(w.rest.size(), 2u);
  EXPECT_EQ(w.rest.at("x").AsInt(), 1);
  BadSquash b;
  auto r = d.Decode(Yaml("n: 1\n"), &b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "N: unsupported type for squash: int");
}

TEST(StructureDecode, TreesBuiltFromJsonDecodeAlike) {
  // The quoted port and the numeric udp need the same weak conversions as in YAML, so the source
  // format must not matter.
  auto j = yaml::ParseJson(R"({"name":"n","server":"s","port":"443","udp":1,"alpn":["h2"]})");
  ASSERT_TRUE(j.has_value());
  Option o;
  ASSERT_TRUE(ProxyDecoder().Decode(*j, &o));
  EXPECT_EQ(o.port, 443);
  EXPECT_TRUE(o.udp);
  EXPECT_EQ(o.alpn, (std::vector<std::string>{"h2"}));
}

// Non-empty defaults show whether a null clears a field and whether a given value merges or
// replaces. Some fields have no json tag, which the encoding test relies on.
struct Doc {
  int port = 0;
  std::string text;
  bool on = true;
  List<std::string> list{"a"};
  Map<std::string, int> map{{"x", 1}};
  static void Describe(Fields<Doc>& f) {
    f("Port", &Doc::port, R"(yaml:"port" json:"port")");
    f("Text", &Doc::text, R"(yaml:"text" json:"text,omitempty")");
    f("On", &Doc::on, R"(yaml:"on")");
    f("List", &Doc::list, R"(yaml:"list" json:"list")");
    f("Map", &Doc::map, R"(yaml:"map")");
  }
};

TEST(StructureDocument, YamlTypingAndNulls) {
  Decoder d = NewDecoder({.tag_name = "yaml", .yaml_document = true});
  Doc a;
  // The second key differs only in case. Were it folded or taken last, port would be 1.
  ASSERT_TRUE(d.Decode(Yaml("port: 7890\ntext: 0x10\non: off\nPort: 1\n"), &a));
  EXPECT_EQ(a.port, 7890);  // exact keys only
  EXPECT_EQ(a.text, "0x10");  // source text
  EXPECT_FALSE(a.on);
  Doc b;
  auto r = d.Decode(Yaml("port: \"7890\"\n"), &b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "yaml: line 1: cannot unmarshal !!str `7890` into int ('port')");
  r = d.Decode(Yaml("\n\nport: 99999999999\n"), &b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "yaml: line 3: cannot unmarshal !!int `99999999999` into int ('port')");
  Doc c;
  // Nulls clear the list and map defaults here, whereas the proxy decoder keeps a default when the
  // key is null.
  ASSERT_TRUE(d.Decode(Yaml("list:\nmap:\ntext:\n"), &c));
  EXPECT_FALSE(c.list.Present());
  EXPECT_FALSE(c.map.Present());
  Doc e;
  // The map gains y beside its default x, giving 2 entries, while the list drops its default "a".
  ASSERT_TRUE(d.Decode(Yaml("map: {y: 2}\nlist: [b, c]\n"), &e));
  EXPECT_EQ(e.map.size(), 2u);
  EXPECT_EQ(e.list, (std::vector<std::string>{"b", "c"}));
}

TEST(StructureEncode, TagsOmitemptyAndAbsentLists) {
  Doc d;
  d.list.Reset();
  // Without a tag name the json tags apply. An empty text is dropped by omitempty, and On and Map,
  // having no json tag, appear under their member names.
  Node n = Encode(d);
  ASSERT_TRUE(n.IsMapping());
  std::vector<std::string> keys;
  for (const auto& [k, v] : n.AsMapping()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "On", "list", "Map"}));
  EXPECT_TRUE(n.Get("list")->IsNull());
  // A present but empty list encodes as a sequence, where the reset one encoded as null.
  d.list = List<std::string>::Empty();
  EXPECT_TRUE(Encode(d).Get("list")->IsSequence());
  Option o;
  o.base.tfo = true;
  Node p = Encode(o, "proxy");
  EXPECT_TRUE(p.Get("tfo")->AsBool());  // embedded record flattened
  // The lookup uses the member name because that is the key an untagged field would get, so it
  // shows that "-" really leaves the field out.
  EXPECT_EQ(p.Get("Untouched"), nullptr);
}

}  // namespace
}  // namespace nimbra::structure
