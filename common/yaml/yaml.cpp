/*
 * Builds a Node tree from the first YAML document of a text. Parse checks the encoding and hands
 * the text to a Builder, whose Run pulls libfyaml events one at a time and feeds them to OnEvent.
 * Open containers wait as Frames on a stack; scalars, aliases and closed containers all pass
 * through Add, which checks size and depth before attaching them to the top frame or making them
 * the root. Anchored nodes are stored with their expanded weight and height, so an alias is
 * charged without walking it. The Builder's destructor settles the shared budget.
 */
#include "common/yaml/yaml.h"

#include <libfyaml.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/utils/utf8.h"
#include "common/yaml/scalar.h"

namespace nimbra::yaml {
namespace {

// Aliases may multiply the size of a document by at most this much (plus a
// fixed allowance) once expanded.
constexpr uint64_t kAliasAllowance = 4'000'000;
// The allowance grows as events are read: after 1,000 events a document with the whole fixed part
// may reach 4,000,000 + 20 * 1,000 = 4,020,000.
constexpr uint64_t kAliasFactor = 20;
// Mappings below this size find duplicate keys by scanning, which spares them a hash table.
constexpr size_t kLinearKeyCheck = 16;
// No profile nests anywhere near this deep; the decoders walk a tree by
// recursion, so a hostile document must not choose their stack depth.
constexpr size_t kMaxDepth = 1000;

bool IsNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// ParseInt refuses underscores in unprefixed decimals, so they are taken out first; this is what
// makes "1_000" an integer.
std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool LooksLikeFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A leading dot needs a digit after it, while a dot after digits does not: "1." passes and "."
    // does not.
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Tries the narrowest reading first: signed, then unsigned for values above the int64_t range,
// then float. An integer too big for 64 bits therefore becomes a float, and so does "08", which
// fails as octal but looks like a decimal.
std::optional<Node> ResolveNumber(std::string_view text) {
  std::string plain = WithoutUnderscores(text);
  if (auto i = ParseInt(plain)) return Node::Int(*i);
  if (auto u = ParseUint(plain)) return Node::Uint(*u);
  // ParseFloat also takes words such as "-inf", which are plain text in YAML; the shape test keeps
  // them out.
  if (LooksLikeFloat(plain)) {
    if (auto f = ParseFloat(plain)) return Node::Float(*f);
  }
  std::string_view t = text;
  double sign = 1;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    sign = t[0] == '-' ? -1 : 1;
    t.remove_prefix(1);
  }
  if (t == ".inf" || t == ".Inf" || t == ".INF") return Node::Float(sign * std::numeric_limits<double>::infinity());
  // Compares the unstripped text, so a signed ".nan" is not a number, unlike a signed ".inf".
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return Node::Float(std::numeric_limits<double>::quiet_NaN());
  return std::nullopt;
}

Node ResolvePlain(std::string_view text) {
  if (IsNullWord(text)) return Node();
  if (text == "true" || text == "True" || text == "TRUE") return Node::Bool(true);
  if (text == "false" || text == "False" || text == "FALSE") return Node::Bool(false);
  // The null test above has already taken the empty text, so a first character exists.
  char c = text[0];
  // Every number form accepted by ResolveNumber starts with one of these characters, so ordinary
  // words skip the parsing attempts.
  if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
    if (auto n = ResolveNumber(text)) return *n;
  }
  return Node::String(std::string(text));
}

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

struct MergeSlot {
  // Count of the mapping's own keys written before the "<<"; the merged keys are inserted at that
  // point.
  size_t position;
  std::vector<Node> sources;  // mappings, earlier ones winning
};

