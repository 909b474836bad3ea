// The Windows tests' child emulator and its host channel.
#include "emulator_child.h"

#include <sddl.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace nwtest {
namespace {

// Quotes one argument as CommandLineToArgvW splits it back.
std::wstring Quote(const std::wstring& arg) {
  // Backslashes are literal unless a quote follows them, so an argument without blanks or quotes
  // can go as it is. An empty one needs quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Before a quote, the run of backslashes is doubled and one more escapes the quote: one
    // backslash and a quote become three backslashes and a quote. Before any other character the
    // run stays as it was.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  // A run at the end stands before the closing quote, so it is doubled to keep that quote from
  // being escaped.
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// Access for the user the test runs as, no one else: the pipe's owner.
bool OwnerOnly(SECURITY_ATTRIBUTES* attributes, bool inherit) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // Holds the TOKEN_USER and also the SID its pointer leads to, so it must stay alive until the
  // SID has been converted to text.
  char buffer[256];
  DWORD size = 0;
  const bool got = ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  ::CloseHandle(token);
  if (!got) return false;
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) return false;
  // P shuts out inherited entries, and the single entry grants full access (GA) to this SID, which
  // leaves no other account an allow entry.
  const std::wstring descriptor = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
  ::LocalFree(sid);
  PSECURITY_DESCRIPTOR made = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor.c_str(), SDDL_REVISION_1, &made, nullptr)) {
    return false;
  }
  attributes->nLength = sizeof *attributes;
  attributes->lpSecurityDescriptor = made;  // lives as long as the test
  attributes->bInheritHandle = inherit;
  return true;
}

std::atomic<unsigned> g_pipes{0};

}  // namespace

PipeEnd::~PipeEnd() { Close(); }

// Closes the handle held so far and leaves the source invalid, so that exactly one PipeEnd closes
// each handle.
PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    Close();
    m_handle = other.m_handle;
    other.m_handle = INVALID_HANDLE_VALUE;
  }
  return *this;
}

// Resetting the handle makes a second call harmless, such as the destructor's after a test has
// closed the end itself to break the channel.
void PipeEnd::Close() {
  if (m_handle != INVALID_HANDLE_VALUE) ::CloseHandle(m_handle);
  m_handle = INVALID_HANDLE_VALUE;
}

// Writes one packet as one pipe message and waits for it without a time limit, so it can block
// while the other side does not read. An empty packet succeeds with n equal to 0.
bool PipeEnd::Send(const std::string& packet) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  // The handle is overlapped, so a write that has merely started reports failure with
  // ERROR_IO_PENDING. Its real outcome comes from GetOverlappedResult.
  bool ok = ::WriteFile(m_handle, packet.data(), static_cast<DWORD>(packet.size()), nullptr, &overlapped) ||
            ::GetLastError() == ERROR_IO_PENDING;
  ok = ok && ::GetOverlappedResult(m_handle, &overlapped, &n, TRUE);
  ::CloseHandle(overlapped.hEvent);
  return ok && n == packet.size();
}

