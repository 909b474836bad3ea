// The Windows tests' gx_wan_emulation.exe as a child process in a
// kill-on-close job: standard input and output as pipes, and optionally the
// host channel as a pair of message-mode named pipes. With the tests' files
// and loopback echoes, which every user of it needs too.
#pragma once

#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_echo.h"
#include "test_files.h"

namespace nwtest {

// One end of a message-mode pipe that the test holds (the host's end), read
// and written with overlapped I/O under a time limit.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(HANDLE handle) : m_handle(handle) {}
  ~PipeEnd();
  PipeEnd(PipeEnd&& other) noexcept : m_handle(other.m_handle) { other.m_handle = INVALID_HANDLE_VALUE; }
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  bool Send(const std::string& packet);
  // One message; false after `timeoutMs` or once the pipe has broken
  // (`broken` then says which).
  bool Receive(std::string* packet, int timeoutMs, bool* broken = nullptr);
  void Close();
  HANDLE Get() const { return m_handle; }

 private:
  HANDLE m_handle = INVALID_HANDLE_VALUE;
};

// A pipe for one channel: the host's end and the child's (inheritable, for
// overlapped I/O), named once, created as the pipe's first instance, for
// local clients only, with access for the owner alone.
struct ChannelPipe {
  PipeEnd host;
  HANDLE child = INVALID_HANDLE_VALUE;
};
bool MakeChannelPipe(ChannelPipe* pipe, std::string* error);

// The emulator as a child. Standard error goes where the test's goes.
class Child {
 public:
  ~Child();
  // Starts `program` with `args`; `hosted` adds the host channel and its
  // -nw_control_handle / -nw_service_handle options.
  // `raw` (UTF-8) goes onto the command line as it stands, before `args`.
  bool Start(const std::wstring& program, const std::vector<std::string>& args, bool hosted, std::string* error,
             const std::string& raw = "");
  // The next line of standard output without its line end, "" after
  // `timeoutMs` or at its end.
  std::string ReadLine(int timeoutMs = 20'000);
  void Write(const std::string& text);
  // The exit code (0 to 0xFFFFFFFF), or -1 while it still runs after `timeoutMs`.
  long long Wait(int timeoutMs);
  // Ends it (if it still runs) and waits for its end; true once it has ended.
  bool Kill();
  PipeEnd& Control() { return m_control; }
  PipeEnd& Service() { return m_service; }
  HANDLE Process() const { return m_process; }

 private:
  void ReadOutput();
  HANDLE m_job = nullptr;
  HANDLE m_process = nullptr;
  HANDLE m_input = INVALID_HANDLE_VALUE;
  HANDLE m_output = INVALID_HANDLE_VALUE;
  PipeEnd m_control;
  PipeEnd m_service;
  std::thread m_reader;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<std::string> m_lines;
  std::string m_partial;
  bool m_ended = false;
};

// The port in a "route NAME PROTOCOL ADDRESS:PORT" line, 0 if none.
std::uint16_t PortOf(const std::string& line);

}  // namespace nwtest