struct Frame {
  bool is_map = false;
  Node node;
  std::string anchor;
  // Expanded size so far. The container counts as one, and each child adds its own weight.
  uint64_t weight = 1;
  size_t height = 1;  // levels of containers, this one included
  // Mapping state.
  bool have_key = false;
  bool key_is_merge = false;
  std::string key;
  int key_line = 0;
  std::vector<MergeSlot> merges;
  std::unordered_map<std::string, int> key_lines;  // used once a mapping grows large
  // Entry i is the line of the mapping's i-th key, so it must grow in step with the mapping until
  // key_lines takes over.
  std::vector<int> small_lines;                     // lines of the first keys
};

// State for reading one document; done_, the anchors and the counters are not reset, so each
// document needs a new Builder.
class Builder {
 public:
  explicit Builder(AliasBudget* budget) : budget_(budget), fixed_(budget ? budget->Remaining() : kAliasAllowance) {}
  ~Builder();
  Result<Node> Run(std::string_view text);

 private:
  Result<> OnEvent(fy_event* e);
  Result<> Add(Node n, uint64_t weight, size_t height, int line, bool plain_merge_key);
  Result<> AddToMapping(Frame& f, Node n, uint64_t weight, int line, bool plain_merge_key);
  Result<Node> Scalar(fy_event* e, int line, bool& merge_key);
  Result<> FinishMapping(Frame& f);
  uint64_t Limit() const { return fixed_ + kAliasFactor * events_; }
  Error Excessive() {
    // Tells the destructor to charge the whole fixed part, whatever was counted before the
    // refusal.
    refused_ = true;
    return Error::New("yaml: document contains excessive aliasing");
  }
  Error At(int line, std::string_view msg) const { return Error::Format("yaml: line {}: {}", line, msg); }

  std::vector<Frame> stack_;
  struct Anchored {
    Node node;
    uint64_t weight = 1;
    size_t height = 0;
  };
  std::unordered_map<std::string, Anchored> anchors_;
  // Names of anchored containers that have started but not ended. An alias to one of them would
  // make the node contain itself.
  std::unordered_set<std::string> open_anchors_;
  std::optional<Node> root_;
  uint64_t events_ = 0;
  bool done_ = false;
  AliasBudget* budget_;
  uint64_t fixed_;       // the fixed part of the allowance this document may use
  uint64_t peak_ = 0;    // the largest expanded size checked
  uint64_t merged_ = 0;  // keys merge keys copied, the whole document long
  bool refused_ = false;
};

// Settling here covers every way out of Run, failures included. With 1,000 events the document's
// own share is 20,000, so a peak of 50,000 takes 30,000 from the budget; a peak within the share
// takes nothing.
Builder::~Builder() {
  if (budget_ == nullptr) return;
  uint64_t used = std::max(peak_, merged_);
  uint64_t share = kAliasFactor * events_;
  budget_->Spend(refused_ ? fixed_ : (used > share ? used - share : 0), events_ + merged_);
}

// A missing token gives an empty string, so callers test for an absent tag or anchor with empty().
std::string TokenText(fy_token* t) {
  if (t == nullptr) return {};
  size_t n = 0;
  const char* p = fy_token_get_text(t, &n);
  return p ? std::string(p, n) : std::string();
}

