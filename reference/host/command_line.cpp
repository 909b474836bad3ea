/*
 * A single left-to-right scan gathers each argument in a buffer and moves it out at an unquoted
 * space or tab or at the end of the line, while two flags carry from round to round whether an
 * argument has begun and whether quoting is on.
 */
#include "host/command_line.h"

namespace nwhost {

std::vector<std::string> SplitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::string current;
  bool inArgument = false;  // a quote alone starts an (empty) argument
  bool quoted = false;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    const char c = line[i];
    if (c == '\\') {
      std::size_t slashes = 0;
      while (i < n && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      inArgument = true;
      if (i < n && line[i] == '"') {
        current.append(slashes / 2, '\\');
        // Three backslashes and a quote give one backslash and a literal quote, which is consumed
        // here so that it cannot toggle quoting.
        if (slashes % 2 == 1) {
          current.push_back('"');
          ++i;
        }
        // An even run leaves the quote for the next round, where it toggles.
      } else {
        current.append(slashes, '\\');
      }
      continue;
    }
    if (c == '"') {
      inArgument = true;
      if (quoted && i + 1 < n && line[i + 1] == '"') {
        current.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    if ((c == ' ' || c == '\t') && !quoted) {
      if (inArgument) {
        args.push_back(std::move(current));
        current.clear();
        inArgument = false;
      }
      ++i;
      continue;
    }
    current.push_back(c);
    inArgument = true;
    ++i;
  }
  // An unclosed quote is no error: the rest of the line, blanks included, ends up in the last
  // argument.
  if (inArgument) args.push_back(std::move(current));
  return args;
}

}  // namespace nwhost
