/*
 * Delivers log lines to a descriptor or to memory. The file sink takes no lock, so Open must
 * finish before other threads start writing; until it succeeds, lines are dropped.
 */
#include "host/log_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nwhost {

FileLogSink::~FileLogSink() {
  if (m_owned && m_fd >= 0) ::close(m_fd);
}

bool FileLogSink::Open(const std::string& path, std::string* error) {
  if (path == "-") {
    m_fd = STDERR_FILENO;
    m_owned = false;
    return true;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  // Opened without blocking so that a FIFO nobody reads cannot stall the
  // start; the lines themselves are written blocking.
  ::fcntl(fd, F_SETFL, O_APPEND);
  // The previous file is closed only once the new one is open, so a failed open leaves the sink
  // writing where it did.
  if (m_owned && m_fd >= 0) ::close(m_fd);
  m_fd = fd;
  m_owned = true;
  return true;
}

void FileLogSink::Write(std::string_view line) {
  if (m_fd < 0) return;
  thread_local std::string buffer;
  // Line and newline go out in one call from a buffer each thread reuses.
  buffer.assign(line);
  buffer.push_back('\n');
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::write(m_fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Any error but an interruption drops the rest of the line, with no report to the caller.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void RecordingLogSink::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.emplace_back(line);
}

std::vector<std::string> RecordingLogSink::Lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

}  // namespace nwhost
