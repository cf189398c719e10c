// Turns the raw bytes of a provider's source into proxies. NewProxiesParser compiles the filters
// and checks the key once, then returns a closure that decrypts, reads YAML or falls back to share
// links, selects entries by type and name, applies the overrides to a copy of each one and hands
// it to adapter::ParseProxy. The closure only reads what it captured, so runs on several tasks
// share no changing state of its own. NamePattern wraps PCRE2 for the name rewrites, while the
// filters use the shared Regex. The width macro must stand before pcre2.h, whose generic names
// depend on it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "adapter/provider/parser.h"

#include <fmt/format.h>
#include <pcre2.h>

#include <set>

#include "adapter/parser.h"
#include "common/convert/converter.h"
#include "common/yaml/yaml.h"
#include "component/age/age.h"
#include "constant/tunnel.h"
#include "log/log.h"
#include "rules/common/regex.h"

namespace nimbra::provider {

namespace {

using RegexPtr = std::shared_ptr<const rules::common::Regex>;

// Empty pieces are kept, so the result has at least one element: "" gives one empty piece, and
// "a|" split at '|' gives "a" and "". NewProxiesParser relies on this, since an empty filter must
// still produce one pass over the list.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// Name filters are case-sensitive; the shared wrapper compiles caseless.
Result<RegexPtr> CompileFilter(std::string_view pattern) {
  std::string p = "(?-i)";
  p += pattern;
  return rules::common::Regex::Compile(p);
}

// Folds byte by byte and compares whole strings: "SS" equals "ss" but not "ssr". The casts matter
// because std::tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The proxy list of a YAML document, or why the document is not a content record.
Result<std::optional<yaml::Sequence>> ReadContent(std::string_view bytes) {
  NIMBRA_TRY(auto doc, yaml::Parse(bytes));
  // An empty document is no error here; the empty optional makes the parser report the missing
  // field instead of trying share links. The same holds for a mapping whose "proxies" is absent or
  // null.
  if (doc.IsNull()) return std::optional<yaml::Sequence>();
  if (!doc.IsMapping())
    return Failf("yaml: unmarshal errors:\n  line {}: cannot unmarshal !!{} into provider.ProxySchema", doc.Line(),
                 doc.ShortTag());
  const auto* list = doc.Get("proxies");
  if (!list || list->IsNull()) return std::optional<yaml::Sequence>();
  if (!list->IsSequence())
    return Failf("yaml: unmarshal errors:\n  line {}: cannot unmarshal !!{} into []map[string]interface {{}}",
                 list->Line(), list->ShortTag());
  for (const auto& e : list->AsSequence()) {
    // Null entries pass and are skipped later by the parser's mapping test. Any other non-mapping
    // entry fails the whole document, which sends the caller to the share-link reader.
    if (!e.IsMapping() && !e.IsNull())
      return Failf("yaml: unmarshal errors:\n  line {}: cannot unmarshal !!{} into map[string]interface {{}}", e.Line(),
                   e.ShortTag());
  }
  return std::optional<yaml::Sequence>(list->AsSequence());
}

}  // namespace

// ---------------------------------------------------------------------------

struct NamePattern::Code {
  // Owned by this struct and released with it. Copies of a NamePattern share one Code through the
  // shared pointer, so the compiled pattern lives until the last copy goes.
  pcre2_code* code = nullptr;
  std::string text;
  ~Code() { pcre2_code_free(code); }
};

Result<NamePattern> NamePattern::FromText(std::string_view s) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  // UCP makes classes such as \w follow Unicode, and MATCH_INVALID_UTF lets a subject with broken
  // UTF-8 be searched instead of failing. The literal stands in for the null data pointer an empty
  // view may carry.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(s.empty() ? "" : s.data()), s.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof(buf));
    return Failf("{} at offset {}", reinterpret_cast<const char*>(buf), offset);
  }
  auto c = std::make_shared<Code>();
  c->code = code;
  c->text = std::string(s);
  NamePattern p;
  p.code_ = std::move(c);
  return p;
}

std::string NamePattern::ToText() const { return code_ ? code_->text : std::string(); }

Result<std::string> NamePattern::ReplaceAll(std::string_view subject, std::string_view target) const {
  // A default-constructed pattern has no code and leaves the text as it is.
  if (!code_) return std::string(subject);
  // A first guess that mostly spares the second attempt: a 5-byte subject and a 3-byte target get
  // 72 bytes. If that is too small, OVERFLOW_LENGTH makes PCRE2 go on counting and report the full
  // size, which the retry then allocates.
  std::string out(subject.size() + target.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE len = out.size();
    int rc = pcre2_substitute(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.empty() ? "" : subject.data()),
                              subject.size(), 0, PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
                              nullptr, reinterpret_cast<PCRE2_SPTR>(target.empty() ? "" : target.data()), target.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    // The result is the number of replacements; with 0 the output is the unchanged subject. On
    // success len leaves out the terminating zero, so resizing to it gives exactly the text.
    if (rc >= 0) {
      out.resize(len);
      return out;
    }
    if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
      out.assign(len + 1, '\0');  // len now holds the size needed
      continue;
    }
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(rc, buf, sizeof(buf));
    return Failf("{}", reinterpret_cast<const char*>(buf));
  }
  return Failf("replacement does not fit");
}

