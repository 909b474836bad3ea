#include "emulator/sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "channel/descriptor_passing.h"
#include "channel/socket_requests.h"
#include "emulator/holder.h"
#include "emulator/pidfd.h"

namespace nwemu {

using nwchan::ReceiveWithFds;

Sandbox::~Sandbox() { Discard(); }

void Sandbox::Discard() {
  if (m_initFd >= 0) PidfdSignal(m_initFd, SIGKILL);
  for (int* fd : {&m_inner, &m_outer, &m_go, &m_channel, &m_holderFd, &m_initFd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (m_holder > 0) {
    ::kill(m_holder, SIGKILL);
    Wait(m_holder);
  }
  m_holder = -1;
}

bool Sandbox::Create(const std::vector<std::string>& command, std::string* error) {
  return Start(command, error) && Finish(error);
}

bool Sandbox::Start(const std::vector<std::string>& command, std::string* error) {
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    *error = std::string("cannot make a socket pair: ") + std::strerror(errno);
    return false;
  }
  m_command = !command.empty();
  const pid_t parent = ::getpid();
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  m_holder = ::fork();
  if (m_holder < 0) {
    *error = std::string("cannot fork: ") + std::strerror(errno);
    ::close(pair[0]);
    ::close(pair[1]);
    return false;
  }
  if (m_holder == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(kCommandFormFailureExit);
    // Only the channel and the standard descriptors go on.
    const int channel = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 3);
    ::close_range(static_cast<unsigned>(channel) + 1, ~0U, 0);
    for (int fd = 3; fd < channel; ++fd) ::close(fd);
    RunHolder(channel, uid, gid, argv.data());
  }
  ::close(pair[1]);
  m_channel = pair[0];
  m_holderFd = PidfdOpen(m_holder);
  return true;
}

bool Sandbox::Finish(std::string* error) {
  // Two messages, in either order: the inner TUN ('I', from the command's
  // init with the end of the pipe it waits on, or from the holder) and the
  // outer one ('O', from the holder, with a pidfd of the command's init);
  // or a failure ('E').
  const int handed = m_command ? 2 : 1;
  char reply[512];
  ssize_t n = 0;
  while (n >= 0) {
    int fds[2] = {-1, -1};
    int count = 0;
    n = (m_inner >= 0 || m_outer >= 0) ? ReceiveSoon(reply, sizeof reply, fds, &count)
                                       : ReceiveWithFds(m_channel, reply, sizeof reply, fds, &count);
    if (n == 1 && reply[0] == 'I' && count == handed && m_inner < 0) {
      m_inner = fds[0];
      m_go = m_command ? fds[1] : -1;
    } else if (n == 1 && reply[0] == 'O' && count == handed && m_outer < 0) {
      m_outer = fds[0];
      m_initFd = m_command ? fds[1] : -1;
    } else {
      for (int i = 0; i < count; ++i) ::close(fds[i]);
      break;
    }
    if (m_inner >= 0 && m_outer >= 0) {
      if (m_holderFd >= 0) return true;
      break;  // the holder cannot be watched
    }
  }
  *error = n > 1 && reply[0] == 'E' ? std::string(reply + 1, static_cast<std::size_t>(n - 1))
                                    : std::string("the network's holder ended during set-up");
  Discard();
  return false;
}

ssize_t Sandbox::ReceiveSoon(char* reply, std::size_t size, int* fds, int* count) {
  // The networks are made side by side and the second is ready a fraction
  // of a millisecond after the first, while a processor that went idle
  // takes a good part of that to wake (0.1 to 0.2 ms in a virtual machine):
  // for a while the emulator looks again rather than sleeping, yielding to
  // whatever else wants its processor.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
  do {
    const ssize_t n = ReceiveWithFds(m_channel, reply, size, fds, count, MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return n;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  return ReceiveWithFds(m_channel, reply, size, fds, count);
}

void Sandbox::Go() {
  if (m_go < 0) return;
  (void)!::write(m_go, "g", 1);
  ::close(m_go);
  m_go = -1;
}

int Sandbox::OpenHostSocket(bool tcp, int family, std::uint16_t port) {
  char request[5] = {'S', tcp ? 't' : 'u', static_cast<char>(family), 0, 0};
  std::memcpy(request + 3, &port, sizeof port);
  return AskForSocket(request, sizeof request);
}

int Sandbox::OpenInnerSocket(bool tcp, int family) {
  const char request[3] = {'I', tcp ? 't' : 'u', static_cast<char>(family)};
  return AskForSocket(request, sizeof request);
}

int Sandbox::AskForSocket(const char* request, std::size_t size) {
  if (::send(m_channel, request, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return -1;
  char reply[8];
  int fd[2] = {-1, -1};
  int count = 0;
  const ssize_t n = ReceiveWithFds(m_channel, reply, sizeof reply, fd, &count);
  std::int32_t error = EIO;
  if (n > 0) nwchan::DecodeSocketAnswer(reply, static_cast<std::size_t>(n), &error);
  if (error == 0 && count == 1) return fd[0];
  for (int i = 0; i < count; ++i) ::close(fd[i]);
  errno = error == 0 ? EIO : error;
  return -1;
}

void Sandbox::Signal(int signal) {
  if (m_initFd >= 0) PidfdSignal(m_initFd, signal);
}

int Sandbox::End() {
  if (m_channel >= 0) ::close(m_channel);
  m_channel = -1;
  const int status = m_holder > 0 ? Wait(m_holder) : kCommandFormFailureExit;
  m_holder = -1;
  Discard();
  return status;
}

}  // namespace nwemu
