#include "configuration.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wanscript/parser.h"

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

bool IsLoopbackHost(const std::string& host) {
  unsigned char bytes[16] = {};
  if (::inet_pton(AF_INET, host.c_str(), bytes) == 1) return bytes[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), bytes) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, kLoopback, sizeof kLoopback) == 0) return true;
  return std::memcmp(bytes, kMapped, sizeof kMapped) == 0 && bytes[12] == 127;
}

bool CheckListenAddresses(const std::vector<wanscript::Route>& routes, bool allowRemote, std::string* error) {
  if (allowRemote) return true;
  for (const auto& route : routes) {
    if (IsLoopbackHost(route.listen.host)) continue;
    *error = "route " + route.name + ": listen address " + route.listen.host +
             " is not loopback, so the route would relay traffic from the network (--allow-remote-listen allows it)";
    return false;
  }
  return true;
}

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
  if (!CheckListenAddresses(config.script.routes, options.allowRemoteListen, error)) return false;
  if (options.seed) config.script.seed = options.seed;
  if (!options.statsFile.empty()) config.script.statsFile = options.statsFile;
  *out = std::move(config);
  return true;
}

}  // namespace nwemu