void OverrideProxyName::Describe(structure::Fields<OverrideProxyName>& f) {
  f("Pattern", &OverrideProxyName::Pattern, R"(provider:"pattern")");
  f("Target", &OverrideProxyName::Target, R"(provider:"target")");
}

// Decoding is only half the work: a field added here reaches the proxies only if Apply handles it
// too. The last three fields shape "name" and are not written as keys of their own.
void OverrideSchema::Describe(structure::Fields<OverrideSchema>& f) {
  f("TFO", &OverrideSchema::TFO, R"(provider:"tfo,omitempty")");
  f("MPTCP", &OverrideSchema::MPTCP, R"(provider:"mptcp,omitempty")");
  f("UDP", &OverrideSchema::UDP, R"(provider:"udp,omitempty")");
  f("UDPOverTCP", &OverrideSchema::UDPOverTCP, R"(provider:"udp-over-tcp,omitempty")");
  f("Up", &OverrideSchema::Up, R"(provider:"up,omitempty")");
  f("Down", &OverrideSchema::Down, R"(provider:"down,omitempty")");
  f("DialerProxy", &OverrideSchema::DialerProxy, R"(provider:"dialer-proxy,omitempty")");
  f("SkipCertVerify", &OverrideSchema::SkipCertVerify, R"(provider:"skip-cert-verify,omitempty")");
  f("Interface", &OverrideSchema::Interface, R"(provider:"interface-name,omitempty")");
  f("RoutingMark", &OverrideSchema::RoutingMark, R"(provider:"routing-mark,omitempty")");
  f("IPVersion", &OverrideSchema::IPVersion, R"(provider:"ip-version,omitempty")");
  f("ProxyName", &OverrideSchema::ProxyName, R"(provider:"proxy-name,omitempty")");
  f("AdditionalPrefix", &OverrideSchema::AdditionalPrefix, R"(provider:"additional-prefix,omitempty")");
  f("AdditionalSuffix", &OverrideSchema::AdditionalSuffix, R"(provider:"additional-suffix,omitempty")");
}

// Edits the mapping in place, and a failing name pattern leaves the keys set before it behind. The
// parser therefore passes a clone of the definition.
Result<> OverrideSchema::Apply(yaml::Node& mapping) const {
  auto& m = mapping.MutableMapping();
  auto set_bool = [&](const char* key, const std::optional<bool>& v) {
    if (v) m.Set(key, yaml::Node::Bool(*v));
  };
  auto set_text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) m.Set(key, yaml::Node::String(*v));
  };
  set_bool("tfo", TFO);
  set_bool("mptcp", MPTCP);
  set_bool("udp", UDP);
  set_bool("udp-over-tcp", UDPOverTCP);
  set_text("up", Up);
  set_text("down", Down);
  set_text("dialer-proxy", DialerProxy);
  set_bool("skip-cert-verify", SkipCertVerify);
  set_text("interface-name", Interface);
  if (RoutingMark) m.Set("routing-mark", yaml::Node::Int(*RoutingMark));
  set_text("ip-version", IPVersion);

  const auto* n = m.Find("name");
  std::string name = n && n->IsString() ? n->AsString() : std::string();
  if (ProxyName) {
    // Patterns run in list order, each on the result of the one before. The prefix and suffix come
    // afterwards, so no pattern sees them: "HK 01" with HK replaced by "Hong" and the prefix "A-"
    // becomes "A-Hong 01".
    for (const auto& e : *ProxyName) {
      auto r = e.Pattern.ReplaceAll(name, e.Target);
      if (!r) return Fail(r.error().Wrap("proxy name replace error"));
      name = std::move(*r);
    }
  }
  if (AdditionalPrefix) name = *AdditionalPrefix + name;
  if (AdditionalSuffix) name += *AdditionalSuffix;
  m.Set("name", yaml::Node::String(std::move(name)));
  return Ok();
}

// ---------------------------------------------------------------------------

