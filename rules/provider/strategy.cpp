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
inline const ErrorKind ErrHeadTooLong{"rule file's head line is too long"};
// The most a head may weigh as handed to the parser with every line: a
// short form stays far below it (its longest tokens are tags of at most
// kLongTag bytes), and one that cannot be shortened past it is refused.
constexpr size_t kMaxHeadBytes = 1024;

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
Result<> DecodePayload(std::string_view doc, RulePayload& out, yaml::AliasBudget& budget) {
  NIMBRA_TRY(auto node, yaml::Parse(doc, &budget));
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

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where an alias may begin: a node starts at the line's start, after a blank
// or after an indicator.
bool StartsNode(std::string_view line, size_t i) {
  return i == 0 || std::string_view(" \t[{,:-?").find(line[i - 1]) != std::string_view::npos;
}

bool EndsAlias(char c) {
  return IsBlank(c) || c == '\r' || c == '\n' || std::string_view(",[]{}").find(c) != std::string_view::npos;
}

// The head line goes in front of every item line, so its length is paid once
// a line. What the parser makes of it does not depend on its comment, on how
// many blanks part its tokens, on an anchor no line names, nor on which
// application tag it carries; the form kept is the head without them, its
// indentation and line end as written.
class HeadForm {
 public:
  // nullopt: a form this reading does not take apart (flow collections, a
  // quote left open, a control character, content after a lone CR), kept
  // whole.
  static std::optional<HeadForm> Of(std::string_view line);

  // The head for one item line: the anchors the line names put back.
  std::string_view For(std::string_view line);
  // A bare "payload:" key and nothing more.
  bool Plain() const { return indent_.empty() && tokens_.size() == 1 && tokens_[0].text == "payload:"; }

 private:
  struct Token {
    std::string text;
    bool anchor = false;
  };
  void Build(std::string& out, const std::vector<std::string_view>* named) const;

  std::string indent_;
  std::string eol_;
  std::vector<Token> tokens_;
  bool has_anchor_ = false;
  std::string bare_;     // every anchor left out
  std::string scratch_;  // the head of a line that names an anchor
};

// A tag over this length is no core tag (their names are short even fully
// percent-encoded), so only whether it is a core or an application tag counts.
constexpr size_t kLongTag = 256;

// The short tag the parser reads as it reads `tag`: an unknown core tag reads
// plain text as untagged, an application tag keeps it as text.
std::optional<std::string> ShortTag(std::string_view tag) {
  std::string probe = "k: ";
  probe.append(tag).append(" ~\n");
  auto node = yaml::Parse(probe);
  if (!node || !node->IsMapping()) return std::nullopt;
  const yaml::Node* v = node->Get("k");
  if (v == nullptr) return std::nullopt;
  if (v->IsNull()) return "!!x";
  if (v->IsScalar() && v->Text() == "~") return "!x";
  return std::nullopt;
}

std::optional<HeadForm> HeadForm::Of(std::string_view line) {
  HeadForm h;
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
  h.eol_ = line.substr(end);
  std::string_view s = line.substr(0, end);
  // A lone CR breaks the line for the parser: what follows it may only be
  // blank or a comment, and is left out.
  if (size_t cr = s.find('\r'); cr != std::string_view::npos) {
    for (size_t at = cr; at != std::string_view::npos;) {
      size_t next = s.find('\r', at + 1);
      std::string_view part = s.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
      while (!part.empty() && IsBlank(part.front())) part.remove_prefix(1);
      if (!part.empty() && part.front() != '#') return std::nullopt;
      at = next;
    }
    s = s.substr(0, cr);
  }
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  h.indent_ = s.substr(0, i);
  while (i < s.size()) {
    if (IsBlank(s[i])) {
      ++i;
      continue;
    }
    // A '#' that follows a blank opens the comment; the text of the head
    // never starts with one (such lines are skipped before).
    if (s[i] == '#') break;
    size_t start = i;
    if (s[i] == '\'' || s[i] == '"') {
      char q = s[i++];
      for (;;) {
        if (i >= s.size()) return std::nullopt;
        if (q == '"' && s[i] == '\\') {
          i += 2;
          continue;
        }
        if (s[i] == q) {
          if (q == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
    }
    // A verbatim tag may hold what is a flow indicator elsewhere.
    if (s.substr(i).starts_with("!<")) {
      i = s.find('>', i);
      if (i == std::string_view::npos) return std::nullopt;
    }
    for (; i < s.size() && !IsBlank(s[i]); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == 0x7F || std::string_view("[]{}").find(s[i]) != std::string_view::npos) return std::nullopt;
    }
    Token t{std::string(s.substr(start, i - start)), s[start] == '&'};
    if (s[start] == '!' && t.text.size() > kLongTag) {
      auto short_tag = ShortTag(t.text);
      if (!short_tag) return std::nullopt;
      t.text = std::move(*short_tag);
    }
    h.has_anchor_ = h.has_anchor_ || t.anchor;
    h.tokens_.push_back(std::move(t));
  }
  h.Build(h.bare_, nullptr);
  return h;
}

void HeadForm::Build(std::string& out, const std::vector<std::string_view>* named) const {
  out.assign(indent_);
  bool first = true;
  for (const auto& t : tokens_) {
    if (t.anchor && (named == nullptr || std::find(named->begin(), named->end(), std::string_view(t.text).substr(1)) ==
                                             named->end()))
      continue;
    if (!first) out.push_back(' ');
    out.append(t.text);
    first = false;
  }
  out.append(eol_);
}

std::string_view HeadForm::For(std::string_view line) {
  if (!has_anchor_) return bare_;
  // The aliases of the line; only an anchor one of them names is seen.
  std::vector<std::string_view> named;
  for (size_t i = line.find('*'); i != std::string_view::npos; i = line.find('*', i + 1)) {
    if (!StartsNode(line, i)) continue;
    size_t e = i + 1;
    while (e < line.size() && !EndsAlias(line[e])) ++e;
    named.push_back(line.substr(i + 1, e - i - 1));
    i = e - 1;
  }
  if (named.empty()) return bare_;
  Build(scratch_, &named);
  return scratch_;
}

}  // namespace

Result<> ParseContent(RuleStrategy& s, std::string_view content, cp::RuleFormat format, ParseStats* stats) {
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
  // One alias allowance for the file, not one a line: a file of lines that
  // each fan out as far as a document may costs in proportion to its length.
  yaml::AliasBudget aliases;
  auto decode = [&](std::string_view text) {
    if (stats) {
      ++stats->documents;
      stats->document_bytes += text.size();
    }
    return DecodePayload(text, record, aliases);
  };
  std::string whole_head;           // the head as written, for a form HeadForm keeps whole
  std::optional<HeadForm> head;     // the head in its short form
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
        if (decode(doc.buf) && (!record.payload.empty() || !record.rules.empty())) {
          have_head = true;
          head = HeadForm::Of(line);
          if (head) {
            // The short form must read as the head did; if it did not, the
            // head is kept as written.
            RulePayload want = record;
            doc.buf.assign(head->For({})).append("  - ''");
            if (!decode(doc.buf) || record.payload != want.payload || record.rules != want.rules) head.reset();
            record = std::move(want);
          }
          if (!head) whole_head.assign(line);
          // Every line pays for the head: one that cannot be shortened is
          // refused past a length no rule file comes near.
          if (size_t paid = head ? head->For({}).size() : whole_head.size(); paid > kMaxHeadBytes) {
            return Fail(Error(ErrHeadTooLong,
                              fmt::format("file's `payload` line is {} bytes in a form that is not read in parts "
                                          "(at most {})",
                                          paid, kMaxHeadBytes)));
          }
          plain_head = head ? head->Plain() : TrimRight(line) == "payload:";
        }
        continue;
      }
      if (plain_head) {
        if (auto item = SimpleItem(line)) {
          if (!item->empty()) s.Insert(*item);
          continue;
        }
      }
      doc.buf.append(head ? head->For(line) : std::string_view(whole_head));
      doc.buf.append(line);
      if (!decode(doc.buf)) continue;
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
  if (stats) stats->yaml_work = aliases.Work();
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
