#include "emulator/stats_file.h"

#include <cerrno>
#include <cstring>

#include "emulator/os/files.h"

namespace nwemu {

StatsFile::StatsFile(asio::io_context& io, Engine& engine) : m_engine(engine), m_timer(io) {}

StatsFile::~StatsFile() {
  if (m_file != nullptr) std::fclose(m_file);
}

bool StatsFile::Open(const std::string& path, std::string* error) {
  std::string why;
  m_file = os::OpenForWriting(path, &why);
  if (m_file == nullptr) {
    *error = path + ": cannot write the statistics: " + why;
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
  m_engine.EveryLoopsStatistics([](Stats& stats) { stats.SetWindowsByInterval(true); });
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
  m_engine.EveryLoopsStatistics([now](Stats& stats) { stats.CloseWindow(now); });
  if (m_file == nullptr) return;
  const std::string line = m_engine.MergedStatistics().Json(now, m_engine.Profile().Name());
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
