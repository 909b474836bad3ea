#include "host/install_paths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace nwhost {
namespace {

// The candidate's canonical form without realpath, which reads every
// component of the whole path as a possible link (a dozen readlink calls for
// a path of the build tree). `base` is canonical already, so only what the
// relative part adds needs looking at: a leading "../" is the parent of a
// canonical folder, and each later component is looked at once. Empty when a
// component is a link (realpath's to resolve) or missing.
std::string PlainBeside(const std::string& base, std::string_view relative, bool wantDirectory) {
  if (base.empty() || base.front() != '/') return {};
  std::string path = base;
  while (relative.substr(0, 3) == "../") {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return {};
    path.resize(slash);
    relative.remove_prefix(3);
  }
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    const std::string_view name = relative.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return {};
    path.append("/").append(name);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return {};
    if (relative.empty() && S_ISDIR(info.st_mode) != wantDirectory) return {};
  }
  return path;
}

}  // namespace

std::string FirstExistingBeside(const std::string& base, std::initializer_list<const char*> relatives,
                                bool wantDirectory) {
  for (const char* relative : relatives) {
    if (std::string plain = PlainBeside(base, relative, wantDirectory); !plain.empty()) return plain;
    const std::string candidate = base + "/" + relative;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode) != wantDirectory) continue;
    char resolved[PATH_MAX];
    return ::realpath(candidate.c_str(), resolved) != nullptr ? resolved : candidate;
  }
  return base + "/" + *relatives.begin();
}

std::string ProgramDir() {
  // The program's file stays where it was started from: read once, for the
  // several parts of a start that look beside it. The kernel's name for it is
  // canonical.
  static const std::string dir = [] {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string(".");
    std::string text(path, static_cast<std::size_t>(n));
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? std::string(".") : text.substr(0, slash);
  }();
  return dir;
}

std::string DefaultDataDir() { return FirstExistingBeside(ProgramDir(), {"../data", "../share/netwarp/data"}, true); }

std::string DefaultPluginPath() {
  return FirstExistingBeside(ProgramDir(), {"libnetwarp.so", "../lib/libnetwarp.so"}, false);
}

}  // namespace nwhost
