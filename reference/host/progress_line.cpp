#include "host/progress_line.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "traffic/traffic_run.h"
#include "traffic/wire.h"

namespace nwhost {

Progress::Progress(const RunOptions& options, const std::atomic<int>& started, const std::atomic<int>& finished,
                   const ShardedCounter& sent)
    : m_options(options), m_started(started), m_finished(finished), m_sent(sent) {
  if (!options.progress || options.progressStream == nullptr) return;
  m_thread.Start([this] { Run(); });
}

void Progress::Run() {
  const std::uint64_t total =
      static_cast<std::uint64_t>(m_options.threads) * static_cast<std::uint64_t>(m_options.messages);
  for (;;) {
    const bool last = m_thread.Wait(std::chrono::milliseconds(100));
    // During the traffic its own figures; before and after it the threads'.
    const std::string live =
        m_options.traffic != nullptr && !last ? m_options.traffic->LiveLine(nwtraffic::MonotonicNs()) : "";
    if (!live.empty()) {
      // Cleared to the end of the line: the terminal keeps no longer text behind it.
      std::fprintf(m_options.progressStream, "\r  %s\033[K", live.c_str());
    } else {
      std::fprintf(m_options.progressStream, "\r  threads started %d/%d   messages %llu/%llu   threads ended %d\033[K",
                   m_started.load(), m_options.threads, static_cast<unsigned long long>(m_sent.Load()),
                   static_cast<unsigned long long>(total), m_finished.load());
    }
    std::fflush(m_options.progressStream);
    if (last) break;
  }
  std::fprintf(m_options.progressStream, "\n");
}

}  // namespace nwhost
