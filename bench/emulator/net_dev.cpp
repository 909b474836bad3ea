/*
 * Picks one device's counters out of /proc/net/dev text, pairs two devices into sent and arrived
 * frames per direction, and subtracts an earlier reading to leave the traffic in between.
 */
#include "net_dev.h"

#include <sstream>

namespace nwbench {

bool ReadDeviceFrames(const std::string& procNetDev, const std::string& name, DeviceFrames* frames) {
  std::istringstream lines(procNetDev);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::size_t start = line.find_first_not_of(' ');
    if (line.substr(start, colon - start) != name) continue;
    // Receive: bytes packets errs drop fifo frame compressed multicast;
    // transmit: bytes packets errs drop ...
    std::istringstream fields(line.substr(colon + 1));
    // Twelve figures reach just as far as transmit drop: receive fills 0 to 7, then come bytes 8,
    // packets 9, errs 10, drop 11.
    std::uint64_t value[12];
    for (std::uint64_t& v : value)
      if (!(fields >> v)) return false;
    *frames = {value[1], value[3], value[9], value[11]};
    return true;
  }
  return false;
}

WireFrames WireFrames::Since(const WireFrames& before) const {
  return {upSent - before.upSent, upArrived - before.upArrived, downSent - before.downSent,
          downArrived - before.downArrived};
}

WireFrames FramesBetween(const DeviceFrames& client, const DeviceFrames& server) {
  return {client.txPackets + client.txDropped, server.rxPackets, server.txPackets + server.txDropped,
          client.rxPackets};
}

}  // namespace nwbench
