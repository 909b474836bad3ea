// The packet network's socket requests, between a host's load thread and its
// emulator, on a SOCK_SEQPACKET Unix socket the host makes per launch and
// passes to the emulator at the descriptor named by NETWARP_PACKET_FD.
//
//   request: 'N', family (4 or 6), type ('t' TCP stream, 'u' UDP datagram)
//   answer:  'R', a 32-bit errno in host order (0: success), and with 0 one
//            descriptor (SCM_RIGHTS): an unconnected, non-blocking socket of
//            the emulator's impaired network.
// A request of another form is answered with EINVAL and no descriptor.
// Inside that network the host's own loopback is reached at the host
// address (kPacketHostAddress4/6), unimpaired beyond the emulated path.
#pragma once

namespace nwchan {

inline constexpr const char* kPacketFdVariable = "NETWARP_PACKET_FD";
inline constexpr int kPacketFd = 5;  // where the host places it in the child
inline constexpr char kPacketRequest = 'N';
inline constexpr char kPacketAnswer = 'R';
inline constexpr unsigned kPacketRequestSize = 3;
inline constexpr unsigned kPacketAnswerSize = 5;
inline constexpr const char* kPacketHostAddress4 = "10.0.2.2";
inline constexpr const char* kPacketHostAddress6 = "fd00:6e77::2";

}  // namespace nwchan
