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

#include <string_view>

#include "common/errors/error.h"
#include "common/yaml/node.h"

namespace nimbra::yaml {

// Reads the first document of the text. An empty text (or one holding only
// comments) gives a null node. Syntax errors read "yaml: line N: message".
Result<Node> Parse(std::string_view text);

}  // namespace nimbra::yaml
