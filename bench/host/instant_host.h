// An in-process host that answers at once: no-op entries, events as flags,
// launches that report READY before they return, sends that only read the
// message. What is left to measure against it is the plug-in's own work.
#pragma once

#include <cstdint>
#include <string>

#include "frame/netwarp_abi.h"

namespace instant {

// Sets up the table once; the instance value is unused (null).
const HostServiceTable* Table();
void SetDataDir(const std::string& dir);

// The handler the calling thread registered last (null when none).
NwP2PHandler RegisteredHandler();
// The client every p2p_open_client answers.
NwP2PClient Client();
// Sum of the first bytes of every message sent, so that no send is idle work.
std::uint64_t SentChecksum();
// True while the calling thread runs a host entry (its allocations are the
// host's, not the plug-in's).
bool InHost();

}  // namespace instant
