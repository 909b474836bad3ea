// Whether a run's load threads fit the process's descriptor limit, checked
// before anything is launched, so that a run too large for it is refused with
// the numbers instead of threads failing one by one mid-run.
#pragma once

#include <cstdint>
#include <string>

namespace nwtraffic {
struct TrafficPlan;
}

namespace nwhost {

// What the run holds per load thread and besides.
struct DescriptorDemand {
  int threads = 0;
  // Of the traffic, per thread: sockets at the thread's end and at the
  // upstream's (0 without traffic).
  int trafficPerThread = 0;
};

// The host's own descriptors per load thread: the child's pidfd and the host's
// ends of its two channels, the child's two ends too while it is spawned.
inline constexpr int kHostDescriptorsPerThread = 5;
// Kept free for the runtime's own (status loop, plug-in, catalog, reading
// /proc) beyond what is open when the check runs.
inline constexpr int kDescriptorReserve = 32;

// Sockets one load thread's traffic holds at once, as the generators open
// them: its own end and, towards the host's own upstream, the upstream's
// accepted end. tcp-rr and tcp-bulk open one stream per --connections; http
// keeps one connection alive (a new one only after the old is closed); udp
// sends from one socket to the upstream's one shared socket.
int TrafficDescriptorsPerThread(const nwtraffic::TrafficPlan& plan);

// The descriptors a run needs, with `inUse` open already.
std::uint64_t DescriptorsNeeded(const DescriptorDemand& demand, std::uint64_t inUse);

// Descriptors open in this process now.
std::uint64_t DescriptorsInUse();

// Raises the soft descriptor limit to the hard one, then checks that the run
// fits it. False with a one-line `*error` naming the limit and the count the
// run needs.
bool FitDescriptorLimit(const DescriptorDemand& demand, std::string* error);

}  // namespace nwhost
