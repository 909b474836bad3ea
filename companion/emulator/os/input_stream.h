// Standard input read without blocking the event loop. Linux waits on the
// descriptor in the loop; Windows cannot wait on an anonymous pipe or a
// console that way, so a helper thread does the blocking reads there. The
// names follow Asio's stream descriptor, which it stands in for.
#pragma once

#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <memory>

namespace nwemu::os {

class InputStream {
 public:
  using Handler = std::function<void(const asio::error_code&, std::size_t)>;

  // Reads the C runtime's descriptor `fd` (a copy of it: closing this
  // leaves `fd` open).
  InputStream(asio::io_context& io, int fd);
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // One read into `buffer`; `handler` runs on the loop's thread with what
  // came, asio::error::eof at the end of the input, or another error. One
  // read at a time.
  void async_read_some(asio::mutable_buffer buffer, Handler handler);
  // Ends the reading; a read under way completes with nothing.
  void close(asio::error_code& ec);

  struct State;  // each system's own

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace nwemu::os
