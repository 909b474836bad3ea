// Standard output on Windows: blocking writes through the C runtime's
// descriptor (an anonymous pipe or a console cannot be waited on in the loop).
#include "emulator/os/output_stream.h"

#include <io.h>

#include <asio/post.hpp>

#include <climits>

namespace nwemu::os {

struct OutputStream::State {
  State(asio::io_context& context, int descriptor) : io(context), fd(::_dup(descriptor)) {}
  ~State() {
    if (fd >= 0) ::_close(fd);
  }
  asio::io_context& io;
  int fd;
};

OutputStream::OutputStream(asio::io_context& io, int fd) : m_state(std::make_shared<State>(io, fd)) {}

OutputStream::~OutputStream() = default;

OutputStream::Result OutputStream::Write(const char* data, std::size_t size, std::size_t* written) {
  if (m_state->fd < 0) return Result::kBroken;
  const unsigned int chunk = static_cast<unsigned int>(size < INT_MAX ? size : INT_MAX);
  const int n = ::_write(m_state->fd, data, chunk);
  if (n <= 0) return Result::kBroken;
  *written = static_cast<std::size_t>(n);
  return Result::kWrote;
}

void OutputStream::AwaitWritable(std::function<void(bool)> ready) {
  // Writes never wait here, so there is nothing to wait for.
  asio::post(m_state->io, [ready = std::move(ready)] { ready(true); });
}

}  // namespace nwemu::os
