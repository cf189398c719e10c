// Known-answer fixtures of the crypto tests: blocks of "name = hex" lines,
// separated by blank lines, as the testdata/gen.mjs scripts write them.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace nimbra::testing {

inline std::vector<uint8_t> Unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::vector<std::map<std::string, std::vector<uint8_t>>> LoadVectors(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::map<std::string, std::vector<uint8_t>>> out(1);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find(" = ");
    if (eq == std::string::npos) {
      if (!out.back().empty()) out.emplace_back();
      continue;
    }
    out.back()[line.substr(0, eq)] = Unhex(line.substr(eq + 3));
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

}  // namespace nimbra::testing
