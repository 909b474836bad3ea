// Sockets on loopback for the emulator benchmark: blocking TCP and UDP with
// the few options every arm shares (no Nagle delay, large UDP buffers), and
// the traffic generators' monotonic clock, which client and upstream stamp
// payloads with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "traffic/wire.h"

namespace nwbench {

using nwtraffic::MonotonicNs;

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : m_fd(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { Reset(); }
  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int m_fd = -1;
};

// A listening TCP socket on `address` (numeric IPv4); *port 0 takes an
// ephemeral port and reports it.
Fd ListenTcp(const std::string& address, std::uint16_t* port);
// Connected, with TCP_NODELAY; invalid (errno set) on failure.
Fd ConnectTcp(const std::string& address, std::uint16_t port);
// A bound UDP socket with a large receive buffer; *port 0 as for ListenTcp.
Fd BindUdp(const std::string& address, std::uint16_t* port);
// A port that was free a moment ago (bound and closed), for programs that
// cannot report the port they took.
std::uint16_t FreePort(bool udp);

bool ReadFull(int fd, void* data, std::size_t size);
bool WriteFull(int fd, const void* data, std::size_t size);
void SetNoDelay(int fd);

}  // namespace nwbench
