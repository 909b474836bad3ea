// Standard output written without ever blocking the event loop: text is
// queued and written as the descriptor takes it. A reader that stops
// reading leaves the text queued; `Full()` tells the writer of the text to
// stop producing more (the program then stops reading its input), so the
// queue stays bounded and traffic and signals carry on.
#pragma once

#include <asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "emulator/os/output_stream.h"

namespace nwemu {

class OutputQueue {
 public:
  // How much queued text counts as full.
  static constexpr std::size_t kBound = 64 * 1024;

  // Writes to a duplicate of `fd`; `drained` is called whenever a full
  // queue has fallen below the bound again.
  OutputQueue(asio::io_context& io, int fd, std::function<void()> drained);
  ~OutputQueue();

  // Queues `text` whole (even past the bound) and writes what it can now.
  void Write(std::string_view text);
  bool Full() const { return m_queued.size() - m_sent >= kBound; }
  std::size_t Queued() const { return m_queued.size() - m_sent; }

 private:
  void Flush();

  os::OutputStream m_output;
  std::function<void()> m_drained;
  std::string m_queued;
  std::size_t m_sent = 0;  // the bytes at the front of m_queued already written
  bool m_waiting = false;
  bool m_broken = false;  // the reader has gone: nothing more is kept
};

}  // namespace nwemu
