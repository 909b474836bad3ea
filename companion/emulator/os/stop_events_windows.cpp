// Console events on Windows. The handler runs on a thread the system starts
// for it; it hands the stop to the event loop. One watch per process, as
// there is one console.
#include "emulator/os/stop_events.h"

#include <asio/post.hpp>

#include <windows.h>

#include <mutex>

namespace nwemu::os {
namespace {

std::mutex g_lock;
StopEvents* g_owner = nullptr;
asio::io_context* g_io = nullptr;
std::function<void()>* g_stop = nullptr;
bool g_ignoreTerminate = false;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_io == nullptr) return FALSE;
  if (event != CTRL_C_EVENT && g_ignoreTerminate) return TRUE;
  asio::post(*g_io, [stop = g_stop] { (*stop)(); });
  return TRUE;
}

}  // namespace

struct StopEvents::Watch {
  std::function<void()> stop;
};

StopEvents::StopEvents(asio::io_context& io, bool ignoreTerminate, std::function<void()> stop)
    : m_watch(std::make_unique<Watch>(Watch{std::move(stop)})) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_owner = this;
  g_io = &io;
  g_stop = &m_watch->stop;
  g_ignoreTerminate = ignoreTerminate;
  ::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

StopEvents::~StopEvents() {
  ::SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_owner != this) return;
  g_owner = nullptr;
  g_io = nullptr;
  g_stop = nullptr;
}

}  // namespace nwemu::os