// Takes one message, or returns false on a timeout, a broken pipe or another error, leaving packet
// untouched. Through broken a caller can tell a closed peer from a mere timeout. An empty message
// is a success with an empty packet.
bool PipeEnd::Receive(std::string* packet, int timeoutMs, bool* broken) {
  if (broken != nullptr) *broken = false;
  std::string buffer(128 * 1024, '\0');
  OVERLAPPED overlapped{};
  overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  bool ok = ::ReadFile(m_handle, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped);
  DWORD error = ok ? 0 : ::GetLastError();
  if (ok || error == ERROR_IO_PENDING) {
    if (::WaitForSingleObject(overlapped.hEvent, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
      ::CancelIoEx(m_handle, &overlapped);
    }
    // Waits even after a cancel, because the system may write to buffer and overlapped until the
    // read has really ended. A message that arrived just before the cancel is still returned.
    ok = ::GetOverlappedResult(m_handle, &overlapped, &n, TRUE);
    error = ok ? 0 : ::GetLastError();
  }
  ::CloseHandle(overlapped.hEvent);
  if (broken != nullptr) *broken = error == ERROR_BROKEN_PIPE;
  if (!ok) return false;
  packet->assign(buffer.data(), n);
  return true;
}

bool MakeChannelPipe(ChannelPipe* pipe, std::string* error) {
  SECURITY_ATTRIBUTES own{};
  SECURITY_ATTRIBUTES inherited{};
  // Two sets of attributes, because only the client end may be inherited by the child. The host
  // end has to stay in the test.
  if (!OwnerOnly(&own, false) || !OwnerOnly(&inherited, true)) {
    *error = "no owner-only security descriptor: " + std::to_string(::GetLastError());
    return false;
  }
  // The process id, a running counter and the tick count keep names apart between processes and
  // within one. FILE_FLAG_FIRST_PIPE_INSTANCE below makes creation fail if the name is taken
  // nevertheless.
  const std::wstring name = L"\\\\.\\pipe\\netwarp-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(g_pipes++) + L"-" + std::to_wstring(::GetTickCount64());
  constexpr DWORD kBuffer = 128 * 1024;
  const HANDLE host = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kBuffer, kBuffer, 0, &own);
  if (host == INVALID_HANDLE_VALUE) {
    *error = "CreateNamedPipeW: " + std::to_string(::GetLastError());
    return false;
  }
  pipe->host = PipeEnd(host);
  // The test opens the client end itself, to pass it on by inheritance. The caller has to close
  // this raw handle, while the host end closes itself through PipeEnd.
  pipe->child = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherited, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (pipe->child == INVALID_HANDLE_VALUE) {
    *error = "CreateFileW of the pipe's client end: " + std::to_string(::GetLastError());
    return false;
  }
  // A client end starts in byte mode whatever the pipe's type, so it is switched to make each read
  // stop at a message's end.
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(pipe->child, &mode, nullptr, nullptr);
  OVERLAPPED overlapped{};
  overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The client is already connected by now, so ERROR_PIPE_CONNECTED is the normal result here and
  // counts as success.
  const bool connected = ::ConnectNamedPipe(host, &overlapped) || ::GetLastError() == ERROR_PIPE_CONNECTED;
  ::CloseHandle(overlapped.hEvent);
  if (!connected) {
    *error = "ConnectNamedPipe: " + std::to_string(::GetLastError());
    return false;
  }
  return true;
}

// The order matters: the reader blocks in ReadFile until the child's end of the output pipe
// closes, so joining it before the kill could wait forever. m_output is closed only once the
// reader is done with it.
Child::~Child() {
  Kill();
  if (m_reader.joinable()) m_reader.join();
  if (m_input != INVALID_HANDLE_VALUE) ::CloseHandle(m_input);
  if (m_output != INVALID_HANDLE_VALUE) ::CloseHandle(m_output);
  if (m_process != nullptr) ::CloseHandle(m_process);
  if (m_job != nullptr) ::CloseHandle(m_job);
}

