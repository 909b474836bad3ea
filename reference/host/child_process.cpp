/*
 * Starts a child process joined to the host by socket pairs. ChildArguments builds its argument
 * list; SpawnChild makes the pairs, has Spawn put the child's ends at fixed descriptor numbers,
 * and gets a pidfd for the new process. Errors travel back as errno values, with 0 for success.
 * The SpawnedChild is filled only once every step has worked; a failure closes the descriptors
 * opened so far and kills a child that is already running.
 */
#include "host/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "channel/protocol.h"
#include "host/command_line.h"
#include "channel/socket_requests.h"

extern char** environ;

namespace nwhost {
namespace {

// A name with a directory part, once backslashes have become slashes, is used as it stands; a bare
// one is placed in `dir`: 'bin\tool' gives 'bin/tool', 'tool' gives `dir` + '/tool'.
std::string ResolveExecutable(const std::string& dir, const char* executable) {
  std::string name(executable);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.find('/') != std::string::npos) return name;
  return dir + "/" + name;
}

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// The child's ends are moved above the fixed descriptor numbers, so that
// placing one at its number cannot overwrite the other.
int MoveHigh(int fd) {
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

// Index 0 is the host's end, index 1 the child's; -1 means not open, which CloseAll skips and
// Spawn reads as no packet network.
struct Channels {
  int control[2] = {-1, -1};
  int service[2] = {-1, -1};
  int packet[2] = {-1, -1};  // only for the packet network
};

int MakePacketChannel(Channels* channels) {
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channels->packet) != 0) return errno;
  channels->packet[1] = MoveHigh(channels->packet[1]);
  if (channels->packet[1] < 0) {
    CloseAll({channels->packet[0]});
    channels->packet[0] = -1;
    // A fixed code, since the close inside MoveHigh may have changed errno.
    return EMFILE;
  }
  return 0;
}

// The host's environment without a packet descriptor's name, which only a
// packet launch gets (with its own number).
std::vector<std::string> ChildEnvironment(bool packetNetwork) {
  std::vector<std::string> environment;
  // With the '=' included, a variable whose longer name starts the same way is kept.
  const std::string prefix = std::string(nwchan::kPacketFdVariable) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) environment.emplace_back(*entry);
  }
  if (packetNetwork) environment.push_back(prefix + std::to_string(nwchan::kPacketFd));
  return environment;
}

int MakeChannels(Channels* channels) {
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channels->control) != 0) return errno;
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channels->service) != 0) {
    const int error = errno;
    CloseAll({channels->control[0], channels->control[1]});
    return error;
  }
  channels->control[1] = MoveHigh(channels->control[1]);
  channels->service[1] = MoveHigh(channels->service[1]);
  if (channels->control[1] < 0 || channels->service[1] < 0) {
    CloseAll({channels->control[0], channels->control[1], channels->service[0], channels->service[1]});
    return EMFILE;
  }
  return 0;
}

int Spawn(const std::vector<std::string>& args, const Channels& channels, pid_t* pid) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves the copy without close-on-exec, so the child keeps the fixed number while the high
  // original closes at exec.
  posix_spawn_file_actions_adddup2(&actions, channels.control[1], nwchan::kControlFd);
  posix_spawn_file_actions_adddup2(&actions, channels.service[1], nwchan::kServiceFd);
  int last = nwchan::kServiceFd;
  if (channels.packet[1] >= 0) {
    // closefrom spares everything up to `last`, so the two numbers must be adjacent, or a stray
    // descriptor between them could reach the child.
    static_assert(nwchan::kPacketFd == nwchan::kServiceFd + 1);
    posix_spawn_file_actions_adddup2(&actions, channels.packet[1], nwchan::kPacketFd);
    last = nwchan::kPacketFd;
  }
  // Descriptors some other code left inheritable stay with the host.
  posix_spawn_file_actions_addclosefrom_np(&actions, last + 1);
  std::vector<std::string> environment = ChildEnvironment(channels.packet[1] >= 0);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Blocked and ignored signals stay so across exec, so the child gets an empty mask and default
  // actions for these.
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 makes the child the leader of a new process group, so a terminal's interrupt to the
  // host's group does not reach it.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  const int error = posix_spawn(pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

// Without a pidfd the launch counts as failed, so the child is killed and reaped here, leaving no
// zombie. errno is saved before those calls can change it.
int OpenPidfd(pid_t pid, int* pidfd) {
  *pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (*pidfd >= 0) return 0;
  const int error = errno;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return error;
}

}  // namespace

// The order is fixed: executable, the split command line (null counts as empty), the descriptor
// options, the fault option if any, then extraArgs.
std::vector<std::string> ChildArguments(const char* executable, const char* commandLine,
                                        const ChildOptions& options) {
  std::vector<std::string> args;
  args.push_back(ResolveExecutable(options.programDir, executable));
  for (auto& arg : SplitWindowsCommandLine(commandLine != nullptr ? commandLine : "")) {
    args.push_back(std::move(arg));
  }
  args.insert(args.end(), {nwchan::kOptControlFd, std::to_string(nwchan::kControlFd), nwchan::kOptServiceFd,
                           std::to_string(nwchan::kServiceFd)});
  switch (options.fault) {
    case Fault::kCrash:
      args.insert(args.end(), {nwchan::kOptCrashAfter, std::to_string(options.crashAfterMessages)});
      break;
    case Fault::kNoStart:
      args.emplace_back(nwchan::kOptFailStart);
      break;
    case Fault::kNeverReady:
      args.emplace_back(nwchan::kOptNeverReady);
      break;
    case Fault::kIgnoreStop:
      args.emplace_back(nwchan::kOptIgnoreStop);
      break;
    case Fault::kNone:
      break;
  }
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  return args;
}

int SpawnChild(const std::vector<std::string>& args, SpawnedChild* child, bool packetNetwork) {
  Channels channels;
  if (const int error = MakeChannels(&channels); error != 0) return error;
  if (packetNetwork) {
    if (const int error = MakePacketChannel(&channels); error != 0) {
      CloseAll({channels.control[0], channels.control[1], channels.service[0], channels.service[1]});
      return error;
    }
  }
  pid_t pid = -1;
  int error = Spawn(args, channels, &pid);
  // The host drops the child's ends whether or not the spawn worked. If it kept them, its own ends
  // would not show end of stream when the child exits.
  CloseAll({channels.control[1], channels.service[1], channels.packet[1]});
  int pidfd = -1;
  if (error == 0) error = OpenPidfd(pid, &pidfd);
  if (error != 0) {
    CloseAll({channels.control[0], channels.service[0], channels.packet[0]});
    return error;
  }
  child->packetFd = channels.packet[0];
  child->pid = pid;
  child->pidfd = pidfd;
  child->controlFd = channels.control[0];
  child->serviceFd = channels.service[0];
  return 0;
}

}  // namespace nwhost
