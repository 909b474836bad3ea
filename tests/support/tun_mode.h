// /dev/net/tun's mode set for a while (as root only) and put back, for the
// tests that run the packet network as another user or refuse it one.
// Test programs run side by side under ctest -j, so every holder takes one
// lock file first: one program putting the mode back never pulls the device
// from under another's test, and no program keeps a mode it found changed.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nwtest {

inline constexpr const char* kTunDevice = "/dev/net/tun";

class TunMode {
 public:
  explicit TunMode(mode_t mode) {
    if (::geteuid() != 0) return;
    m_lock = ::open("/tmp/netwarp-tests-dev-net-tun.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lock >= 0) {
      while (::flock(m_lock, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    struct stat info {};
    if (::stat(kTunDevice, &info) != 0) return;
    m_old = info.st_mode & 07777;
    m_changed = ::chmod(kTunDevice, mode) == 0;
  }
  ~TunMode() {
    if (m_changed) ::chmod(kTunDevice, m_old);
    if (m_lock >= 0) ::close(m_lock);
  }
  TunMode(const TunMode&) = delete;
  TunMode& operator=(const TunMode&) = delete;

 private:
  int m_lock = -1;
  mode_t m_old = 0;
  bool m_changed = false;
};

}  // namespace nwtest
