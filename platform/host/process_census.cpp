/*
 * Finds and ends child processes that the caller does not already track, by scanning /proc for
 * entries whose parent is this process. BecomeSubreaper has to run before descendants are
 * orphaned: only then are they handed to this process and seen by OtherChildren, whose result
 * suits KillChildren.
 */
#include "process_census.h"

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
  // In "7 (sh) S 1" the last ')' is at index 5, the state at 7 and the parent at 9; a shorter line
  // is refused before either is read.
  if (close == std::string::npos || close + 4 >= text.size()) return false;
  *state = text[close + 2];
  *parent = std::atoi(text.c_str() + close + 4);
  return true;
}

}  // namespace

bool BecomeSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::vector<int> OtherChildren(const std::vector<int>& known) {
  std::vector<int> children;
  const int self = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return children;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    int parent = 0;
    char state = '?';
    if (!ReadStat(static_cast<int>(pid), &parent, &state) || parent != self) continue;
    // Tested before the zombie check, so a known child's exit status is left for its owner to
    // collect.
    if (std::find(known.begin(), known.end(), static_cast<int>(pid)) != known.end()) continue;
    if (state == 'Z' || state == 'X') {
      ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
      continue;
    }
    children.push_back(static_cast<int>(pid));
  }
  ::closedir(dir);
  return children;
}

void KillChildren(const std::vector<int>& pids) {
  // Signals them all before waiting for the first, so they end side by side.
  for (int pid : pids) ::kill(pid, SIGKILL);
  for (int pid : pids) ::waitpid(pid, nullptr, 0);
}

}  // namespace nwhost