// The tag decides first, then the style: untagged plain text is resolved by its form, untagged
// quoted or block text stays a string, and a core tag forces its type or fails. merge_key is set
// for a plain untagged "<<" or an explicit merge tag, so a quoted "<<" is an ordinary key.
Result<Node> Builder::Scalar(fy_event* e, int line, bool& merge_key) {
  fy_token* vt = e->scalar.value;
  size_t len = 0;
  const char* p = fy_token_get_text(vt, &len);
  std::string_view text = p ? std::string_view(p, len) : std::string_view();
  fy_scalar_style style = fy_token_scalar_style(vt);
  bool plain = style == FYSS_PLAIN;
  std::string tag = TokenText(e->scalar.tag);
  merge_key = false;

  Node n;
  if (tag.empty()) {
    if (plain) {
      merge_key = text == "<<";
      n = ResolvePlain(text);
    } else {
      n = Node::String(std::string(text));
    }
  } else if (tag.starts_with(kCoreTagPrefix)) {
    std::string_view t = std::string_view(tag).substr(kCoreTagPrefix.size());
    auto bad = [&](std::string_view want) {
      return At(line, fmt::format("cannot decode !!str `{}` as a !!{}", text, want));
    };
    if (t == "str") {
      n = Node::String(std::string(text));
    } else if (t == "int") {
      std::string s = WithoutUnderscores(text);
      if (auto i = ParseInt(s)) {
        n = Node::Int(*i);
      } else if (auto u = ParseUint(s)) {
        n = Node::Uint(*u);
      } else {
        return Fail(bad("int"));
      }
    } else if (t == "float") {
      auto r = ResolveNumber(text);
      if (!r || r->kind() == Kind::String) return Fail(bad("float"));
      // Integer texts are valid floats too: "!!float 12" becomes 12.0.
      n = r->kind() == Kind::Float ? *r : Node::Float(r->kind() == Kind::Int ? double(r->AsInt()) : double(r->AsUint()));
    } else if (t == "bool") {
      Node b = ResolvePlain(text);
      if (b.kind() != Kind::Bool) return Fail(bad("bool"));
      n = b;
    } else if (t == "null") {
      n = Node();
    } else if (t == "binary") {
      // Block scalars spread Base64 over several lines, and DecodeBase64 refuses whitespace, so it
      // is dropped first.
      std::string compact;
      for (char c : text) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact.push_back(c);
      }
      auto bytes = DecodeBase64(compact);
      if (!bytes) return Fail(At(line, fmt::format("!!binary value contains invalid base64 data")));
      n = Node::String(std::move(*bytes));
    } else if (t == "merge") {
      merge_key = true;
      n = Node::String(std::string(text));
    } else {
      n = plain ? ResolvePlain(text) : Node::String(std::string(text));
    }
  } else {
    // Application tags carry their text unchanged.
    n = Node::String(std::string(text));
  }
  // The source text is kept beside the value, so a node holding 443 can still give back "0x1bb".
  n.WithSource(std::string(text), !plain, line);
  return n;
}

// Called twice for each pair: the first call stores the key in the frame, the second takes the
// value and completes the pair. have_key tells the two apart.
Result<> Builder::AddToMapping(Frame& f, Node n, uint64_t weight, int line, bool plain_merge_key) {
  if (!f.have_key) {
    if (!n.IsScalar()) return Fail(At(line, "mapping keys must be scalars"));
    f.have_key = true;
    f.key_is_merge = plain_merge_key;
    f.key = n.Text();
    f.key_line = line;
    return Ok();
  }
  f.have_key = false;
  // The extra one is the key. A mapping {x: 1, y: 2} thus weighs 1 + 2 * (1 + 1) = 5.
  f.weight += weight + 1;
  if (f.key_is_merge) {
    // Merging waits for FinishMapping, because keys written after the "<<" also win over merged
    // ones and are not known yet. Several "<<" keys each get a slot and skip the duplicate check.
    MergeSlot slot{f.node.AsMapping().size(), {}};
    auto add_source = [&](const Node& src) -> Result<> {
      if (!src.IsMapping()) return Fail(At(line, "map merge requires map or sequence of maps as the value"));
      slot.sources.push_back(src);
      return Ok();
    };
    if (n.IsSequence()) {
      for (const Node& s : n.AsSequence()) NIMBRA_TRY_VOID(add_source(s));
    } else {
      NIMBRA_TRY_VOID(add_source(n));
    }
    f.merges.push_back(std::move(slot));
    return Ok();
  }
  Mapping& m = f.node.MutableMapping();
  // Duplicate keys are an error, as in the reference YAML readers.
  if (m.size() < kLinearKeyCheck) {
    for (size_t i = 0; i < m.size(); ++i) {
      if (m[i].first == f.key) {
        return Fail(At(f.key_line, fmt::format("mapping key \"{}\" already defined at line {}", f.key, f.small_lines[i])));
      }
    }
    f.small_lines.push_back(f.key_line);
    // The sixteenth key moves the check to the hash table: the fifteen already stored are copied
    // in, then the current one, which has not been appended yet.
    if (m.size() + 1 == kLinearKeyCheck) {
      for (size_t i = 0; i < m.size(); ++i) f.key_lines.emplace(m[i].first, f.small_lines[i]);
      f.key_lines.emplace(f.key, f.key_line);
    }
  } else {
    // A failed emplace leaves the old entry in place, so it->second is the line of the first
    // definition.
    auto [it, fresh] = f.key_lines.emplace(f.key, f.key_line);
    if (!fresh) {
      return Fail(At(f.key_line, fmt::format("mapping key \"{}\" already defined at line {}", f.key, it->second)));
    }
  }
  m.Append(std::move(f.key), std::move(n));
  return Ok();
}

