#pragma once

// What tests ask of processes they started, or that the master started.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace fakes {

// Whether process `pid` still runs (not gone, not a zombie).
inline bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

}  // namespace fakes
