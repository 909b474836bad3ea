#include "emulator/handshake.h"

namespace nwemu {

HandshakeAttempt TryHandshake(Nanos sent, const CrossPath& cross) {
  using wanscript::Direction;
  HandshakeAttempt attempt;
  const auto syn = cross(Direction::kUp, sent, true);
  if (!syn) {
    attempt.synLost = true;
    return attempt;
  }
  const auto synAck = cross(Direction::kDown, *syn, true);
  if (!synAck) {
    attempt.synAckLost = true;
    return attempt;
  }
  attempt.clientReady = *synAck;
  // The ACK is not retransmitted: were it lost, the client's first data
  // would complete the handshake just as well, so it only takes its delay.
  attempt.serverReady = cross(Direction::kUp, *synAck, false).value_or(*synAck);
  return attempt;
}

Nanos HandshakeRetryAt(Nanos start, int retry) {
  // Timeouts of 1, 2, 4 ... seconds: attempt k goes (2^k - 1) s after the first.
  return start + ((Nanos{1} << retry) - 1) * kInitialRetransmitTimeout;
}

}  // namespace nwemu
