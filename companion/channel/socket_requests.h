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

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nwchan {

inline constexpr const char* kPacketFdVariable = "NETWARP_PACKET_FD";
inline constexpr int kPacketFd = 5;  // where the host places it in the child
inline constexpr char kPacketRequest = 'N';
inline constexpr char kPacketAnswer = 'R';
inline constexpr unsigned kPacketRequestSize = 3;
inline constexpr unsigned kPacketAnswerSize = 5;
inline constexpr const char* kPacketHostAddress4 = "10.0.2.2";
inline constexpr const char* kPacketHostAddress6 = "fd00:6e77::2";

// What a request asks for: IP version 4 or 6, a TCP stream or a UDP socket.
struct SocketRequest {
  int ipVersion = 4;
  bool stream = true;
};

inline std::array<char, kPacketRequestSize> EncodeSocketRequest(const SocketRequest& request) {
  return {kPacketRequest, static_cast<char>(request.ipVersion == 6 ? 6 : 4), request.stream ? 't' : 'u'};
}

// False for anything but a whole request of the form above.
inline bool DecodeSocketRequest(const char* data, std::size_t size, SocketRequest* out) {
  if (size != kPacketRequestSize || data[0] != kPacketRequest) return false;
  if ((data[1] != 4 && data[1] != 6) || (data[2] != 't' && data[2] != 'u')) return false;
  out->ipVersion = data[1];
  out->stream = data[2] == 't';
  return true;
}

inline std::array<char, kPacketAnswerSize> EncodeSocketAnswer(std::int32_t error) {
  std::array<char, kPacketAnswerSize> answer{kPacketAnswer};
  std::memcpy(answer.data() + 1, &error, sizeof error);
  return answer;
}

// The errno an answer carries; false for anything but a whole answer.
inline bool DecodeSocketAnswer(const char* data, std::size_t size, std::int32_t* error) {
  if (size != kPacketAnswerSize || data[0] != kPacketAnswer) return false;
  std::memcpy(error, data + 1, sizeof *error);
  return true;
}

}  // namespace nwchan
