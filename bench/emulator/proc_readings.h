// What /proc tells about a running process: its memory, CPU time, waits
// for a CPU, page faults, and the datagrams the kernel dropped at its
// sockets. The benchmark sets these beside its figures to name their causes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace nwbench {

// A text file's start (up to `limit` bytes), trailing newlines cut.
std::string ReadTextFile(const std::string& path, std::size_t limit = 4000);

// The folder this benchmark's program is in (its sibling programs are there).
std::string ProgramDir();

// The 1, 5 and 15 minute load averages, as /proc/loadavg gives them.
std::string LoadAverage();

// Private_Clean + Private_Dirty of the process, in bytes; -1 if unreadable.
long long PrivateBytes(pid_t pid);
// Anonymous memory (heap, stacks, written data) of the process, in bytes.
long long AnonymousBytes(pid_t pid);
int ThreadCount(pid_t pid);
// Minor page faults the process took so far.
long long MinorFaults(pid_t pid);
// Datagrams the kernel dropped at the process's UDP sockets because their
// receive buffers were full.
std::uint64_t UdpSocketDrops(pid_t pid);

// Nanoseconds the process's threads have waited, runnable, for a CPU
// (the second figure of each thread's schedstat).
std::int64_t RunQueueWaitNs(pid_t pid);

// The CPU share (of one core) a process used between construction and
// Share(), and the share of that time its threads waited for a CPU.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t pid);
  double Share() const;
  double WaitShare() const;
  double Seconds() const;  // CPU time used

 private:
  pid_t m_pid;
  double m_cpu;
  std::int64_t m_wait;
  std::int64_t m_wall;
};

}  // namespace nwbench
