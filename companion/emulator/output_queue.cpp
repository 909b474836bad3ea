#include "emulator/output_queue.h"

namespace nwemu {

OutputQueue::OutputQueue(asio::io_context& io, int fd, std::function<void()> drained)
    : m_output(io, fd), m_drained(std::move(drained)) {}

OutputQueue::~OutputQueue() = default;

void OutputQueue::Write(std::string_view text) {
  if (m_broken) return;
  m_queued.append(text);
  if (!m_waiting) Flush();
}

void OutputQueue::Flush() {
  const bool wasFull = Full();
  while (m_sent < m_queued.size()) {
    std::size_t written = 0;
    const auto result = m_output.Write(m_queued.data() + m_sent, m_queued.size() - m_sent, &written);
    if (result == os::OutputStream::Result::kWrote) {
      m_sent += written;
      continue;
    }
    if (result == os::OutputStream::Result::kWouldBlock) {
      m_waiting = true;
      // Not ok: the stream closed with the queue; `this` may be gone.
      m_output.AwaitWritable([this](bool ok) {
        if (!ok) return;
        m_waiting = false;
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
