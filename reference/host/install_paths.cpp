#include "host/install_paths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

namespace nwhost {
namespace {

// The first of the candidates, relative to the program's folder, that exists;
// the first candidate otherwise. The build tree and an installed tree put
// things in different places, and either may have been moved.
std::string FirstExisting(std::initializer_list<const char*> relatives, bool wantDirectory) {
  const std::string base = ProgramDir();
  for (const char* relative : relatives) {
    const std::string candidate = base + "/" + relative;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode) != wantDirectory) continue;
    char resolved[PATH_MAX];
    return ::realpath(candidate.c_str(), resolved) != nullptr ? resolved : candidate;
  }
  return base + "/" + *relatives.begin();
}

}  // namespace

std::string ProgramDir() {
  // The program's file stays where it was started from: read once, for the
  // several parts of a start that look beside it.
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

std::string DefaultDataDir() { return FirstExisting({"../data", "../share/netwarp/data"}, true); }

std::string DefaultPluginPath() { return FirstExisting({"libnetwarp.so", "../lib/libnetwarp.so"}, false); }

}  // namespace nwhost
