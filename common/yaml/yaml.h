// YAML documents into the generic tree (common/yaml/node.h), read with
// libfyaml's event parser.
//
// Anchors and aliases are resolved by sharing the anchored node (an alias
// costs no copy); merge keys (`<<: *base`, `<<: [*a, *b]`) put the merged
// mappings' keys where the `<<` stood, keys written in the mapping itself
// winning and earlier merged mappings winning over later ones. A document
// whose aliases would expand to an excessive size is refused, so a small
// hostile subscription cannot make the decoders walk billions of nodes.
//
// Plain scalars resolve as YAML 1.2's core schema does: null (~, null, empty),
// booleans (true/false in three casings), integers (decimal, 0x, 0o, 0b and a
// bare leading 0 for octal, underscores ignored), floats (incl. .inf, .nan),
// everything else text. Quoted and block scalars are text. The explicit
// tags !!str, !!int, !!float, !!bool, !!null and !!binary are honoured.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/errors/error.h"
#include "common/yaml/node.h"

namespace nimbra::yaml {

// The alias allowance of many small documents read as one file (a rule set
// read a line at a time). Each document may expand to 20 nodes per event of
// its own; the fixed part of the allowance, which a single document gets
// whole, is one for them all: what a document takes beyond its own share is
// gone for the rest. So a file whose every document fans out costs work in
// proportion to its length, not the fixed part once per document.
class AliasBudget {
 public:
  AliasBudget();
  // What is left of the fixed part.
  uint64_t Remaining() const { return remaining_; }
  // The work the documents were charged: events read, and keys copied by
  // merges, those of refused documents included.
  uint64_t Work() const { return work_; }
  // A document's account: what it took beyond its share, and its work.
  void Spend(uint64_t beyond_share, uint64_t work);

 private:
  uint64_t remaining_;
  uint64_t work_ = 0;
};

// Reads the first document of the text. An empty text (or one holding only
// comments) gives a null node. Syntax errors read "yaml: line N: message".
// With a budget, the document's aliases draw on it.
Result<Node> Parse(std::string_view text, AliasBudget* budget = nullptr);

}  // namespace nimbra::yaml
