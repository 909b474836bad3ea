// gx_wan_emulation.exe: the WAN emulator a load thread launches (or a user
// starts by hand). On Linux the program holds two builds of itself: one on
// Asio's io_uring backend, whose waits cost no system call each (a TCP
// piece costs its read, its write and a share of the loop's one
// io_uring_enter), and one on Asio's epoll reactor, for a host's companion,
// the command form, the packet network, --epoll, and systems that refuse
// io_uring.
#include <string>

#include "emulator/program.h"

#ifdef NETWARP_EMULATOR_IO_URING
#include "emulator/io_uring_probe.h"

// The io_uring build's names (companion/emulator/CMakeLists.txt).
namespace nwemu_uring {
int RunProgram(int argc, char** argv, bool* handOver, const char* note);
}
#endif

int main(int argc, char** argv) {
#ifdef NETWARP_EMULATOR_IO_URING
  std::string refused;
  if (nwemu::IoUringUsable(&refused)) {
    bool handOver = false;
    const int status = nwemu_uring::RunProgram(argc, argv, &handOver, nullptr);
    if (!handOver) return status;
    return nwemu::RunProgram(argc, argv, nullptr, nullptr);
  }
  const std::string note = "note: io_uring refused (" + refused + "), the loops wait on epoll";
  return nwemu::RunProgram(argc, argv, nullptr, note.c_str());
#else
  return nwemu::RunProgram(argc, argv, nullptr, nullptr);
#endif
}