// Rebuilds the mapping with merged keys at their slots. For {name: two, <<: [*other, *base]},
// where other has port and cipher and base has type, port and udp, the slot position is 1, so the
// result is name, port, cipher, type, udp; the second port is dropped.
Result<> Builder::FinishMapping(Frame& f) {
  if (f.merges.empty()) return Ok();
  // The keys copied are charged before they are copied, against the whole
  // document's allowance: mappings merged at many levels of nesting each
  // stay within the size check of their own level.
  uint64_t copies = 0;
  for (const MergeSlot& slot : f.merges) {
    for (const Node& src : slot.sources) copies += src.AsMapping().size();
  }
  merged_ += copies;
  if (merged_ > Limit()) return Fail(Excessive());
  Mapping& own = f.node.MutableMapping();
  // Seeded with all own keys before any source is read, so a merged key cannot displace one
  // written later in the mapping. After that, the first source to insert a key wins.
  std::unordered_set<std::string> seen;
  for (const auto& [k, v] : own) seen.insert(k);
  Mapping out;
  size_t next = 0;
  auto take_own_until = [&](size_t pos) {
    // Moving the pairs out is fine because seen holds its own copies of the keys and the old
    // mapping is replaced at the end.
    for (; next < pos && next < own.size(); ++next) out.Append(std::move(own[next].first), std::move(own[next].second));
  };
  for (MergeSlot& slot : f.merges) {
    take_own_until(slot.position);
    for (const Node& src : slot.sources) {
      for (const auto& [k, v] : src.AsMapping()) {
        if (seen.insert(k).second) {
          out.Append(k, v);
        }
      }
    }
  }
  // Own keys after the last "<<" still have to be carried over.
  take_own_until(own.size());
  own = std::move(out);
  return Ok();
}

// Nodes reach the tree only through here, children before their parent. If a is a list of nine
// scalars and each of b, c and so on lists the one before nine times, the weights run 10, 91, 820,
// 7381, 66430, 597871. In the next list the seventh alias would make 1 + 7 * 597871 = 4185098,
// past the fixed allowance and the few events' share, so it is refused before being attached.
Result<> Builder::Add(Node n, uint64_t weight, size_t height, int line, bool plain_merge_key) {
  // Weights are expanded sizes; a container's weight includes its children's.
  uint64_t limit = Limit();
  // Recorded before the check, so the destructor also sees the size that caused a refusal.
  peak_ = std::max(peak_, stack_.empty() ? weight : stack_.back().weight + weight);
  if (weight > limit || (!stack_.empty() && stack_.back().weight + weight > limit)) return Fail(Excessive());
  // An alias brings its anchor's whole depth to where it stands.
  if (stack_.size() + height > kMaxDepth) return Fail(Error::New("yaml: nesting too deep"));
  if (stack_.empty()) {
    root_ = std::move(n);
    return Ok();
  }
  Frame& f = stack_.back();
  // Scalars have height 0, so [1] has height 1. An alias of height 999 fits directly in the root
  // mapping, 1 + 999 = 1000, but not inside a further list, where it makes 1001.
  f.height = std::max(f.height, height + 1);
  if (f.is_map) return AddToMapping(f, std::move(n), weight, line, plain_merge_key);
  f.weight += weight;
  f.node.MutableSequence().push_back(std::move(n));
  return Ok();
}

