#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "rules/common/regex.h"

namespace nimbra::rules::common {
namespace {

// One match block per thread: a search needs no allocation. One pair is
// enough: only success matters (a too-small vector still reports a match).
struct MatchData {
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  ~MatchData() { pcre2_match_data_free(md); }
};

}  // namespace

Result<std::shared_ptr<const Regex>> Regex::Compile(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err,
                                   &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof(buf));
    return Failf("{} at offset {}", reinterpret_cast<const char*>(buf), offset);
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
  std::shared_ptr<Regex> r(new Regex());
  r->pattern_ = std::string(pattern);
  r->code_ = code;
  return std::shared_ptr<const Regex>(std::move(r));
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Regex::Search(std::string_view text) const {
  thread_local MatchData data;
  if (!data.md) return false;
  const char* subject = text.empty() ? "" : text.data();
  int rc = pcre2_match(static_cast<pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(subject), text.size(), 0, 0,
                       data.md, nullptr);
  return rc >= 0;
}

}  // namespace nimbra::rules::common
