// The host's side of a child's service channel: opening the service and
// sending a message for its ack, each a blocking call bounded by the
// socket's receive time-out (no poll, no lock: one client per channel).
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel_packets.h"

namespace nwhost {

// Sets the receive time-out, asks for `service` and waits for the answer.
// True when the child accepted.
bool OpenService(int fd, const char* service, std::uint32_t timeoutMs);

// Sends one message and reads its ack into `*ack`. 0 when an ack came, else
// a negative errno: -EPIPE when the child's end is gone (also when it closed
// before answering), -ETIMEDOUT, -EMSGSIZE, or kAckMalformed.
std::int32_t SendMessage(int fd, const void* message, std::size_t length, Ack* ack);

}  // namespace nwhost