Result<ProxiesParser> NewProxiesParser(std::string provider_name, std::shared_ptr<constant::Tunnel> tunnel,
                                       std::string filter, std::string exclude_filter, std::string exclude_type,
                                       std::string dialer_proxy, OverrideSchema override_schema,
                                       std::string age_secret_key) {
  std::vector<RegexPtr> exclude_regs;
  if (!exclude_filter.empty()) {
    for (const auto& piece : Split(exclude_filter, '`')) {
      auto r = CompileFilter(piece);
      if (!r) return Fail(r.error().Wrap("invalid excludeFilter regex"));
      exclude_regs.push_back(std::move(*r));
    }
  }
  std::vector<RegexPtr> filter_regs;
  for (const auto& piece : Split(filter, '`')) {
    auto r = CompileFilter(piece);
    if (!r) return Fail(r.error().Wrap("invalid filter regex"));
    filter_regs.push_back(std::move(*r));
  }
  std::vector<std::string> exclude_types;
  if (!exclude_type.empty()) exclude_types = Split(exclude_type, '|');
  if (!age_secret_key.empty()) {
    // Parsed only to report a bad key at setup; the closure later passes the key text itself to
    // DecryptBytes.
    auto ids = age::ParseIdentities(age_secret_key);
    if (!ids) return Fail(ids.error().Wrap("invalid age-secret-key"));
  }

  const bool has_filter = !filter.empty();
  const std::vector<adapter::ParseOption> options{adapter::WithTunnelForAPI(std::move(tunnel)),
                                                  adapter::WithProviderName(provider_name)};
  return ProxiesParser([=](std::string_view raw) -> Result<std::vector<constant::ProxyPtr>> {
    // Declared outside the branch because bytes points into it after decryption and is read
    // further down.
    std::string decrypted;
    std::string_view bytes = raw;
    if (bytes.starts_with(age::kArmorHeader)) {
      auto d = age::DecryptBytes(bytes, {age_secret_key});
      if (!d) return Fail(d.error().Wrap("decrypt config error"));
      decrypted = std::move(*d);
      bytes = decrypted;
    }

    std::optional<yaml::Sequence> list;
    // A plain list of share links is not a YAML mapping, so the failure of ReadContent is the
    // normal way to the converter. If both fail, the error joins the two messages, as either
    // format may have been meant.
    if (auto c = ReadContent(bytes)) {
      list = std::move(*c);
    } else {
      auto links = convert::ConvertsV2Ray(bytes);
      if (!links) return Fail(Error::New(c.error().Message() + ", " + links.error().Message()));
      list = std::move(*links);
    }
    // Only a missing or null field ends here. An empty "proxies" list goes on and fails at the
    // end, where no proxy has been accepted.
    if (!list) return Fail(ErrNoProxiesField);

    std::vector<constant::ProxyPtr> out;
    std::set<std::string> accepted;
    // Filter pieces form the outer loop, so their order decides the order of the proxies. With the
    // pieces HK and US, the list US1, HK1, US-HK comes out as HK1, US-HK, US1.
    for (const auto& reg : filter_regs) {
      for (size_t idx = 0; idx < list->size(); ++idx) {
        const auto& def = (*list)[idx];
        if (!def.IsMapping()) continue;
        if (!exclude_types.empty()) {
          const auto* t = def.Get("type");
          // Once types are excluded, an entry without a textual type is skipped too.
          if (!t || !t->IsString()) continue;
          bool excluded = false;
          for (const auto& x : exclude_types)
            if (EqualFold(t->AsString(), x)) excluded = true;
          if (excluded) continue;
        }
        const auto* n = def.Get("name");
        if (!n || !n->IsString()) continue;
        const std::string& name = n->AsString();
        bool dropped = false;
        for (const auto& x : exclude_regs)
          if (x->Search(name)) dropped = true;
        if (dropped) continue;
        if (has_filter && !reg->Search(name)) continue;
        // Holds names as written in the source, before any override. It stops an entry that
        // matches two pieces from appearing twice, and of several entries with one name the first
        // accepted wins.
        if (accepted.contains(name)) continue;

        auto copy = def.Clone();
        // Set before the overrides, so a dialer-proxy in the override schema replaces this one.
        if (!dialer_proxy.empty()) copy.MutableMapping().Set("dialer-proxy", yaml::Node::String(dialer_proxy));
        if (auto r = override_schema.Apply(copy); !r)
          return Fail(r.error().Wrap(fmt::format("proxy {} override error", idx)));
        auto p = adapter::ParseProxy(copy, options);
        if (!p && (p.error().Is(adapter::ErrUnsupportedProxyType))) {
          // A kind this build cannot speak costs that one proxy, not the list.
          log::Warnln("[Provider] %s skips proxy %s: %s", provider_name, name, p.error().Message());
          continue;
        }
        // Unlike an unsupported type, any other parse error rejects the whole load. The index
        // counts from 0 in the source list, skipped entries included.
        if (!p) return Fail(p.error().Wrap(fmt::format("proxy {} error", idx)));
        accepted.insert(name);
        out.push_back(std::move(*p));
      }
    }
    if (out.empty()) return Fail(has_filter ? ErrNoMatch : ErrNoProxy);
    return out;
  });
}

}  // namespace nimbra::provider
