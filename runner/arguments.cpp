/*
 * Turns argv into UTF-8 strings from index 1 on, keeping an empty string for an invalid argument
 * so that later ones hold their positions.
 */
#include "runner/arguments.h"

#include "common/utils/utf8.h"

namespace nimbra::runner {

std::string ArgumentToUtf8(const char* text) {
  if (!text) return {};
  std::string_view s(text);
  return utils::ValidUtf8(s) ? std::string(s) : std::string();
}

std::vector<std::string> CollectArguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc && argv; i++) out.push_back(ArgumentToUtf8(argv[i]));
  return out;
}

}  // namespace nimbra::runner
