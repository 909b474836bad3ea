#include "host/process_census.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace nwhost {
namespace {

// A small file of /proc read whole with plain reads (a stream would build
// its buffer and locale for every one).
std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The parent and state fields of /proc/PID/stat (the name may hold spaces
// and parentheses, so fields are counted from its last ')').
bool ReadStat(int pid, int* parent, char* state) {
  const std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return false;
  *state = text[close + 2];
  *parent = std::atoi(text.c_str() + close + 4);
  return true;
}

// Whether this process has a child at all, live or ended, of any of its
// threads (waitid looks at every thread's children; nothing is reaped).
bool HasAnyChild() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0 || errno != ECHILD;
}

}  // namespace

bool BecomeSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::vector<int> OtherChildren(const std::vector<int>& known) {
  std::vector<int> children;
  // The common end of a run: every child reaped, nothing to list.
  if (!HasAnyChild()) return children;
  // Each thread's children are listed under it (an adopted orphan under the
  // thread the system picked); only this process's own entries are read, not
  // the whole process table.
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return children;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string list = ReadProcFile(std::string("/proc/self/task/") + task->d_name + "/children");
    const char* at = list.c_str();
    for (;;) {
      char* end = nullptr;
      const long pid = std::strtol(at, &end, 10);
      if (end == at) break;
      at = end;
      if (std::find(known.begin(), known.end(), pid) != known.end() ||
          std::find(children.begin(), children.end(), pid) != children.end()) {
        continue;
      }
      int parent = 0;
      char state = '?';
      if (!ReadStat(static_cast<int>(pid), &parent, &state)) continue;
      if (state == 'Z' || state == 'X') {
        ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
        continue;
      }
      children.push_back(static_cast<int>(pid));
    }
  }
  ::closedir(tasks);
  return children;
}

void KillChildren(const std::vector<int>& pids) {
  for (int pid : pids) ::kill(pid, SIGKILL);
  for (int pid : pids) ::waitpid(pid, nullptr, 0);
}

}  // namespace nwhost
