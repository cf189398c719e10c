// Case-insensitive regular expressions for host and process rules, on PCRE2
// with UTF and Unicode properties so that the syntax behaves like the .NET
// engine's: \d, \w and \s are Unicode classes, "$" also matches before a final
// newline, lookaround, named groups and lazy quantifiers work. Not available:
// .NET character-class subtraction ([a-z-[aeiou]]), balancing groups and the
// right-to-left option. A compiled expression is shared by every thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace nimbra::rules::common {

class Regex {
 public:
  // The engine's message and the offset of the fault on a compile error.
  static Result<std::shared_ptr<const Regex>> Compile(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the expression matches anywhere in the text; an engine error
  // (such as a match limit) counts as no match.
  bool Search(std::string_view text) const;
  const std::string& Pattern() const { return pattern_; }

 private:
  Regex() = default;
  std::string pattern_;
  void* code_ = nullptr;  // pcre2_code_8
};

}  // namespace nimbra::rules::common
