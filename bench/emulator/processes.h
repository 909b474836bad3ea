// The arms that run as programs of their own: a child with its standard input
// and output on pipes (the emulator in standalone form, the trivial ready
// program) and socat as a plain relay.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "proc_readings.h"

namespace nwbench {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  // argv[0] is the program's path; standard error goes to `stderrPath`.
  bool Start(const std::vector<std::string>& argv, const std::string& stderrPath, std::string* error);
  // One line of its standard output without the newline; false on end of
  // file or after `timeoutMs`.
  bool ReadLine(std::string* line, int timeoutMs);
  bool Write(const std::string& text);
  // SIGTERM, then SIGKILL after `graceMs`; the exit status as waitpid gives
  // it, or -1 when nothing ran.
  int Stop(int graceMs = 2000);
  // Waits for its end; the exit status.
  int Wait();
  // Whether it has ended (then reaped, with *status set), without waiting.
  bool Exited(int* status);
  pid_t Pid() const { return m_pid; }
  bool Running() const { return m_pid > 0; }
  std::int64_t SpawnedAt() const { return m_spawnedAt; }
  const std::string& StderrPath() const { return m_stderrPath; }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_buffer;
  std::string m_stderrPath;
  std::int64_t m_spawnedAt = 0;
};

// Ends every child still running, with SIGKILL: for a benchmark that is cut
// off (async-signal-safe, so a signal handler may call it).
void KillRunningChildren();

// gx_wan_emulation.exe in its standalone form.
class Emulator {
 public:
  bool Start(const std::string& program, const std::string& script, const std::vector<std::string>& extra,
             const std::string& stderrPath, std::string* error);
  // The port of a route it reported, 0 if none.
  std::uint16_t RoutePort(const std::string& name) const;
  // Sends one controller message (lines joined by '\n') and reads its one
  // reply line.
  bool Send(const std::string& message, std::string* reply, std::string* error);
  // Sends a message that must be answered "ok".
  bool Apply(const std::string& message, std::string* error);
  ChildProcess& Process() { return m_process; }
  std::int64_t ReadyAt() const { return m_readyAt; }

 private:
  ChildProcess m_process;
  std::map<std::string, std::uint16_t> m_routes;
  std::int64_t m_readyAt = 0;
};

// socat relaying a loopback port to an upstream port, forking per connection.
class SocatRelay {
 public:
  bool Start(const std::string& program, std::uint16_t upstreamPort, const std::string& stderrPath,
             std::string* error);
  // The same for datagrams: one peer's UDP relayed to a UDP upstream.
  bool StartUdp(const std::string& program, std::uint16_t upstreamPort, const std::string& stderrPath,
                std::string* error);
  std::uint16_t Port() const { return m_port; }

 private:
  bool Launch(const std::string& program, bool udp, std::uint16_t upstreamPort, const std::string& stderrPath,
              std::string* error);
  ChildProcess m_process;
  std::uint16_t m_port = 0;
};

// haproxy in TCP mode relaying a loopback port to an upstream port, on
// `threads` threads (the emulator's loop count, for a like-for-like row).
class HaproxyRelay {
 public:
  bool Start(const std::string& program, std::uint16_t upstreamPort, int threads, const std::string& dir,
             const std::string& name, std::string* error);
  std::uint16_t Port() const { return m_port; }
  ChildProcess& Process() { return m_process; }

 private:
  ChildProcess m_process;
  std::uint16_t m_port = 0;
};

}  // namespace nwbench
