// The host's side of a child's service channel: opening the service and
// sending a message for its ack, each a blocking call bounded by the
// socket's receive time-out (no poll, no lock: one client per channel).
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/packets.h"

namespace nwhost {

// Sets the receive time-out, asks for `service` and waits for the answer,
// skipping late acks of an earlier client's messages. True when the child
// accepted.
bool OpenService(int fd, const char* service, std::uint32_t timeoutMs);

// What a service channel has seen, kept by its one client across sends.
struct ChannelCounts {
  std::uint64_t sent = 0;      // messages sent, which the child numbers in its acks
  std::uint64_t lateAcks = 0;  // acks skipped: their messages' senders had given up
};

// Sends one message and reads its ack into `*ack`. An ack is this message's
// only when it carries this message's number (counts->sent once it is sent);
// acks of earlier messages, which came after their senders gave up waiting,
// are skipped and counted. 0 when this message's ack came within `timeoutMs` (which must be
// the socket's receive time-out), else a negative errno: -EPIPE when the
// child's end is gone (also when it closed before answering), -ETIMEDOUT,
// -EMSGSIZE, or nwchan::kAckMalformed (also for an ack of a message not yet sent).
std::int32_t SendMessage(int fd, ChannelCounts* counts, std::uint32_t timeoutMs, const void* message,
                         std::size_t length, nwchan::Ack* ack);

}  // namespace nwhost
