// A load thread's traffic: run through the route its emulator reported (or,
// on the packet network, from sockets of its emulator's network to the
// upstream itself), the switches delivered through the plug-in on this thread.
#pragma once

#include "host/host_runtime.h"
#include "host/load_driver.h"
#include "host/run_tally.h"

namespace nwtraffic {
class TrafficRun;
}  // namespace nwtraffic

namespace nwhost {

// On the calling load thread, between its relay-check messages and its end;
// fills the result's traffic span.
void RunThreadTraffic(HostRuntime& runtime, nwtraffic::TrafficRun& traffic, ThreadResult& result,
                      const RunOptions& options, Clock::time_point origin);

}  // namespace nwhost
