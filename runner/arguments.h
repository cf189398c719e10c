// The command line as the interface receives it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbra::runner {

// The arguments after the program path, each as UTF-8; one that is not
// valid UTF-8 becomes an empty text.
std::vector<std::string> CollectArguments(int argc, char** argv);
std::string ArgumentToUtf8(const char* text);

}  // namespace nimbra::runner
