// Stop signals on Linux, through Asio's signal set.
#include "emulator/os/stop_events.h"

#include <asio/signal_set.hpp>

#include <signal.h>

namespace nwemu::os {

struct StopEvents::Watch {
  explicit Watch(asio::io_context& io) : signals(io) {}
  asio::signal_set signals;
};

StopEvents::StopEvents(asio::io_context& io, bool ignoreTerminate, std::function<void()> stop)
    : m_watch(std::make_unique<Watch>(io)) {
  // Left out of the set, SIGTERM keeps the disposition it had.
  if (!ignoreTerminate) m_watch->signals.add(SIGTERM);
  m_watch->signals.add(SIGINT);
  // The wait serves one signal, so a second calls nothing. Destroying the set cancels it, and the
  // error then keeps stop from being called.
  m_watch->signals.async_wait([stop = std::move(stop)](const asio::error_code& ec, int) {
    if (!ec) stop();
  });
}

StopEvents::~StopEvents() = default;

}  // namespace nwemu::os
