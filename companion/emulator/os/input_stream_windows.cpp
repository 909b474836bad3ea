// Standard input on Windows: a helper thread makes the blocking ReadFile
// calls (an anonymous pipe or a console has no overlapped reads) into a
// buffer of its own and hands each result to the loop. A read still blocked
// when the program ends is left to the end of the process: should it return
// before then, the thread finds the stream closed and touches nothing of the
// program's.
#include "emulator/os/input_stream.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <windows.h>
// After windows.h.
#include <io.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace nwemu::os {

struct InputStream::State {
  explicit State(asio::io_context& context) : io(context) {}
  asio::io_context& io;
  std::mutex lock;
  std::condition_variable wake;
  HANDLE input = INVALID_HANDLE_VALUE;  // the thread's to close once it runs
  bool started = false;
  bool closed = false;
  std::size_t wanted = 0;  // the size of the read asked for, 0 while none is
  // On the loop's thread only.
  asio::mutable_buffer destination;
  Handler handler;
  // Keeps the loop running while a read is under way, as a pending read of a
  // descriptor does.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

namespace {

void ReadLoop(const std::shared_ptr<InputStream::State>& state) {
  std::vector<char> buffer;
  for (;;) {
    std::size_t size = 0;
    {
      std::unique_lock<std::mutex> hold(state->lock);
      state->wake.wait(hold, [&] { return state->closed || state->wanted != 0; });
      if (state->closed) break;
      size = state->wanted;
    }
    buffer.resize(size);
    DWORD n = 0;
    const BOOL ok = ::ReadFile(state->input, buffer.data(), static_cast<DWORD>(size), &n, nullptr);
    const DWORD code = ok ? 0 : ::GetLastError();
    // A pipe whose writer has closed says ERROR_BROKEN_PIPE; a file's end
    // reads nothing.
    asio::error_code ec;
    if (!ok && code != ERROR_BROKEN_PIPE && code != ERROR_HANDLE_EOF) {
      ec = asio::error_code(static_cast<int>(code), asio::system_category());
    } else if (!ok || n == 0) {
      ec = asio::error::eof;
    }
    std::lock_guard<std::mutex> hold(state->lock);
    if (state->closed) break;
    state->wanted = 0;
    asio::post(state->io, [state, ec, data = std::vector<char>(buffer.data(), buffer.data() + n)] {
      if (state->closed || !state->handler) return;
      std::memcpy(state->destination.data(), data.data(), data.size());
      auto handler = std::move(state->handler);
      state->handler = nullptr;
      state->work.reset();
      handler(ec, data.size());
    });
  }
  ::CloseHandle(state->input);
}

}  // namespace

InputStream::InputStream(asio::io_context& io, int fd) : m_state(std::make_shared<State>(io)) {
  const auto original = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (original == INVALID_HANDLE_VALUE) return;
  const HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, original, self, &m_state->input, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    m_state->input = INVALID_HANDLE_VALUE;
  }
}

InputStream::~InputStream() {
  asio::error_code ignored;
  close(ignored);
}

void InputStream::async_read_some(asio::mutable_buffer buffer, Handler handler) {
  State& state = *m_state;
  if (state.closed || state.input == INVALID_HANDLE_VALUE || buffer.size() == 0) {
    const asio::error_code ec = buffer.size() == 0 ? asio::error_code() : asio::error::bad_descriptor;
    asio::post(state.io, [handler = std::move(handler), ec] { handler(ec, 0); });
    return;
  }
  state.destination = buffer;
  state.handler = std::move(handler);
  state.work.emplace(state.io.get_executor());
  std::lock_guard<std::mutex> hold(state.lock);
  state.wanted = buffer.size();
  if (!state.started) {
    state.started = true;
    std::thread(ReadLoop, m_state).detach();
  }
  state.wake.notify_one();
}

void InputStream::close(asio::error_code& ec) {
  ec.clear();
  State& state = *m_state;
  state.handler = nullptr;
  state.work.reset();
  std::lock_guard<std::mutex> hold(state.lock);
  if (state.closed) return;
  state.closed = true;
  if (!state.started && state.input != INVALID_HANDLE_VALUE) ::CloseHandle(state.input);
  state.wake.notify_one();
}

}  // namespace nwemu::os
