// Standard output on Linux: a non-blocking duplicate of the descriptor in
// the loop.
#include "emulator/os/output_stream.h"

#include <asio/posix/stream_descriptor.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nwemu::os {

struct OutputStream::State {
  State(asio::io_context& io, int fd) : output(io, ::dup(fd)) {}
  asio::posix::stream_descriptor output;
};

OutputStream::OutputStream(asio::io_context& io, int fd) : m_state(std::make_shared<State>(io, fd)) {
  // A regular file never makes a write wait (and epoll cannot watch one);
  // anything else (a pipe, a terminal, a socket) is written without blocking.
  struct stat st {};
  if (::fstat(m_state->output.native_handle(), &st) == 0 && !S_ISREG(st.st_mode)) {
    asio::error_code ignored;
    m_state->output.non_blocking(true, ignored);
  }
}

OutputStream::~OutputStream() {
  asio::error_code ignored;
  m_state->output.close(ignored);
}

OutputStream::Result OutputStream::Write(const char* data, std::size_t size, std::size_t* written) {
  for (;;) {
    const ssize_t n = ::write(m_state->output.native_handle(), data, size);
    if (n > 0) {
      *written = static_cast<std::size_t>(n);
      return Result::kWrote;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Result::kWouldBlock;
    return Result::kBroken;
  }
}

void OutputStream::AwaitWritable(std::function<void(bool)> ready) {
  m_state->output.async_wait(asio::posix::stream_descriptor::wait_write,
                             [ready = std::move(ready)](const asio::error_code& ec) { ready(!ec); });
}

}  // namespace nwemu::os
