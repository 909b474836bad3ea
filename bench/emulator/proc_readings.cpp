/*
 * Parses files under /proc afresh at each call, so every figure is that of the moment it is read.
 * The counters run from the start of a process or thread; CpuMeter turns them into figures for an
 * interval by keeping a first reading and subtracting it from later ones.
 */
#include "proc_readings.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "loopback.h"

namespace nwbench {

namespace {

// Adds up the lines that begin with one of the keys. -1 means that the file did not open or no key
// matched, which keeps a true 0 apart from a failed reading.
long long SumRollup(pid_t pid, std::initializer_list<const char*> keys) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!file) return -1;
  std::string line;
  long long total = 0;
  bool found = false;
  while (std::getline(file, line)) {
    for (const char* key : keys) {
      if (line.rfind(key, 0) != 0) continue;
      total += std::atoll(line.c_str() + std::strlen(key));
      found = true;
    }
  }
  // The file counts in units of 1024 bytes: 12 kB clean and 300 kB dirty give 312 * 1024 = 319488.
  return found ? total * 1024 : -1;
}

}  // namespace

long long PrivateBytes(pid_t pid) { return SumRollup(pid, {"Private_Clean:", "Private_Dirty:"}); }

long long AnonymousBytes(pid_t pid) { return SumRollup(pid, {"Anonymous:"}); }

long long MinorFaults(pid_t pid) {
  const std::string stat = ReadTextFile("/proc/" + std::to_string(pid) + "/stat", 2000);
  // The program name in parentheses may itself hold spaces or ')', so counting starts after the
  // last one.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // The pid and the name are already skipped, so the first word here is field 3, the state; minor
  // faults are field 10.
  for (int index = 3; fields >> field; ++index)
    if (index == 10) return std::atoll(field.c_str());
  return -1;
}

int ThreadCount(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

// Collects the inodes of the process's open sockets, then adds the drops of the table rows with
// those inodes. The set makes a socket held by two descriptors count once.
std::uint64_t UdpSocketDrops(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fdDir, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // "socket:[4711]" has 13 characters; 4 of them from position 8 give "4711".
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::uint64_t drops = 0;
  for (const char* table : {"/net/udp", "/net/udp6"}) {
    // The table under the process's own folder is that of its network namespace, which need not be
    // ours.
    std::ifstream file("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
      // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
      std::istringstream fields(line);
      std::vector<std::string> field;
      std::string word;
      while (fields >> word) field.push_back(word);
      if (field.size() >= 13 && inodes.count(field[9]) != 0) drops += std::stoull(field[12]);
    }
  }
  return drops;
}

namespace {

// The sums over the process's threads of the first two schedstat figures:
// nanoseconds on a CPU, nanoseconds waiting for one.
std::pair<std::int64_t, std::int64_t> SchedStat(pid_t pid) {
  std::pair<std::int64_t, std::int64_t> total{0, 0};
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::istringstream fields(ReadTextFile(task.path().string() + "/schedstat", 200));
    long long running = 0, waiting = 0;
    // A thread that ended after the listing leaves no text to parse and is passed over.
    if (fields >> running >> waiting) {
      total.first += running;
      total.second += waiting;
    }
  }
  return total;
}

}  // namespace

std::int64_t RunQueueWaitNs(pid_t pid) { return SchedStat(pid).second; }

// CPU time from schedstat, in nanoseconds rather than the stat file's ticks.
CpuMeter::CpuMeter(pid_t pid)
    : m_pid(pid),
      m_cpu(static_cast<double>(SchedStat(pid).first) / 1e9),
      m_wait(RunQueueWaitNs(pid)),
      m_wall(MonotonicNs()) {}

double CpuMeter::Seconds() const { return static_cast<double>(SchedStat(m_pid).first) / 1e9 - m_cpu; }

double CpuMeter::Share() const {
  const double wall = static_cast<double>(MonotonicNs() - m_wall) / 1e9;
  return wall <= 0 ? 0 : Seconds() / wall;
}

// The waits of all threads are added up, so the share can exceed 1: three threads that each wait
// half of the time give 1.5.
double CpuMeter::WaitShare() const {
  const double wall = static_cast<double>(MonotonicNs() - m_wall);
  return wall <= 0 ? 0 : static_cast<double>(RunQueueWaitNs(m_pid) - m_wait) / wall;
}

std::string ReadTextFile(const std::string& path, std::size_t limit) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  std::string result = text.str();
  if (result.size() > limit) result.resize(limit);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result;
}

std::string ProgramDir() {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string text(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  const auto slash = text.rfind('/');
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

std::string LoadAverage() {
  std::string text = ReadTextFile("/proc/loadavg", 100);
  // Finds the third space: "0.10 0.20 0.30 1/200 999" is cut at position 14, after the three
  // averages.
  const auto cut = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
  return cut == std::string::npos ? text : text.substr(0, cut);
}

}  // namespace nwbench
