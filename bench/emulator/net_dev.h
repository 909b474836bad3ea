// The frame counters of network devices, read from /proc/net/dev, and what
// two of them joined by a wire say about the frames that wire lost.
#pragma once

#include <cstdint>
#include <string>

namespace nwbench {

struct DeviceFrames {
  std::uint64_t rxPackets = 0, rxDropped = 0, txPackets = 0, txDropped = 0;
};

// The counters of device `name` in the text of /proc/net/dev; false if the
// text has no well-formed line for it.
bool ReadDeviceFrames(const std::string& procNetDev, const std::string& name, DeviceFrames* frames);

// Frames handed to a wire at one end and taken in at the other, both ways:
// "up" from the client's device to the server's. A frame the sending stack
// gave its device but that the device's queue dropped (the program behind
// it did not read in time) counts as sent and lost: the wire lost it.
struct WireFrames {
  std::uint64_t upSent = 0, upArrived = 0, downSent = 0, downArrived = 0;

  std::uint64_t UpLost() const { return upSent > upArrived ? upSent - upArrived : 0; }
  std::uint64_t DownLost() const { return downSent > downArrived ? downSent - downArrived : 0; }
  // What crossed between `before` and this reading.
  WireFrames Since(const WireFrames& before) const;
};

WireFrames FramesBetween(const DeviceFrames& client, const DeviceFrames& server);

}  // namespace nwbench