Result<> Builder::OnEvent(fy_event* e) {
  ++events_;
  const fy_mark* mark = fy_event_start_mark(e);
  // libfyaml counts lines from zero, messages from one; 0 stands for an event without a position.
  int line = mark ? mark->line + 1 : 0;
  switch (e->type) {
    case FYET_DOCUMENT_END:
      // A document without content has no root by now and reads as null. Setting done_ stops Run,
      // so later documents are not read.
      if (!root_) root_ = Node();
      done_ = true;
      return Ok();
    case FYET_SCALAR: {
      bool merge_key = false;
      NIMBRA_TRY(Node n, Scalar(e, line, merge_key));
      std::string anchor = TokenText(e->scalar.anchor);
      // The anchor is stored before n is moved away. Reusing a name replaces the earlier node for
      // the aliases that follow.
      if (!anchor.empty()) anchors_[anchor] = {n, 1, 0};
      return Add(std::move(n), 1, 0, line, merge_key);
    }
    case FYET_ALIAS: {
      std::string name = TokenText(e->alias.anchor);
      // Checked before the lookup: an older, finished anchor may share the name, but inside the
      // new container the alias means the open one.
      if (open_anchors_.contains(name)) return Fail(At(line, fmt::format("anchor '{}' value contains itself", name)));
      auto it = anchors_.find(name);
      if (it == anchors_.end()) return Fail(At(line, fmt::format("unknown anchor '{}' referenced", name)));
      Node n = it->second.node;
      return Add(std::move(n), it->second.weight, it->second.height, line, false);
    }
    case FYET_SEQUENCE_START:
    case FYET_MAPPING_START: {
      // Refusing at the start event bounds the stack itself; Add would see a deep container only
      // after it closed.
      if (stack_.size() >= kMaxDepth) return Fail(Error::New("yaml: nesting too deep"));
      Frame f;
      f.is_map = e->type == FYET_MAPPING_START;
      f.node = f.is_map ? Node::NewMapping() : Node::NewSequence();
      f.node.WithLine(line);
      f.anchor = TokenText(f.is_map ? e->mapping_start.anchor : e->sequence_start.anchor);
      if (!f.anchor.empty()) open_anchors_.insert(f.anchor);
      stack_.push_back(std::move(f));
      return Ok();
    }
    case FYET_SEQUENCE_END:
    case FYET_MAPPING_END: {
      Frame f = std::move(stack_.back());
      // The frame has to leave the stack before Add runs, so that the top is its parent.
      stack_.pop_back();
      // Merges are resolved before the anchor is stored, so aliases of this mapping see the merged
      // keys as well.
      if (f.is_map) NIMBRA_TRY_VOID(FinishMapping(f));
      if (!f.anchor.empty()) {
        open_anchors_.erase(f.anchor);
        anchors_[f.anchor] = {f.node, f.weight, f.height};
      }
      return Add(std::move(f.node), f.weight, f.height, line, false);
    }
    default:
      return Ok();
  }
}

// Reports that come without a source position (none are known to reach
// here at error level); only the first is kept.
void CaptureDiag(fy_diag*, void* user, const char* buf, size_t len) {
  auto* first = static_cast<std::string*>(user);
  if (first->empty()) first->assign(buf, len);
}

