// Standard input on Linux: a duplicate of the descriptor in the loop.
#include "emulator/os/input_stream.h"

#include <asio/posix/stream_descriptor.hpp>

#include <unistd.h>

namespace nwemu::os {

struct InputStream::State {
  State(asio::io_context& io, int fd) : input(io, ::dup(fd)) {}
  asio::posix::stream_descriptor input;
};

InputStream::InputStream(asio::io_context& io, int fd) : m_state(std::make_shared<State>(io, fd)) {}

InputStream::~InputStream() {
  asio::error_code ignored;
  close(ignored);
}

void InputStream::async_read_some(asio::mutable_buffer buffer, Handler handler) {
  m_state->input.async_read_some(buffer, std::move(handler));
}

void InputStream::close(asio::error_code& ec) { m_state->input.close(ec); }

}  // namespace nwemu::os
