#include "configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wanscript/parser.h"
#include "wanscript/ranges.h"
#include "wanscript/units.h"

namespace nwemu {
namespace {

// Reads a regular file of at most `limit` bytes; a FIFO or device is refused
// rather than waited on.
bool ReadScriptFile(const std::string& path, std::string* text, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    *error = path + ": not a regular file";
    return false;
  }
  if (static_cast<std::size_t>(info.st_size) > wanscript::kMaxScriptBytes) {
    ::close(fd);
    *error = path + ": larger than " + std::to_string(wanscript::kMaxScriptBytes) + " bytes";
    return false;
  }
  text->resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < text->size()) {
    const ssize_t n = ::read(fd, text->data() + done, text->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text->resize(done);
  return true;
}

}  // namespace

std::string ProgramDir() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  const std::string full(path, static_cast<std::size_t>(n));
  const auto slash = full.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : full.substr(0, slash));
}

bool LoadConfiguration(const Options& options, const std::string& programDir, Configuration* out,
                       std::string* error) {
  Configuration config;
  if (!options.script.empty()) {
    config.scriptPath = options.script;
  } else if (!options.usrScript.empty()) {
    config.scriptPath = wanscript::ResolveScriptPath(programDir, options.usrScript);
  }
  if (!config.scriptPath.empty()) {
    std::string text;
    if (!ReadScriptFile(config.scriptPath, &text, error)) return false;
    wanscript::ParseError parseError;
    if (!wanscript::ParseScript(text, config.scriptPath, &config.script, &parseError)) {
      *error = parseError.Format();
      return false;
    }
  }
  for (const auto& line : options.routes) {
    wanscript::Route route;
    wanscript::ParseError parseError;
    if (!wanscript::ParseRoute(line, &route, &parseError)) {
      *error = "route \"" + line + "\": " + parseError.Format();
      return false;
    }
    wanscript::AddOrReplaceRoute(&config.script.routes, std::move(route));
  }
  if (!options.profile.empty()) {
    if (wanscript::FindProfile(config.script.profiles, options.profile) == nullptr) {
      *error = "unknown profile '" + options.profile + "'";
      return false;
    }
    config.script.startProfile = options.profile;
  }
  if (options.seed) config.script.seed = options.seed;
  if (!options.memory.empty()) {
    const auto read = wanscript::detail::ReadSize(options.memory, "--memory", wanscript::limits::kMinMemory,
                                                  wanscript::limits::kMaxMemory);
    if (!read.value) {
      *error = "option " + read.problem;
      return false;
    }
    config.script.memory = read.value;
  }
  if (!options.statsFile.empty()) config.script.statsFile = options.statsFile;
  *out = std::move(config);
  return true;
}

}  // namespace nwemu