// The first error-level report, as "yaml: line N: message".
Error DiagError(fy_diag* diag, std::string_view uncollected) {
  void* it = nullptr;
  while (const fy_diag_error* e = fy_diag_errors_iterate(diag, &it)) {
    // Warnings are skipped: an unknown directive may be reported ahead of the error that stopped
    // the parser.
    if (e->type < FYET_ERROR || e->msg == nullptr) continue;
    if (e->line > 0) return Error::Format("yaml: line {}: {}", e->line, e->msg);
    return Error::Format("yaml: {}", e->msg);
  }
  while (!uncollected.empty() && (uncollected.back() == '\n' || uncollected.back() == '\r')) uncollected.remove_suffix(1);
  if (uncollected.empty()) return Error::New("yaml: syntax error");
  return Error::Format("yaml: {}", uncollected);
}

Result<Node> Builder::Run(std::string_view text) {
  std::string report;
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = CaptureDiag;
  dcfg.user = &report;
  dcfg.level = FYET_ERROR;
  dcfg.colorize = false;
  dcfg.show_source = false;
  dcfg.show_position = false;
  dcfg.show_type = false;
  dcfg.show_module = false;
  fy_diag* diag = fy_diag_create(&dcfg);
  if (diag == nullptr) return Fail(Error::New("yaml: cannot create diagnostics"));
  // A printed report quotes the offending source text, and the library's
  // printer of that text reads out of bounds on some inputs (an unclosed
  // quoted scalar running over lines of hundreds of blanks: a remote crash
  // through any downloaded profile). Collected reports keep the position and
  // the message and never reach that printer.
  fy_diag_set_collect_errors(diag, true);
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DISABLE_BUFFERING);
  cfg.diag = diag;
  fy_parser* parser = fy_parser_create(&cfg);
  if (parser == nullptr) {
    fy_diag_unref(diag);
    return Fail(Error::New("yaml: cannot create parser"));
  }
  // Releases parser and diagnostics on each return below, in the order the destructor needs.
  struct Cleanup {
    fy_parser* p;
    fy_diag* d;
    ~Cleanup() {
      // Leaving collection frees the collected reports, which hold tokens
      // of the parser's input: before the parser goes.
      fy_diag_set_collect_errors(d, false);
      fy_parser_destroy(p);
      fy_diag_unref(d);
    }
  } cleanup{parser, diag};

  if (fy_parser_set_string(parser, text.data(), text.size()) != 0) {
    return Fail(Error::New("yaml: cannot read input"));
  }
  Result<> status = Ok();
  while (!done_) {
    fy_event* e = fy_parser_parse(parser);
    if (e == nullptr) break;
    status = OnEvent(e);
    // Freed before the status is looked at, so that an event that failed is released too.
    fy_parser_event_free(parser, e);
    if (!status) return Fail(status.error());
  }
  // A null event means either the end of the input or a syntax error; the stream error flag tells
  // which.
  if (fy_parser_get_stream_error(parser)) return Fail(DiagError(diag, report));
  // Text with no document at all, such as an empty one, leaves no root and gives a null node.
  return root_ ? std::move(*root_) : Node();
}

}  // namespace

AliasBudget::AliasBudget() : remaining_(kAliasAllowance) {}

void AliasBudget::Spend(uint64_t beyond_share, uint64_t work) {
  // Clamped, because the unsigned remainder would otherwise wrap round to a huge allowance.
  remaining_ -= std::min(remaining_, beyond_share);
  work_ += work;
}

Result<Node> Parse(std::string_view text, AliasBudget* budget) {
  // The parser library loops forever on some ill-formed bytes (in a
  // directive line); profiles are UTF-8 text, so anything else is refused here.
  if (auto bad = utils::FirstInvalidUtf8(text)) return Fail(Error::Format("yaml: invalid UTF-8 at byte {}", *bad));
  // The Builder is destroyed on return, which charges the budget for failed documents too. Text
  // refused above for its encoding is not charged.
  Builder b(budget);
  return b.Run(text);
}

}  // namespace nimbra::yaml
