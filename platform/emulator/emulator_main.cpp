// gx_wan_emulation.exe: the WAN emulation companion a load thread launches.
// It tells its host it is ready, serves the host's P2P service (counting and
// acknowledging each message) and ends when asked to stop or, with
// -monitor_parent, when its host ends.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "channel_protocol.h"

namespace {

struct Options {
  std::string usrScript;
  std::string controllerHost;
  bool monitorParent = false;
  bool noDriverLog = false;
  bool noException = false;
  int controlFd = -1;
  int serviceFd = -1;
  long crashAfter = -1;
  bool failStart = false;
  bool neverReady = false;
  bool ignoreStop = false;
};

bool ParseFd(const char* text, int* fd) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 1023) return false;
  *fd = static_cast<int>(value);
  return true;
}

bool Parse(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "-usr" && hasValue) {
      options->usrScript = argv[++i];
    } else if (arg == "-controllerhost" && hasValue) {
      options->controllerHost = argv[++i];
    } else if (arg == "-monitor_parent") {
      options->monitorParent = true;
    } else if (arg == "-no_drv_log") {
      options->noDriverLog = true;
    } else if (arg == "-no_exception") {
      options->noException = true;
    } else if (arg == nwchan::kOptControlFd && hasValue) {
      if (!ParseFd(argv[++i], &options->controlFd)) return false;
    } else if (arg == nwchan::kOptServiceFd && hasValue) {
      if (!ParseFd(argv[++i], &options->serviceFd)) return false;
    } else if (arg == nwchan::kOptCrashAfter && hasValue) {
      options->crashAfter = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == nwchan::kOptFailStart) {
      options->failStart = true;
    } else if (arg == nwchan::kOptNeverReady) {
      options->neverReady = true;
    } else if (arg == nwchan::kOptIgnoreStop) {
      options->ignoreStop = true;
    } else {
      std::fprintf(stderr, "gx_wan_emulation: unknown option '%s'\n", argv[i]);
      return false;
    }
  }
  if (options->controlFd < 0 || options->serviceFd < 0) {
    std::fprintf(stderr, "gx_wan_emulation: no host channel (%s, %s)\n", nwchan::kOptControlFd,
                 nwchan::kOptServiceFd);
    return false;
  }
  if (options->usrScript.empty() || options->controllerHost.empty()) {
    std::fprintf(stderr, "gx_wan_emulation: -usr and -controllerhost are required\n");
    return false;
  }
  return true;
}

[[noreturn]] void Crash() {
  // An abnormal end by signal, without a core file and past any sanitizer's
  // own handler.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  std::_Exit(139);
}

bool SendPacket(int fd, const void* data, std::size_t size) {
  ssize_t n = 0;
  do {
    n = ::send(fd, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, &options)) return nwchan::kStartFailureExit;
  if (options.failStart) return nwchan::kStartFailureExit;
  if (options.monitorParent && ::getppid() == 1) return 0;  // the host is gone already
  if (options.ignoreStop) ::signal(SIGTERM, SIG_IGN);

  if (!options.neverReady) {
    const char ready = nwchan::kReady;
    if (!SendPacket(options.controlFd, &ready, 1)) return nwchan::kStartFailureExit;
  }

  std::vector<char> packet(nwchan::kMaxPayload + 1);
  std::uint64_t messages = 0;
  bool serviceOpen = true;
  for (;;) {
    pollfd fds[2] = {{options.controlFd, POLLIN, 0}, {serviceOpen ? options.serviceFd : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(options.controlFd, packet.data(), packet.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The host's end closed: the host has ended.
        if (options.monitorParent) return 0;
        fds[0].fd = -1;
        options.controlFd = -1;
      } else if (packet[0] == nwchan::kStop && !options.ignoreStop) {
        return 0;
      }
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(options.serviceFd, packet.data(), packet.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        serviceOpen = false;
        continue;
      }
      if (packet[0] == nwchan::kOpen) {
        const std::string_view name(packet.data() + 1, static_cast<std::size_t>(n - 1));
        const char reply = name == nwchan::kServiceName ? nwchan::kAccept : nwchan::kRefuse;
        SendPacket(options.serviceFd, &reply, 1);
      } else if (packet[0] == nwchan::kMessage) {
        if (options.crashAfter >= 0 && messages >= static_cast<std::uint64_t>(options.crashAfter)) {
          Crash();
        }
        ++messages;
        char ack[1 + sizeof messages];
        ack[0] = nwchan::kAck;
        std::memcpy(ack + 1, &messages, sizeof messages);
        SendPacket(options.serviceFd, ack, sizeof ack);
      }
    }
    if (options.controlFd < 0 && !serviceOpen) return 0;
  }
}
