// Where the script named on the command line lives. The plug-in names it as a
// Windows path relative to the program ("..\dat\gx_wan_emulation.usr"), so the
// same text must work on both systems: both separators are accepted, and the
// path is normalised by text alone, without asking the file system (the folder
// may hold symbolic links the user means to keep).
#include <string>
#include <vector>

#include "wanscript/parser.h"

namespace wanscript {
namespace {

std::string ForwardSlashes(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

bool IsDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The part that ".." cannot climb out of: "//" (a network path), "/", "C:/",
// "C:" or nothing.
std::size_t RootLength(std::string_view path) {
  if (path.size() >= 2 && path[0] == '/' && path[1] == '/') return 2;
  if (!path.empty() && path[0] == '/') return 1;
  if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == ':') return path.size() >= 3 && path[2] == '/' ? 3 : 2;
  return 0;
}

std::string Normalise(std::string_view path) {
  const std::size_t rootLength = RootLength(path);
  const std::string root(path.substr(0, rootLength));
  std::vector<std::string_view> parts;
  std::string_view rest = path.substr(rootLength);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (!root.empty()) continue;  // nothing above the root
    }
    parts.push_back(part);
  }
  if (root.empty() && parts.empty()) return ".";
  std::string out = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

std::string ResolveScriptPath(std::string_view programDir, std::string_view scriptArg) {
  if (scriptArg.empty()) return "";
  const std::string arg = ForwardSlashes(scriptArg);
  if (RootLength(arg) != 0) return arg;
  std::string joined = ForwardSlashes(programDir);
  if (joined.empty()) return Normalise(arg);
  if (joined.back() != '/') joined.push_back('/');
  joined.append(arg);
  return Normalise(joined);
}

}  // namespace wanscript
