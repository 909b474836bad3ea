// The emulator as a child process, and loopback echo servers for it to
// forward to: what the program tests share.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace nwemu::testing {

// Where the program under test is: NETWARP_EMULATOR if set, else the build's.
std::string EmulatorPath();

// A child emulator. Its standard input and output are pipes; with a host
// channel its descriptors 3 and 4 are SOCK_SEQPACKET ends whose peers are
// `control` and `service`.
struct Emulator {
  pid_t pid = -1;
  int input = -1;   // the child's standard input
  int output = -1;  // the child's standard output
  int errors = -1;  // the child's standard error
  int control = -1;
  int service = -1;
  std::string pending;  // read from `output`, not yet a whole line
  // Words put before the program (setpriv and its options, say).
  std::vector<std::string> wrapper;

  ~Emulator();
  // Starts the program; `hosted` adds the channel and its options.
  bool Start(const std::vector<std::string>& args, bool hosted);
  // The next line of standard output, or "" after `timeoutMs` (or its end).
  std::string ReadLine(int timeoutMs = 10'000);
  // Everything on standard error until it closes or `timeoutMs` passes.
  std::string ReadErrors(int timeoutMs = 10'000);
  // Writes to standard input.
  void Write(const std::string& text);
  // The exit status (>= 0), 128 + the signal that ended it, or -1 after `timeoutMs`.
  int Wait(int timeoutMs = 10'000);
  void Kill();
  // One packet from `fd` (control or service), "" and false after `timeoutMs`.
  bool Receive(int fd, std::string* packet, int timeoutMs = 10'000);
  bool Send(int fd, const std::string& packet);
  // Opens the service, sends one message, returns its ack (or "" on failure).
  std::string Message(const std::string& text);
  bool opened = false;
};

// The emulator's port for a route from its standalone start lines or ready
// packet ("route NAME PROTOCOL 127.0.0.1:PORT").
std::uint16_t PortOf(const std::string& lines, const std::string& route);

// Echoes every byte (TCP) or datagram (UDP) back, on 127.0.0.1 (or [::1]).
class EchoServer {
 public:
  explicit EchoServer(bool udp, bool v6 = false);
  ~EchoServer();
  std::uint16_t Port() const { return m_port; }

 private:
  void RunTcp();
  void RunUdp();
  int m_fd = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

// A TCP client connection to 127.0.0.1:port (or [::1]:port) with no Nagle delay.
int ConnectTcp(std::uint16_t port, bool v6 = false);
// A UDP socket connected to 127.0.0.1:port.
int ConnectUdp(std::uint16_t port);
// Sends `request` and reads as many bytes back; the round trip in ms, or -1.
double RoundTripMs(int fd, const std::string& request, int timeoutMs = 10'000);
// Waits for one datagram; its size, or -1 after `timeoutMs`.
long ReceiveDatagram(int fd, std::string* data, int timeoutMs);

// How much sooner than planned a delivery may leave (the emulator sets its
// timers ahead by up to 50 us per hop), in ms, with room for both directions.
inline constexpr double kEarly = 0.2;

// Milliseconds since `start`.
inline double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Writes `text` to a new file in the test's temporary folder; returns its path.
std::string WriteTempFile(const std::string& name, const std::string& text);

}  // namespace nwemu::testing
