// Files and the program's own folder on Linux.
#include "emulator/os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "emulator/configuration.h"

namespace nwemu {
namespace os {

bool ReadRegularFile(const std::string& path, std::size_t limit, std::string* text, std::string* error) {
  // O_NONBLOCK lets the open of a FIFO with no writer return at once, so the type check below can
  // refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  // Asked of the open descriptor, not the path, so the file checked is the one that is read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    *error = path + ": not a regular file";
    return false;
  }
  if (static_cast<std::size_t>(info.st_size) > limit) {
    ::close(fd);
    *error = path + ": larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  text->resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  // A read may return less than asked, so it goes on from `done`; bytes appended after fstat are
  // not read, which keeps the text within `limit`.
  while (done < text->size()) {
    const ssize_t n = ::read(fd, text->data() + done, text->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // If the file shrank meanwhile, read returns 0 early and the unfilled tail is cut off here.
  text->resize(done);
  return true;
}

bool IsRegularFile(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file counts; a missing path gives false.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::FILE* OpenForWriting(const std::string& path, std::string* why) {
  // Without O_NONBLOCK a FIFO with no reader would hold the start for good.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = std::strerror(errno);
    return nullptr;
  }
  struct stat info {};
  // A FIFO with no reader has already failed in open (ENXIO); one with a reader is refused here.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    *why = "not a regular file";
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // On success the stream owns `fd` and fclose closes it; on failure it is still ours to close.
  std::FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    *why = std::strerror(errno);
    ::close(fd);
  }
  return file;
}

}  // namespace os

std::string ProgramDir() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  // readlink writes no terminating null, so the length comes from `n`.
  const std::string full(path, static_cast<std::size_t>(n));
  const auto slash = full.rfind('/');
  // "/opt/nw/emu" gives "/opt/nw"; "/emu" has its slash at 0 and gives "/", not an empty string.
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : full.substr(0, slash));
}

}  // namespace nwemu
