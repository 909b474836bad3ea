// gx_wan_emulation.exe: the WAN emulator a load thread launches (or a user
// starts by hand). On Linux the program holds two builds of itself: one on
// Asio's epoll reactor, which it runs, and one on Asio's io_uring backend,
// whose waits cost no system call each (a TCP piece costs its read, its
// write and a share of the loop's io_uring_enter), which it runs with
// --io-uring where the system gives io_uring.
#include <string>
#include <string_view>

#include "emulator/program.h"

#ifdef NETWARP_EMULATOR_IO_URING
#include "emulator/io_uring_probe.h"

// The io_uring build's names (companion/emulator/CMakeLists.txt).
namespace nwemu_uring {
int RunProgram(int argc, char** argv, bool* handOver, const char* note);
}

namespace {

// Whether the command line asks for io_uring; the options are read in full
// by the build that runs. Looked for before that, so that a start on epoll
// sets up no ring to find out whether it could have one.
bool AsksForIoUring(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return false;  // the command form's command follows
    if (arg == "--io-uring" || arg == "-io-uring") return true;
  }
  return false;
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef NETWARP_EMULATOR_IO_URING
  if (AsksForIoUring(argc, argv)) {
    std::string refused;
    if (!nwemu::IoUringUsable(&refused)) {
      const std::string note = "note: io_uring refused (" + refused + "), the loops wait on epoll";
      return nwemu::RunProgram(argc, argv, nullptr, note.c_str());
    }
    bool handOver = false;
    const int status = nwemu_uring::RunProgram(argc, argv, &handOver, nullptr);
    if (!handOver) return status;
  }
#endif
  return nwemu::RunProgram(argc, argv, nullptr, nullptr);
}
