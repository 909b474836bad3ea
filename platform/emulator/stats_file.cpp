#include "stats_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nwemu {

StatsFile::StatsFile(asio::io_context& io, Engine& engine) : m_engine(engine), m_timer(io) {}

StatsFile::~StatsFile() {
  if (m_file != nullptr) std::fclose(m_file);
}

bool StatsFile::Open(const std::string& path, std::string* error) {
  // Without O_NONBLOCK a FIFO with no reader would hold the start for good.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = path + ": cannot write the statistics: " + std::strerror(errno);
    return false;
  }
  // Only a regular file: a FIFO or a device could block the program's one
  // thread or swallow the lines (/dev/full fails every write).
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    *error = path + ": cannot write the statistics: not a regular file";
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  m_file = ::fdopen(fd, "w");
  if (m_file == nullptr) {
    *error = path + ": cannot write the statistics: " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  m_path = path;
  return true;
}

void StatsFile::Start(Nanos interval) {
  m_interval = interval;
  // The windows close every interval with or without a file: the achieved
  // rates are over the last interval, whenever they are asked for.
  if (interval <= 0) return;
  m_engine.Statistics().SetWindowsByInterval(true);
  m_next = m_engine.Start() + interval;
  Arm();
}

void StatsFile::Arm() {
  m_timer.expires_at(ToTimePoint(m_next));
  m_timer.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    WriteLine();
    // Fixed steps from the start: a late wake-up does not shift later lines.
    const Nanos now = Now();
    while (m_next <= now) m_next += m_interval;
    Arm();
  });
}

void StatsFile::WriteLine() {
  const Nanos now = Now();
  auto& stats = m_engine.Statistics();
  stats.CloseWindow(now);
  if (m_file == nullptr) return;
  const std::string line = stats.Json(now, m_engine.Profile().Name());
  std::fputs(line.c_str(), m_file);
  std::fputc('\n', m_file);
  if (std::fflush(m_file) != 0 && !m_failed) {
    // Said once (a full disk says so at every line); the program serves on.
    m_failed = true;
    std::fprintf(stderr, "gx_wan_emulation: %s: cannot write the statistics: %s\n", m_path.c_str(),
                 std::strerror(errno));
  }
}

void StatsFile::Finish() {
  m_timer.cancel();
  WriteLine();
}

}  // namespace nwemu
