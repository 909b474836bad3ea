// The three-way handshake a TCP route plays on its client's behalf: the
// client's kernel has already accepted, so the emulator decides when the
// handshake would have finished on each side of the emulated path, each
// packet taking its direction's delay and loss. A lost SYN or SYN-ACK is
// sent again after the initial retransmission timeout, doubling with each
// loss, and the connect is given up after as many retries as Linux makes by
// default.
#pragma once

#include <functional>
#include <optional>

#include "emulator/clock.h"
#include "wanscript/model.h"

namespace nwemu {

// The retransmission timeout of a first SYN or SYN-ACK.
inline constexpr Nanos kInitialRetransmitTimeout = kNanosPerSecond;
// Retries of a SYN before the connect fails (Linux's tcp_syn_retries).
inline constexpr int kSynRetries = 6;

// When a handshake packet sent at `sent` in `direction` arrives, or nothing
// if it is lost (only when `lossy`).
using CrossPath = std::function<std::optional<Nanos>(wanscript::Direction direction, Nanos sent, bool lossy)>;

struct HandshakeAttempt {
  bool synLost = false;
  bool synAckLost = false;
  Nanos clientReady = 0;  // the SYN-ACK reaches the client: its connect returns
  Nanos serverReady = 0;  // the ACK reaches the server: the server accepts
  bool Lost() const { return synLost || synAckLost; }
};

// One exchange, its SYN sent at `sent`. The server sends its SYN-ACK again
// on a timer as long as the client's for the SYN, so a loss of either costs
// the same: the next attempt.
HandshakeAttempt TryHandshake(Nanos sent, const CrossPath& cross);

// When attempt `retry` (0: the first SYN) of a connect begun at `start` is
// sent; with retry kSynRetries + 1, when the connect is given up.
Nanos HandshakeRetryAt(Nanos start, int retry);

}  // namespace nwemu
