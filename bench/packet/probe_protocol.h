// What packet_bench_probe and the benchmark's server say to each other. The server
// speaks first (one greeting byte, as SMTP or SSH servers do), then the
// client names what the connection is for with one byte.
#pragma once

#include <cstdint>

namespace nwbench {

inline constexpr char kProbeGreeting = 'G';
inline constexpr char kProbeQuit = 'Q';      // nothing more: the server closes
inline constexpr char kProbeEcho = 'E';      // echo messages with stamps (upstream.h's EchoHeader)
inline constexpr char kProbeDownload = 'D';  // then 8 bytes N: the server sends N bytes
inline constexpr char kProbeUpload = 'U';    // the client sends until it shuts down its side

// The server's answer to an upload: what arrived and when the first and the
// last byte came (its monotonic clock).
struct UploadReceipt {
  std::uint64_t bytes = 0;
  std::int64_t firstNs = 0;
  std::int64_t lastNs = 0;
};

}  // namespace nwbench
