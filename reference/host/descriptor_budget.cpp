/*
 * Works out how many descriptors a run holds at its peak and compares that with the process's
 * limit. The traffic's share per thread follows from the plan and reaches the sum through the
 * demand. To it come the host's own share, what is open already and a fixed reserve.
 */
#include "host/descriptor_budget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

#include "traffic/options.h"

namespace nwhost {

int TrafficDescriptorsPerThread(const nwtraffic::TrafficPlan& plan) {
  const int ends = plan.hasTarget ? 1 : 2;
  switch (plan.kind) {
    case nwtraffic::TrafficKind::kNone:
      return 0;
    case nwtraffic::TrafficKind::kUdp:
      return 1;
    case nwtraffic::TrafficKind::kHttp:
      return ends;
    case nwtraffic::TrafficKind::kTcpRr:
    case nwtraffic::TrafficKind::kTcpBulk:
      break;
  }
  return ends * plan.connections;
}

std::uint64_t DescriptorsNeeded(const DescriptorDemand& demand, std::uint64_t inUse) {
  // The spawn's two extra descriptors are gone before the thread's traffic
  // opens its sockets, so a thread needs whichever of the two is larger.
  const int host = kHostDescriptorsPerThread;
  // With 8 traffic sockets this is 5 - 2 + 8 = 11 and decides; without traffic it is 3, and the 5
  // of the spawn decide.
  const int running = kHostDescriptorsPerThread - 2 + demand.trafficPerThread;
  const auto perThread = static_cast<std::uint64_t>(std::max(host, running));
  // A negative thread count is taken as 0, since the cast to unsigned would turn it into a huge
  // number.
  return inUse + kDescriptorReserve + static_cast<std::uint64_t>(std::max(demand.threads, 0)) * perThread;
}

std::uint64_t DescriptorsInUse() {
  DIR* dir = ::opendir("/proc/self/fd");
  // If the directory cannot be opened, the sum goes on with nothing counted as open.
  if (dir == nullptr) return 0;
  std::uint64_t open = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++open;
  }
  ::closedir(dir);
  return open - 1;  // the directory's own
}

bool FitDescriptorLimit(const DescriptorDemand& demand, std::string* error) {
  rlimit limit{};
  // A limit that cannot be read does not hold up the run.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const std::uint64_t needed = DescriptorsNeeded(demand, DescriptorsInUse());
  if (limit.rlim_cur == RLIM_INFINITY || needed <= limit.rlim_cur) return true;
  *error = std::to_string(demand.threads) + " load threads need about " + std::to_string(needed) +
           " descriptors, more than the descriptor limit (RLIMIT_NOFILE, ulimit -n) of " +
           std::to_string(limit.rlim_cur) + "; raise the limit or run fewer threads";
  return false;
}

}  // namespace nwhost