bool Child::Start(const std::wstring& program, const std::vector<std::string>& args, bool hosted,
                  std::string* error, const std::string& raw) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE childInput = nullptr, childOutput = nullptr;
  if (!::CreatePipe(&childInput, &m_input, &inherit, 0) || !::CreatePipe(&m_output, &childOutput, &inherit, 0)) {
    *error = "CreatePipe: " + std::to_string(::GetLastError());
    return false;
  }
  // The test's own ends stay with the test.
  ::SetHandleInformation(m_input, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(m_output, HANDLE_FLAG_INHERIT, 0);
  std::wstring line = Quote(program);
  // raw goes in unquoted and ahead of args, so a test can give the exact text of a part of the
  // command line.
  if (!raw.empty()) line += L" " + Widen(raw);
  for (const auto& arg : args) line += L" " + Quote(Widen(arg));
  ChannelPipe control, service;
  std::vector<HANDLE> inherited{childInput, childOutput, ::GetStdHandle(STD_ERROR_HANDLE)};
  if (hosted) {
    if (!MakeChannelPipe(&control, error) || !MakeChannelPipe(&service, error)) return false;
    // An inherited handle has the same value in the child, so its number on the command line is
    // enough for the child to use it.
    line += L" -nw_control_handle " +
            std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(control.child)));
    line += L" -nw_service_handle " +
            std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(service.child)));
    inherited.push_back(control.child);
    inherited.push_back(service.child);
  }
  // Only these handles reach the child, whatever else the test holds open.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  // The first call only reports the size needed. The list built in this storage points to
  // inherited without copying it, so both must last until CreateProcessW has returned.
  std::vector<char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  ::InitializeProcThreadAttributeList(list, 1, 0, &size);
  ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                              inherited.size() * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = childInput;
  startup.StartupInfo.hStdOutput = childOutput;
  startup.StartupInfo.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  startup.lpAttributeList = list;
  // Ended with the test even if the test dies: the job's last handle
  // closing kills whatever runs in it.
  m_job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(m_job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  PROCESS_INFORMATION info{};
  // Started suspended, so that the child is in the job before it runs any code. The handle list
  // takes effect only with inheritance on (TRUE) and EXTENDED_STARTUPINFO_PRESENT.
  const BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                        CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                        &startup.StartupInfo, &info);
  // Saved at once, since the cleanup calls below may overwrite the thread's last error.
  const DWORD startError = ::GetLastError();
  ::DeleteProcThreadAttributeList(list);
  ::CloseHandle(childInput);
  ::CloseHandle(childOutput);
  // The test must give up its copies of the child's ends. While it held one, the child's exit
  // would not break the pipe, and a read on the other end would go on waiting.
  if (hosted) {
    ::CloseHandle(control.child);
    ::CloseHandle(service.child);
  }
  if (!started) {
    *error = "CreateProcessW: " + std::to_string(startError);
    return false;
  }
  ::AssignProcessToJobObject(m_job, info.hProcess);
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);
  m_process = info.hProcess;
  m_control = std::move(control.host);
  m_service = std::move(service.host);
  // Started last, when m_output is set. The thread keeps this pointer, so the Child must stay at
  // its address until the destructor has joined it.
  m_reader = std::thread([this] { ReadOutput(); });
  return true;
}

// Runs on the reader thread and cuts the output into lines for ReadLine. A line split over two
// reads is gathered in m_partial, and the lock is taken only after the blocking read.
void Child::ReadOutput() {
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(m_output, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
    std::lock_guard<std::mutex> hold(m_lock);
    for (DWORD i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        m_lines.push_back(std::move(m_partial));
        m_partial.clear();
      } else if (buffer[i] != '\r') {
        m_partial.push_back(buffer[i]);
      }
    }
    m_changed.notify_all();
  }
  std::lock_guard<std::mutex> hold(m_lock);
  // Wakes a waiting ReadLine for good. Text after the last newline stays in m_partial and is not
  // handed out.
  m_ended = true;
  m_changed.notify_all();
}

// Lines queued before the end are still delivered after it. An empty result can mean a timeout,
// the end of the output or an empty line.
std::string Child::ReadLine(int timeoutMs) {
  std::unique_lock<std::mutex> hold(m_lock);
  m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return !m_lines.empty() || m_ended; });
  if (m_lines.empty()) return "";
  std::string line = std::move(m_lines.front());
  m_lines.pop_front();
  return line;
}

void Child::Write(const std::string& text) {
  DWORD written = 0;
  ::WriteFile(m_input, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Returns -1 if there is no process or it still runs after the timeout. The wide return type keeps
// codes such as 0xC0000005 positive and so distinct from -1.
long long Child::Wait(int timeoutMs) {
  if (m_process == nullptr) return -1;
  if (::WaitForSingleObject(m_process, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  ::GetExitCodeProcess(m_process, &code);
  return static_cast<long long>(code);
}

bool Child::Kill() {
  if (m_process == nullptr) return true;
  // Only a process still running is terminated, so one that ended by itself keeps its own exit
  // code.
  if (Wait(0) < 0) ::TerminateProcess(m_process, 1);
  return Wait(10'000) >= 0;
}

std::uint16_t PortOf(const std::string& line) {
  // The last colon is the one before the port, even with an IPv6 address: a line ending in
  // [::1]:9000 gives 9000. Lines not starting with "route " give 0.
  const auto colon = line.rfind(':');
  if (line.rfind("route ", 0) != 0 || colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
}

}  // namespace nwtest
