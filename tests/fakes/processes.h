#pragma once

// What tests ask of processes they started, or that the master started.

#include <sys/types.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace fakes {

// The state letter (R, S, D, Z, ...) and the parent of process `pid`, from
// /proc; none once it is gone (reaped).
struct ProcessStat {
  char state = '?';
  pid_t parent = 0;
};

inline std::optional<ProcessStat> StatOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The name in brackets may hold anything; the fields after it do not.
  const std::size_t paren = line.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(paren + 1));
  ProcessStat s;
  if (!(rest >> s.state >> s.parent)) return std::nullopt;
  return s;
}

// Whether process `pid` still runs (not gone, not a zombie).
inline bool Running(pid_t pid) {
  const auto s = StatOf(pid);
  return s.has_value() && s->state != 'Z';
}

}  // namespace fakes
