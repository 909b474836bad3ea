// What ends the program from outside, besides its host channel: SIGINT and
// SIGTERM on Linux; on Windows the console's Ctrl+C (as SIGINT) and
// Ctrl+Break, close, logoff and shutdown events (as SIGTERM).
#pragma once

#include <asio/io_context.hpp>

#include <functional>
#include <memory>

namespace nwemu::os {

class StopEvents {
 public:
  // Calls `stop` on the loop's thread once such an event comes; with
  // `ignoreTerminate` only an interrupt (SIGINT, Ctrl+C) counts.
  StopEvents(asio::io_context& io, bool ignoreTerminate, std::function<void()> stop);
  ~StopEvents();
  StopEvents(const StopEvents&) = delete;
  StopEvents& operator=(const StopEvents&) = delete;

 private:
  struct Watch;
  std::unique_ptr<Watch> m_watch;
};

}  // namespace nwemu::os
