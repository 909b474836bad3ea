// Starting one emulation process: its argument list, its two channels and
// the spawn itself, each a step of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nwhost {

enum class Fault { kNone, kCrash, kNoStart, kNeverReady, kIgnoreStop };

struct ChildOptions {
  std::string programDir;  // where a bare executable name is looked up
  Fault fault = Fault::kNone;
  unsigned crashAfterMessages = 3;
  std::vector<std::string> extraArgs;  // appended last
};

// The program path and its arguments: the plug-in's Windows-style command
// line split into words, then the host's private options, the fault's option
// and the extra arguments.
std::vector<std::string> ChildArguments(const char* executable, const char* commandLine,
                                        const ChildOptions& options);

// The host's ends of a running child's channels and its pidfd.
struct SpawnedChild {
  pid_t pid = -1;
  int pidfd = -1;
  int controlFd = -1;
  int serviceFd = -1;
  int packetFd = -1;  // the packet network's socket requests (channel/socket_requests.h), or -1
};

// Creates the channels, spawns `args` (in a process group of its own, so that
// a terminal's Ctrl-C reaches the host alone, which then stops its children
// in order) and opens its pidfd. 0, or the errno of the step that failed,
// with nothing left open or running.
// With `packetNetwork`, also the packet network's request socket, placed at
// its fixed number and named in the child's environment.
int SpawnChild(const std::vector<std::string>& args, SpawnedChild* child, bool packetNetwork = false);

}  // namespace nwhost
