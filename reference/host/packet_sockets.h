// A load thread's side of the packet network: asking its emulator for a
// socket of the emulated network over the launch's request channel
// (channel/socket_requests.h). The socket is then used as any other: it is
// connected from inside, to the host address and the upstream's port.
#pragma once

#include <string>

namespace nwhost {

// A non-blocking socket of `family` (AF_INET, AF_INET6) and `type`
// (SOCK_STREAM, SOCK_DGRAM) from the emulator on `channel`, or -1 with a
// one-line `error` (the emulator's refusal, no answer within `timeoutMs`, or
// a channel that closed).
int RequestPacketSocket(int channel, int family, int type, int timeoutMs, std::string* error);

}  // namespace nwhost
