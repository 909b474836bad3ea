// Standard output as the program's output queue writes it. Linux writes
// without blocking and waits for room in the loop; Windows writes an
// anonymous pipe or a console with blocking writes (the loop cannot wait on
// either), so a reader there that never reads holds the program up.
#pragma once

#include <asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <memory>

namespace nwemu::os {

class OutputStream {
 public:
  enum class Result { kWrote, kWouldBlock, kBroken };

  // Writes a copy of the C runtime's descriptor `fd` (closing this leaves
  // `fd` open).
  OutputStream(asio::io_context& io, int fd);
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  // Writes what the descriptor takes now of `size` bytes (`*written`, at
  // least one when kWrote); kBroken: the reader has gone, or the file can
  // take nothing more.
  Result Write(const char* data, std::size_t size, std::size_t* written);
  // Calls `ready` on the loop's thread once a write may take more; `false`
  // when the descriptor was closed first.
  void AwaitWritable(std::function<void(bool)> ready);

  struct State;  // each system's own

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace nwemu::os
