// The host's job done by hand, without the plug-in and without the host
// runtime, as the yardstick of bench/host/host_ratios.sh:
//
//   baseline_host run N M      N threads, each: posix_spawn the emulator with
//                              its two channels, wait for its ready packet,
//                              open its service, send it the same M comment
//                              messages as netwarp-host (each acknowledged),
//                              stop it and reap it. Prints the wall time.
//   baseline_host pingpong M [emulator]
//                              M acknowledged messages between two processes
//                              over a SOCK_SEQPACKET pair: a child that only
//                              acknowledges, or the emulator. Prints the time
//                              per message.
//   baseline_host ready PROGRAM K [ARGS...]
//                              K sequential starts of PROGRAM until its ready
//                              packet, then stop and reap. Prints the median
//                              time from spawn to ready.
//   baseline_host measure CMD... runs CMD and prints its wall time and its
//                              peak resident memory (its own, not its
//                              children's: the emulators are spawned by it).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channel/packets.h"
#include "channel/plugin_command.h"
#include "channel/protocol.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string ProgramDir() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string text(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return text.substr(0, text.rfind('/'));
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Child {
  pid_t pid = -1;
  int control = -1;
  int service = -1;
};

// The child's ends at descriptors 3 and 4, as the host places them.
bool Spawn(const std::vector<std::string>& args, Child* child) {
  int control[2], service[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0) return false;
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, service) != 0) return false;
  const int controlHigh = ::fcntl(control[1], F_DUPFD_CLOEXEC, 10);
  const int serviceHigh = ::fcntl(service[1], F_DUPFD_CLOEXEC, 10);
  ::close(control[1]);
  ::close(service[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, controlHigh, nwchan::kControlFd);
  posix_spawn_file_actions_adddup2(&actions, serviceHigh, nwchan::kServiceFd);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int error = posix_spawn(&child->pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(controlHigh);
  ::close(serviceHigh);
  child->control = control[0];
  child->service = service[0];
  return error == 0;
}

// Sends a packet and reads the answer; its length, or 0.
std::size_t Exchange(int fd, const void* data, std::size_t size, char* reply, std::size_t replySize) {
  if (::send(fd, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return 0;
  const ssize_t n = ::recv(fd, reply, replySize, 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void Stop(Child& child) {
  const std::string stop = nwchan::EncodeStop();
  ::send(child.control, stop.data(), stop.size(), MSG_NOSIGNAL);
  ::waitpid(child.pid, nullptr, 0);
  ::close(child.control);
  ::close(child.service);
}

std::vector<std::string> EmulatorArgs() {
  return {ProgramDir() + "/gx_wan_emulation.exe", "-usr", std::string(nwchan::kPluginScript), "-controllerhost",
          "localhost", "-monitor_parent", "-no_drv_log", "-no_exception", nwchan::kOptControlFd,
          std::to_string(nwchan::kControlFd), nwchan::kOptServiceFd, std::to_string(nwchan::kServiceFd)};
}

bool LoadThread(int index, int messages, double* relayMs = nullptr) {
  Child child;
  if (!Spawn(EmulatorArgs(), &child)) return false;
  std::vector<char> reply(nwchan::kAckHeader + nwchan::kMaxReply);
  const ssize_t readyLength = ::recv(child.control, reply.data(), reply.size(), 0);
  std::vector<nwchan::BoundRoute> routes;
  bool ok = readyLength > 0 &&
            nwchan::DecodeReady(std::string_view(reply.data(), static_cast<std::size_t>(readyLength)), &routes);
  const std::string open = nwchan::EncodeOpen(nwchan::kServiceName);
  bool accepted = false;
  ok = ok &&
       nwchan::DecodeOpenAnswer(
           std::string_view(reply.data(), Exchange(child.service, open.data(), open.size(), reply.data(), reply.size())),
           &accepted) &&
       accepted;
  nwchan::Ack ack;
  char text[96];
  const Clock::time_point begin = Clock::now();
  for (int m = 0; ok && m < messages; ++m) {
    const int length = std::snprintf(text, sizeof text, "# controller message %d of load thread %d", m, index);
    const std::string message = nwchan::EncodeMessage(std::string_view(text, static_cast<std::size_t>(length)));
    const std::size_t n = Exchange(child.service, message.data(), message.size(), reply.data(), reply.size());
    ok = nwchan::DecodeAck(std::string_view(reply.data(), n), &ack);
  }
  if (relayMs != nullptr) *relayMs = Ms(Clock::now() - begin);
  Stop(child);
  return ok;
}

int Run(int threads, int messages) {
  const Clock::time_point begin = Clock::now();
  std::vector<std::thread> workers;
  std::vector<char> ok(static_cast<std::size_t>(threads), 0);
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&ok, i, messages] { ok[static_cast<std::size_t>(i)] = LoadThread(i, messages) ? 1 : 0; });
  }
  for (std::thread& worker : workers) worker.join();
  const long good = std::count(ok.begin(), ok.end(), 1);
  std::printf("wall_ms %.3f threads_ok %ld\n", Ms(Clock::now() - begin), good);
  return good == threads ? 0 : 1;
}

// The same messages to the emulator itself, from one thread.
int EmulatorPingPong(int messages) {
  double ms = 0;
  if (!LoadThread(0, messages, &ms)) return 1;
  std::printf("per_message_us %.3f\n", ms * 1000.0 / messages);
  return 0;
}

int PingPong(int messages) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return 1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pair[0]);
    char packet[256];
    nwchan::Ack ack;
    for (;;) {
      if (::recv(pair[1], packet, sizeof packet, 0) <= 0) std::_Exit(0);
      ++ack.count;
      const std::string answer = nwchan::EncodeAck(ack);
      ::send(pair[1], answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }
  ::close(pair[1]);
  char text[96];
  char reply[nwchan::kAckHeader + 64];
  const Clock::time_point begin = Clock::now();
  for (int m = 0; m < messages; ++m) {
    const int length = std::snprintf(text, sizeof text, "# controller message %d of load thread 0", m);
    const std::string message = nwchan::EncodeMessage(std::string_view(text, static_cast<std::size_t>(length)));
    if (Exchange(pair[0], message.data(), message.size(), reply, sizeof reply) == 0) return 1;
  }
  const double ms = Ms(Clock::now() - begin);
  ::close(pair[0]);
  ::waitpid(pid, nullptr, 0);
  std::printf("per_message_us %.3f\n", ms * 1000.0 / messages);
  return 0;
}

int Ready(const std::vector<std::string>& args, int times) {
  std::vector<double> us;
  for (int i = 0; i < times; ++i) {
    Child child;
    const Clock::time_point begin = Clock::now();
    if (!Spawn(args, &child)) return 1;
    char packet[4096];
    const ssize_t n = ::recv(child.control, packet, sizeof packet, 0);
    std::vector<nwchan::BoundRoute> routes;
    if (n <= 0 || !nwchan::DecodeReady(std::string_view(packet, static_cast<std::size_t>(n)), &routes)) return 1;
    us.push_back(Ms(Clock::now() - begin) * 1000.0);
    Stop(child);
  }
  std::sort(us.begin(), us.end());
  std::printf("ready_us %.1f\n", us[us.size() / 2]);
  return 0;
}

int Measure(char** argv) {
  const Clock::time_point begin = Clock::now();
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  std::printf("wall_ms %.3f maxrss_kb %ld status %d\n", Ms(Clock::now() - begin), usage.ru_maxrss,
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "run" && argc == 4) return Run(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "pingpong" && argc == 3) return PingPong(std::atoi(argv[2]));
  if (mode == "pingpong" && argc == 4 && std::string(argv[3]) == "emulator") return EmulatorPingPong(std::atoi(argv[2]));
  if (mode == "ready" && argc >= 4) {
    std::vector<std::string> args{argv[2]};
    for (int i = 4; i < argc; ++i) args.emplace_back(argv[i]);
    return Ready(args, std::atoi(argv[3]));
  }
  if (mode == "measure" && argc >= 3) return Measure(argv + 2);
  std::fprintf(stderr, "usage: baseline_host run N M | pingpong M | ready PROGRAM K [ARGS...] | measure CMD...\n");
  return 2;
}
