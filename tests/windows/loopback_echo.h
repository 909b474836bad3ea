// Loopback echo servers for the Windows tests and round trips through
// whatever sits in front of them (Winsock is started for the whole program).
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nwtest {

// Echoes every byte (TCP) or datagram (UDP) back, on 127.0.0.1. With
// `abortAfter`, a TCP one aborts each connection (an RST) once it has echoed
// that many bytes.
class EchoServer {
 public:
  explicit EchoServer(bool udp, std::size_t abortAfter = 0);
  ~EchoServer();
  std::uint16_t Port() const { return m_port; }

 private:
  SOCKET m_socket = INVALID_SOCKET;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_main;  // accepts, or echoes datagrams
  std::mutex m_lock;
  std::vector<SOCKET> m_peers;  // INVALID_SOCKET once aborted
  std::vector<std::thread> m_peerThreads;
};

// A socket connected to 127.0.0.1:port, TCP without Nagle's delay or UDP.
SOCKET Connect(std::uint16_t port, bool udp);
// Sends `request` and reads as many bytes back: the round trip in ms, or -1.
double RoundTripMs(SOCKET socket, const std::string& request, int timeoutMs = 10'000);
// The median of `count` round trips, `pauseMs` apart, or -1 if one failed.
double MedianRoundTripMs(SOCKET socket, int count, int pauseMs = 0);

}  // namespace nwtest
