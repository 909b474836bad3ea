// The emulated network of the command form: a holder process that enters new
// user, network and PID namespaces, makes the inner network (where the
// command runs) and the outer one (the far end of the emulated path), a TUN
// device in each, and starts the command as the only child of a small init,
// PID 1 of its own PID namespace, so that nothing it starts outlives it.
// The emulator keeps both TUN descriptors and asks the holder for sockets
// in the outer network (the listeners standing for the outside's loopback),
// also after the command has ended, until it ends the holder.
#pragma once

#include "emulator/command_form.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nwemu {

// The addresses of the emulated network. The command's side is `kInner*`;
// the outside's loopback is reached at `kHost*` (what NETWARP_HOST says).
inline constexpr const char* kInnerAddress4 = "10.0.2.15";
inline constexpr const char* kHostAddress4 = "10.0.2.2";
inline constexpr const char* kInnerAddress6 = "fd00:6e77::15";
inline constexpr const char* kHostAddress6 = "fd00:6e77::2";


class Sandbox {
 public:
  Sandbox() = default;
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Makes the networks; the command waits until Go(). An empty `command`
  // makes the networks alone (OpenInnerSocket; Go, Signal do nothing and the
  // holder ends with the emulator). On failure `error`
  // holds one line (what is missing and which setting to change) and
  // nothing is left: no process, no namespace, no descriptor.
  bool Create(const std::vector<std::string>& command, std::string* error);
  // Create in two halves, for a caller with work of its own to do while the
  // networks are made: Start forks the holder (false with the reason when
  // it cannot), Finish waits for the networks.
  bool Start(const std::vector<std::string>& command, std::string* error);
  bool Finish(std::string* error);
  // Lets the command start.
  void Go();

  // The TUN descriptors, handed over once to whoever closes them.
  int TakeInnerTun() { return std::exchange(m_inner, -1); }
  int TakeOuterTun() { return std::exchange(m_outer, -1); }
  // Becomes readable when the holder has ended (a pidfd): before End, only
  // when something has gone wrong (the command's init ends with it).
  int HolderDescriptor() const { return m_holderFd; }
  // Becomes readable when the command has ended (a pidfd of its init); -1
  // without a command.
  int CommandDescriptor() const { return m_initFd; }

  // A socket of the outer network bound to the host address of `family`
  // (4 or 6) and `port`: a listening TCP socket, or a UDP one. -1 with the
  // errno on failure.
  int OpenHostSocket(bool tcp, int family, std::uint16_t port);

  // An unconnected, non-blocking socket of the inner network (only without a
  // command): TCP or UDP of `family` (4 or 6). -1 with the errno on failure.
  int OpenInnerSocket(bool tcp, int family);

  // Sends `signal` to the command's init, which passes it on.
  void Signal(int signal);
  // Once no more sockets are wanted: closes the channel, on which the
  // holder ends, and reaps it; then nothing of the network is left. The
  // command's exit status (128+N when it died by signal N) when it had
  // ended (as CommandDescriptor says); else the command is ended, and the
  // status is the emulator's failure.
  int End();

 private:
  // Sends a request to the holder; the socket it answers with, or -1 with
  // errno set.
  int AskForSocket(const char* request, std::size_t size);
  // The holder's next message once one has come (ReceiveWithFds's result).
  ssize_t ReceiveSoon(char* reply, std::size_t size, int* fds, int* count);
  void Discard();
  pid_t m_holder = -1;
  int m_holderFd = -1;
  int m_initFd = -1;  // a pidfd of the command's init
  int m_channel = -1;
  int m_inner = -1;
  int m_outer = -1;
  int m_go = -1;  // the pipe the command's init waits on
  bool m_command = false;
};

}  // namespace nwemu
