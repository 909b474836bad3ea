#include "output_queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nwemu {

OutputQueue::OutputQueue(asio::io_context& io, int fd, std::function<void()> drained)
    : m_output(io, ::dup(fd)), m_drained(std::move(drained)) {
  // A regular file never makes a write wait (and epoll cannot watch one);
  // anything else (a pipe, a terminal, a socket) is written without blocking.
  struct stat st {};
  if (::fstat(m_output.native_handle(), &st) == 0 && !S_ISREG(st.st_mode)) {
    asio::error_code ignored;
    m_output.non_blocking(true, ignored);
  }
}

OutputQueue::~OutputQueue() {
  asio::error_code ignored;
  m_output.close(ignored);
}

void OutputQueue::Write(std::string_view text) {
  if (m_broken) return;
  m_queued.append(text);
  if (!m_waiting) Flush();
}

void OutputQueue::Flush() {
  const bool wasFull = Full();
  while (m_sent < m_queued.size()) {
    const ssize_t n = ::write(m_output.native_handle(), m_queued.data() + m_sent, m_queued.size() - m_sent);
    if (n > 0) {
      m_sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      m_waiting = true;
      m_output.async_wait(asio::posix::stream_descriptor::wait_write, [this](const asio::error_code& ec) {
        m_waiting = false;
        if (ec) return;
        Flush();
      });
      break;
    }
    // The reader has gone (or the file cannot take more): drop the text, as
    // a closed terminal would, and let the program serve on.
    m_broken = true;
    break;
  }
  if (m_broken || m_sent == m_queued.size()) {
    m_queued.clear();
    m_sent = 0;
  } else if (m_sent >= kBound) {
    m_queued.erase(0, m_sent);
    m_sent = 0;
  }
  if (wasFull && (m_broken || !Full()) && m_drained) m_drained();
}

}  // namespace nwemu
