#include "emulator/holder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channel/descriptor_passing.h"
#include "channel/socket_requests.h"
#include "emulator/command_init.h"
#include "emulator/netlink.h"
#include "emulator/pidfd.h"
#include "emulator/sandbox.h"

namespace nwemu {

using nwchan::ReceiveWithFds;
using nwchan::SendWithFds;

namespace {

// Room for each TUN's transmit queue: the packets the kernel hands the
// emulator between two of its reads. The default of 500 overflows silently
// at high rates.
constexpr std::uint32_t kTxQueue = 10000;
constexpr const char* kTunName = "netwarp0";


bool WriteFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}


// Everything below runs in the holder process (or its init) and never
// returns to the emulator's code.
struct HolderSetup {
  int channel;
  uid_t uid;
  gid_t gid;
  char** argv;

  [[noreturn]] void Fail(const std::string& line) {
    const std::string message = "E" + line;
    SendWithFds(channel, message.data(), message.size(), nullptr, 0);
    ::_exit(kCommandFormFailureExit);
  }

  int OpenTun() {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT)
      Fail("/dev/net/tun does not exist (load the tun module: modprobe tun)");
    if (fd < 0 && (errno == EACCES || errno == EPERM))
      Fail("/dev/net/tun is not readable and writable by this user (chmod 0666 /dev/net/tun, the distribution default)");
    if (fd < 0) Fail(std::string("cannot open /dev/net/tun: ") + std::strerror(errno));
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, kTunName, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0)
      Fail(std::string("cannot create a TUN device: ") + std::strerror(errno));
    return fd;
  }

  // The TUN with its addresses; `inner` also brings lo up, for the command,
  // and routes everything through the TUN. The outer network's lo stays
  // down: nothing there talks to itself (its sockets answer what arrives on
  // the TUN, through the TUN), and bringing a link up is among the costlier
  // requests, made under the kernel's one rtnetlink lock (RTNL), which the
  // inner network's set-up waits for meanwhile. IPv6 is best effort: a
  // kernel without it keeps IPv4. The requests go to the kernel as one
  // batch, the transmit queue set while the link is still down (on a
  // running link the change waits for RCU).
  int Network(bool inner) {
    Netlink link;
    std::string error;
    if (!link.Open(&error)) Fail(error);
    const int tun = OpenTun();
    const int lo = inner ? link.Index("lo") : 0;
    const int index = link.Index(kTunName);
    if ((inner && lo == 0) || index == 0) Fail(std::string("cannot find the network's links: ") + std::strerror(errno));
    in_addr v4{};
    in6_addr v6{};
    ::inet_pton(AF_INET, inner ? kInnerAddress4 : kHostAddress4, &v4);
    ::inet_pton(AF_INET6, inner ? kInnerAddress6 : kHostAddress6, &v6);
    if (inner) link.LinkUp(lo);
    link.SetTxQueue(index, kTxQueue);
    link.AddAddress(index, AF_INET, &v4, 24);
    link.AddAddress(index, AF_INET6, &v6, 64, true);
    link.LinkUp(index);
    if (inner) {
      link.AddDefaultRoute(index, AF_INET);
      link.AddDefaultRoute(index, AF_INET6, true);
    } else {
      // Forwarding on, with no route beyond the link: a packet for any other
      // address is answered with "network unreachable", as a router would.
      // (IPv6 answers so without: its missing route says it.)
      link.ForwardIpv4(index);
    }
    if (!link.Commit(&error)) Fail(error);
    return tun;
  }

  // In a child of the holder: the inner network, made while the holder
  // makes the outer one (a network namespace's creation is most of the
  // set-up, and two can be made at once). With a command it hands its TUN
  // to the emulator itself (one process fewer to wake on the way) with the
  // end of the pipe it then waits on, and becomes the command's init (the
  // holder has made a PID namespace for it); without one it hands the TUN
  // and the namespace to the holder and ends. `to` is the emulator's
  // channel or the holder's.
  [[noreturn]] void RunInnerChild(int to) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    channel = to;  // where failures go too
    if (::unshare(CLONE_NEWNET) != 0) Fail(std::string("cannot create a network namespace: ") + std::strerror(errno));
    const int inner = Network(true);
    const bool command = argv[0] != nullptr;
    int go[2] = {-1, -1};
    if (command && ::pipe2(go, O_CLOEXEC) != 0) Fail(std::string("cannot make a pipe: ") + std::strerror(errno));
    const int second = command ? go[1] : ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (second < 0) Fail(std::string("cannot open the inner network namespace: ") + std::strerror(errno));
    const int handed[2] = {inner, second};
    if (!SendWithFds(to, "I", 1, handed, 2)) ::_exit(kCommandFormFailureExit);
    if (!command) ::_exit(0);
    ::close(inner);
    ::close(second);
    ::close(to);
    RunCommandInit(argv, go[0]);
  }

  [[noreturn]] void Run() {
    if (::unshare(CLONE_NEWUSER) != 0) {
      // The kernel refuses a user namespace to a process with several
      // threads; a thread sanitizer's runtime starts one in every child.
      if (errno == EINVAL)
        Fail("cannot create a user namespace: this process has more than one thread (a thread-sanitizer build "
             "cannot run the command form)");
      Fail(std::string("cannot create a user namespace: ") + std::strerror(errno) +
           " (allow them: sysctl user.max_user_namespaces above 0, and kernel.unprivileged_userns_clone=1 where "
           "the kernel has it)");
    }
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      Fail(std::string("cannot map this user into its namespace: ") + std::strerror(errno));
    }
    const bool command = argv[0] != nullptr;
    int pair[2] = {-1, -1};  // the inner child's way to the holder, without a command
    if (!command && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
      Fail(std::string("cannot make a socket pair: ") + std::strerror(errno));
    // With a command, the inner child is PID 1 of a namespace of its own.
    if (command && ::unshare(CLONE_NEWPID) != 0)
      Fail(std::string("cannot create a PID namespace: ") + std::strerror(errno));
    const pid_t child = ::fork();
    if (child < 0) Fail(std::string("cannot start the command's init: ") + std::strerror(errno));
    if (child == 0) {
      if (command) RunInnerChild(channel);
      ::close(pair[0]);
      ::close(channel);
      RunInnerChild(pair[1]);
    }
    if (pair[1] >= 0) ::close(pair[1]);
    if (::unshare(CLONE_NEWNET) != 0) Fail(std::string("cannot create a network namespace: ") + std::strerror(errno));
    const int outer = Network(false);
    if (!command) {
      char answer[512];
      int handed[2] = {-1, -1};
      int count = 0;
      const ssize_t n = ReceiveWithFds(pair[0], answer, sizeof answer, handed, &count);
      ::close(pair[0]);
      ::waitpid(child, nullptr, 0);
      if (n != 1 || answer[0] != 'I' || count != 2) {
        for (int i = 0; i < count; ++i) ::close(handed[i]);
        if (n > 1 && answer[0] == 'E') Fail(std::string(answer + 1, static_cast<std::size_t>(n - 1)));
        Fail("the inner network's maker ended during set-up");
      }
      const int outerNs = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
      if (outerNs < 0) Fail(std::string("cannot open the outer network namespace: ") + std::strerror(errno));
      ServeNetworkOnly(handed[0], outer, handed[1], outerNs);
    }
    const pid_t init = child;
    const int initFd = PidfdOpen(init);
    if (initFd < 0) {
      ::kill(init, SIGKILL);
      Fail(std::string("cannot watch the command's init: ") + std::strerror(errno));
    }
    // The init hands over the inner TUN itself. The emulator learns of the
    // command's end from the init's pidfd, opened here while the init is
    // this process's unreaped child (its PID cannot name another process).
    const int handing[2] = {outer, initFd};
    if (!SendWithFds(channel, "O", 1, handing, 2)) {
      ::kill(init, SIGKILL);
      ::_exit(kCommandFormFailureExit);
    }
    ::close(outer);
    Serve(init, initFd);
  }

  // Answers the emulator's requests until it closes the channel, and ends
  // then with the command's status. The command's end is not the end of
  // the requests: the emulator may read a flow's first packet from the
  // device only after the command has ended, and that flow needs its
  // socket too; so the emulator closes the channel once it has read and
  // delivered what the command left. Closed while the command's init still
  // runs, the emulator is gone: the command is ended.
  [[noreturn]] void Serve(pid_t init, int initFd) {
    int status = -1;  // the command's, once its init has been reaped
    pollfd watch[2] = {{channel, POLLIN, 0}, {initFd, POLLIN, 0}};
    for (;;) {
      if (::poll(watch, status < 0 ? 2 : 1, -1) < 0) continue;
      // Before the channel: the emulator closes it only after it has seen
      // the init end, which this poll then sees too.
      if (status < 0 && watch[1].revents != 0) {
        status = Wait(init);
        ::close(initFd);
        continue;
      }
      if (watch[0].revents == 0) continue;
      char request[8];
      const ssize_t n = ::recv(channel, request, sizeof request, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 && status >= 0) ::_exit(status);
      if (n <= 0) {
        ::kill(init, SIGKILL);
        Wait(init);
        ::_exit(kCommandFormFailureExit);
      }
      if (request[0] == 'S' && n == 5) {
        std::uint16_t port = 0;
        std::memcpy(&port, request + 3, sizeof port);
        const int fd = HostSocket(request[1] == 't', request[2] == 6 ? AF_INET6 : AF_INET, port);
        Answer(fd, fd < 0 ? errno : 0);
      }
    }
  }

  // Without a command: the networks alone, for a host whose load thread
  // takes sockets of the inner network. The holder stays in the outer one
  // and steps into the inner one for each socket it is asked for; it ends
  // when the emulator does.
  [[noreturn]] void ServeNetworkOnly(int inner, int outer, int innerNs, int outerNs) {
    const int tuns[2] = {inner, outer};
    if (!SendWithFds(channel, "I", 1, tuns, 1) || !SendWithFds(channel, "O", 1, tuns + 1, 1))
      ::_exit(kCommandFormFailureExit);
    ::close(inner);
    ::close(outer);
    for (;;) {
      char request[8];
      const ssize_t n = ::recv(channel, request, sizeof request, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(0);
      int fd = -1;
      std::int32_t error = EINVAL;
      if (request[0] == 'I' && n == 3) {
        fd = InnerSocket(request[1] == 't', request[2] == 6 ? AF_INET6 : AF_INET, innerNs, outerNs);
        error = fd < 0 ? errno : 0;
      } else if (request[0] == 'S' && n == 5) {
        std::uint16_t port = 0;
        std::memcpy(&port, request + 3, sizeof port);
        fd = HostSocket(request[1] == 't', request[2] == 6 ? AF_INET6 : AF_INET, port);
        error = fd < 0 ? errno : 0;
      }
      Answer(fd, error);
    }
  }

  // One answer to a socket request: its errno, and the socket with 0 (which
  // is the emulator's from here on).
  void Answer(int fd, std::int32_t error) {
    const auto answer = nwchan::EncodeSocketAnswer(error);
    SendWithFds(channel, answer.data(), answer.size(), &fd, fd < 0 ? 0 : 1);
    if (fd >= 0) ::close(fd);
  }

  // A socket made in the inner network belongs to it wherever it is used.
  static int InnerSocket(bool tcp, int family, int innerNs, int outerNs) {
    if (::setns(innerNs, CLONE_NEWNET) != 0) return -1;
    const int fd = ::socket(family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int error = errno;
    if (::setns(outerNs, CLONE_NEWNET) != 0) {
      // The host sockets must be made in the outer network; a holder stuck
      // in the inner one would make them wrongly.
      ::_exit(kCommandFormFailureExit);
    }
    errno = error;
    return fd;
  }

  static int HostSocket(bool tcp, int family, std::uint16_t port) {
    const int fd = ::socket(family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      ::inet_pton(AF_INET, kHostAddress4, &a->sin_addr);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, kHostAddress6, &a->sin6_addr);
      length = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || (tcp && ::listen(fd, 1024) != 0)) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    return fd;
  }

};

}  // namespace

void RunHolder(int channel, uid_t uid, gid_t gid, char** argv) { HolderSetup{channel, uid, gid, argv}.Run(); }

}  // namespace nwemu
