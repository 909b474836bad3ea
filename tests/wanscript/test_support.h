// Small builders for the expected models of the grammar tests.
#pragma once

#include <string>
#include <vector>

#include "wanscript/model.h"
#include "wanscript/parser.h"

namespace wanscript::test {

inline constexpr Micros kMs = 1000;
inline constexpr Micros kS = 1000 * 1000;

inline Profile Named(std::string name) {
  Profile p;
  p.name = std::move(name);
  return p;
}

// A profile whose directions are set alike by `set`.
template <typename F>
Profile Both(std::string name, F set) {
  Profile p = Named(std::move(name));
  set(p.up);
  set(p.down);
  return p;
}

inline std::vector<Profile> Known(std::vector<std::string> names) {
  std::vector<Profile> out;
  for (std::string& n : names) out.push_back(Named(std::move(n)));
  return out;
}

// Where an error is expected, and a part of its text.
struct ErrorCase {
  std::string text;
  int line;
  int column;
  std::string message;  // a substring of the error's message
};

}  // namespace wanscript::test
