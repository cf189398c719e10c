// The program's icon group (resource 101): six sizes, drawn here rather than
// stored, as this platform has no resource section.
#pragma once

#include <vector>

namespace nimbra::runner {

inline constexpr int kIconResource = 101;
std::vector<unsigned long> ProgramIcon();

}  // namespace nimbra::runner
