#include "rules/provider/strategy.h"

#include <fmt/format.h>

#include "common/pool/pool.h"
#include "common/yaml/yaml.h"
#include "log/log.h"
#include "rules/provider/mrs.h"

namespace nimbra::rules::provider {

inline const ErrorKind ErrNoPayloadField{"file must have a `payload` field"};

// ---------------------------------------------------------------------------
// Domain

void DomainStrategy::Reset() {
  count_ = 0;
  trie_ = std::make_unique<trie::DomainTrie<trie::Empty>>();
  set_.reset();
}

void DomainStrategy::Insert(std::string_view entry) {
  if (entry.find('/') != std::string_view::npos || !trie_ || !trie_->Insert(entry, trie::Empty{})) {
    log::Warnln("invalid domain:[%s]", entry);
    return;
  }
  ++count_;
}

void DomainStrategy::FinishInsert() {
  if (trie_) set_ = trie_->NewDomainSet();
  trie_.reset();
}

bool DomainStrategy::Match(constant::Metadata& m, const constant::RuleMatchHelper&) const {
  return set_ && set_->Has(m.RuleHost());
}

Result<> DomainStrategy::FromMrs(std::string_view content) {
  NIMBRA_TRY(auto got, ReadMrs(content, cp::RuleBehavior::Domain));
  trie_.reset();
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

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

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

// The growable buffer borrowed from the pool for the two-line documents.
struct BorrowedBuffer {
  std::string buf = pool::GetBuffer();
  ~BorrowedBuffer() { pool::PutBuffer(std::move(buf)); }
};

}  // namespace

Result<> ParseContent(RuleStrategy& s, std::string_view content, cp::RuleFormat format) {
  s.Reset();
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
        }
        continue;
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
