// Reading a whole decimal number within a range, for the command lines of
// netwarp-host and the soak driver.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>

namespace nwhost {

// True, with `*value` set, when all of `text` is a decimal number from `low`
// to `high`.
inline bool ParseNumber(const std::string& text, long low, long high, long* value) {
  if (text.empty() || text[0] == ' ' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size() || v < low || v > high) return false;
  *value = v;
  return true;
}

}  // namespace nwhost
