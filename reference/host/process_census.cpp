#include "host/process_census.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace nwhost {
namespace {

// The parent and state fields of /proc/PID/stat (the name may hold spaces
// and parentheses, so fields are counted from its last ')').
bool ReadStat(int pid, int* parent, char* state) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return false;
  *state = text[close + 2];
  *parent = std::atoi(text.c_str() + close + 4);
  return true;
}

}  // namespace

bool BecomeSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::vector<int> OtherChildren(const std::vector<int>& known) {
  // Each thread's children are listed under it (an adopted orphan under the
  // thread the system picked); only this process's own entries are read, not
  // the whole process table.
  std::vector<int> children;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return children;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + task->d_name + "/children");
    int pid = 0;
    while (in >> pid) {
      if (std::find(known.begin(), known.end(), pid) != known.end() ||
          std::find(children.begin(), children.end(), pid) != children.end()) {
        continue;
      }
      int parent = 0;
      char state = '?';
      if (!ReadStat(pid, &parent, &state)) continue;
      if (state == 'Z' || state == 'X') {
        ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
        continue;
      }
      children.push_back(pid);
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
