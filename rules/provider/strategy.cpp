#include "rules/provider/strategy.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/pool/pool.h"
#include "common/utils/unicode.h"
#include "common/yaml/yaml.h"
#include "component/trie/split.h"
#include "log/log.h"
#include "rules/provider/mrs.h"

namespace nimbra::rules::provider {

inline const ErrorKind ErrNoPayloadField{"file must have a `payload` field"};

// ---------------------------------------------------------------------------
// Domain

void DomainStrategy::Reset() {
  count_ = 0;
  builder_ = std::make_unique<trie::DomainSetBuilder>();
  set_.reset();
}

// The patterns are those a domain trie holding the entry would report: "+.x"
// stands for x and the names below it, ".x" for the names below it only.
void DomainStrategy::Insert(std::string_view entry) {
  trie::detail::LabelSplitter split;
  if (entry.find('/') != std::string_view::npos || !builder_ || entry.size() + 2 >= trie::DomainSetBuilder::kMaxPattern ||
      !split.Split(entry)) {
    log::Warnln("invalid domain:[%s]", entry);
    return;
  }
  if (split.Labels()[0] == "+") {
    std::string_view rest = entry.size() > 2 ? entry.substr(2) : std::string_view{};
    if (rest.empty()) {
      builder_->Add("");
    } else {
      builder_->Add(rest);
      scratch_.assign("+.").append(rest);
      builder_->Add(scratch_);
    }
  } else if (entry.front() == '.') {
    scratch_.assign(1, '+').append(entry);  // a fill: the literal's copy g++ 12 -O3 misreads
    builder_->Add(scratch_);
  } else {
    builder_->Add(entry);
  }
  ++count_;
}

void DomainStrategy::Expect(size_t content_bytes, size_t lines) {
  // The key text is about the entries' bytes and there is a key a line (a
  // tenth more for "+." entries, which make two); reserved once, neither is
  // copied while it grows nor left at up to twice its size.
  if (builder_) builder_->Reserve(lines + lines / 10, content_bytes);
}

void DomainStrategy::FinishInsert() {
  if (builder_) set_ = builder_->Finish();
  builder_.reset();
  scratch_ = {};
}

bool DomainStrategy::Match(constant::Metadata& m, const constant::RuleMatchHelper&) const {
  return set_ && set_->Has(m.RuleHost());
}

Result<> DomainStrategy::FromMrs(std::string_view content) {
  NIMBRA_TRY(auto got, ReadMrs(content, cp::RuleBehavior::Domain));
  builder_.reset();
  set_ = std::move(got.domain);
  count_ = static_cast<int>(got.count);
  return Ok();
}

// ---------------------------------------------------------------------------
// IP-CIDR

void IPCidrStrategy::Reset() {
  count_ = 0;
  set_ = std::make_shared<cidr::IpCidrSet>();
}

void IPCidrStrategy::Insert(std::string_view entry) {
  if (!set_->AddIpCidrForString(entry)) {
    log::Warnln("invalid Ipcidr:[%s]", entry);
    return;
  }
  ++count_;
}

void IPCidrStrategy::FinishInsert() {
  if (auto r = set_->Merge(); !r) log::Warnln("merge ipcidr set error: %s", r.error());
}

bool IPCidrStrategy::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const {
  if (helper.ResolveIP) helper.ResolveIP();
  return set_ && m.DstIP && set_->IsContain(*m.DstIP);
}

Result<> IPCidrStrategy::FromMrs(std::string_view content) {
  NIMBRA_TRY(auto got, ReadMrs(content, cp::RuleBehavior::IPCIDR));
  set_ = std::move(got.ipcidr);
  count_ = static_cast<int>(got.count);
  return Ok();
}

// ---------------------------------------------------------------------------
// Classical

void ClassicalStrategy::Reset() {
  rules_.clear();
  count_ = 0;
}

void ClassicalStrategy::Insert(std::string_view entry) {
  auto p = common::ParseRulePayload(entry, false);
  Result<constant::RulePtr> rule;
  if (p.type == "RULE-SET" || p.type == "SUB-RULE" || p.type == "MATCH") {
    rule = Fail(Error(ErrUnsupportedClassicalRule, fmt::format("unsupported rule type on classical rule-set: {}", p.type)));
  } else if (parse_ == nullptr) {
    rule = Failf("no rule parser");
  } else {
    rule = parse_(p.type, p.payload, "", p.params, nullptr);
  }
  if (!rule) {
    log::Warnln("parse classical rule [%s] error: %s", entry, rule.error());
    return;
  }
  rules_.push_back(std::move(*rule));
  ++count_;
}

bool ClassicalStrategy::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const {
  for (const auto& r : rules_) {
    if (r->Match(m, helper).matched) return true;
  }
  return false;
}

StrategyPtr NewStrategy(cp::RuleBehavior behavior, common::ParseRuleFunc parse) {
  switch (behavior) {
    case cp::RuleBehavior::Domain:
      return std::make_shared<DomainStrategy>();
    case cp::RuleBehavior::IPCIDR:
      return std::make_shared<IPCidrStrategy>();
    case cp::RuleBehavior::Classical:
      return std::make_shared<ClassicalStrategy>(parse);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Content

namespace {

// Unicode white space: a list copied from a web page ends its lines with a
// no-break space as often as with a blank.
std::string_view TrimSpace(std::string_view s) { return utils::TrimUnicodeSpace(s); }

// The YAML document form of a rule file, reused from line to line: a list
// that a line's document does not mention keeps what it held.
struct RulePayload {
  std::vector<std::string> payload;
  std::vector<std::string> rules;
};

// Reads the two lists of one small document into `out` like a YAML
// unmarshal into the record: a present key replaces its list (null clears
// it); a value that is not a list of scalars fails.
Result<> DecodePayload(std::string_view doc, RulePayload& out) {
  NIMBRA_TRY(auto node, yaml::Parse(doc));
  if (node.IsNull()) return Ok();
  if (!node.IsMapping()) return Failf("yaml: cannot unmarshal {} into RulePayload", node.KindName());
  auto list = [](const yaml::Node* n, std::vector<std::string>& dst) -> Result<> {
    if (n == nullptr) return Ok();
    if (n->IsNull()) {
      dst.clear();
      return Ok();
    }
    if (!n->IsSequence()) return Failf("yaml: cannot unmarshal {} into []string", n->KindName());
    std::vector<std::string> fresh;
    fresh.reserve(n->AsSequence().size());
    for (const auto& item : n->AsSequence()) {
      if (item.IsNull()) {
        fresh.emplace_back();
      } else if (item.IsScalar()) {
        fresh.push_back(item.Text());
      } else {
        return Failf("yaml: cannot unmarshal {} into string", item.KindName());
      }
    }
    dst = std::move(fresh);
    return Ok();
  };
  NIMBRA_TRY_VOID(list(node.Get("payload"), out.payload));
  NIMBRA_TRY_VOID(list(node.Get("rules"), out.rules));
  return Ok();
}

bool IsNullWord(std::string_view s) { return s == "null" || s == "Null" || s == "NULL"; }

// The item of a "- value" line read without the YAML parser, for the forms
// whose reading is plain: the line indented by spaces only, a plain scalar of
// name characters (not a null word) or a quoted one without escapes. Anything
// else returns nullopt and goes through the parser as before.
std::optional<std::string_view> SimpleItem(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i + 2 > line.size() || line[i] != '-' || line[i + 1] != ' ') return std::nullopt;
  i += 2;
  while (i < line.size() && line[i] == ' ') ++i;
  size_t end = line.size();
  while (end > i && (line[end - 1] == ' ' || line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  std::string_view v = line.substr(i, end - i);
  if (v.empty()) return std::nullopt;
  auto printable = [](char c) { return c >= 0x20 && c < 0x7F; };
  if (v.front() == '\'' || v.front() == '"') {
    char q = v.front();
    if (v.size() < 2 || v.back() != q) return std::nullopt;
    std::string_view inner = v.substr(1, v.size() - 2);
    for (char c : inner) {
      if (!printable(c) || c == q || c == '\\') return std::nullopt;
    }
    return inner;
  }
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '/';
  };
  if (!name_char(v.front())) return std::nullopt;
  for (char c : v) {
    if (!name_char(c) && c != '-' && c != '*') return std::nullopt;
  }
  if (IsNullWord(v)) return std::nullopt;
  return v;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The growable buffer borrowed from the pool for the two-line documents.
struct BorrowedBuffer {
  std::string buf = pool::GetBuffer();
  ~BorrowedBuffer() { pool::PutBuffer(std::move(buf)); }
};

}  // namespace

Result<> ParseContent(RuleStrategy& s, std::string_view content, cp::RuleFormat format) {
  s.Reset();
  s.Expect(content.size(), size_t(std::count(content.begin(), content.end(), '\n')) + 1);
  if (format == cp::RuleFormat::MrsRule) {
    auto* mrs = dynamic_cast<MrsRuleStrategy*>(&s);
    if (mrs == nullptr) return Fail(ErrInvalidFormat);
    return mrs->FromMrs(content);
  }
  if (format != cp::RuleFormat::YamlRule && format != cp::RuleFormat::TextRule) {
    if (!content.empty()) return Fail(ErrInvalidFormat);
  }

  BorrowedBuffer doc;
  RulePayload record;
  std::string head;  // the head line with its LF, once found
  bool have_head = false;
  // Under a bare "payload:" head every document names the payload, so an
  // item read directly is what the parser would have put first.
  bool plain_head = false;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t lf = content.find('\n', pos);
    bool last = lf == std::string_view::npos;
    std::string_view line = content.substr(pos, last ? std::string_view::npos : lf + 1 - pos);
    pos = last ? content.size() : lf + 1;
    if (last && format == cp::RuleFormat::YamlRule && !have_head) return Fail(ErrNoPayloadField);

    std::string_view trimmed = TrimSpace(line);
    std::string_view entry;
    if (format == cp::RuleFormat::TextRule) {
      if (trimmed.empty() || trimmed.starts_with("#") || trimmed.starts_with("//")) continue;
      entry = trimmed;
    } else {
      if (trimmed.empty() || trimmed.starts_with("#")) continue;
      doc.buf.clear();
      if (!have_head) {
        doc.buf.append(line);
        doc.buf.append("  - ''");
        if (DecodePayload(doc.buf, record) && (!record.payload.empty() || !record.rules.empty())) {
          head.assign(line);
          have_head = true;
          plain_head = TrimRight(line) == "payload:";
        }
        continue;
      }
      if (plain_head) {
        if (auto item = SimpleItem(line)) {
          if (!item->empty()) s.Insert(*item);
          continue;
        }
      }
      doc.buf.append(head);
      doc.buf.append(line);
      if (!DecodePayload(doc.buf, record)) continue;
      if (!record.payload.empty()) {
        entry = record.payload.front();
      } else if (!record.rules.empty()) {
        entry = record.rules.front();
      } else {
        continue;
      }
    }
    if (!entry.empty()) s.Insert(entry);
  }
  s.FinishInsert();
  return Ok();
}

void ParseInline(RuleStrategy& s, const std::vector<std::string>& payload) {
  s.Reset();
  for (const auto& item : payload) {
    if (!item.empty()) s.Insert(item);
  }
  s.FinishInsert();
}

}  // namespace nimbra::rules::provider
