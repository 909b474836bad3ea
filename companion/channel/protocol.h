// What the reference host and its emulation program say to each other: the
// channel's descriptors, packet tags and limits (packets.h writes and reads
// the packets themselves).
//
// Each launch gets two SOCK_SEQPACKET socket pairs; the child's ends sit at
// fixed descriptors that the host names on the child's command line:
//   control  child -> host: kReady once it serves; host -> child: kStop.
//            The ready packet may carry text after its tag: one line per
//            bound route, "route NAME tcp|udp ADDRESS:PORT\n" (an IPv6
//            address in brackets), so the host learns the ports that the
//            child bound. A bare kReady is a child with no routes.
//            The host's end closing (the host process ended) tells a child
//            started with -monitor_parent to end too.
//   service  host -> child: kOpen + service name, answered kAccept/kRefuse;
//            kMessage + payload, answered kAck + the 64-bit message count
//            (host byte order), then optionally a 32-bit signed status
//            (host byte order; 0: applied; kStatusReplyTooLong: applied, but
//            its reply, the statistics asked for, is longer than an ack
//            holds and the text says so instead; else the message was
//            rejected and changed nothing) and a reply text (a rejection's
//            reason, or the statistics asked for). An ack of 9 bytes has
//            status 0.
// A packet's first byte is its tag.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nwchan {

inline constexpr int kControlFd = 3;
inline constexpr int kServiceFd = 4;

inline constexpr char kReady = 'R';
inline constexpr char kStop = 'S';
inline constexpr char kOpen = 'O';
inline constexpr char kAccept = 'a';
inline constexpr char kRefuse = 'r';
inline constexpr char kMessage = 'M';
inline constexpr char kAck = 'A';

// The service the emulation program serves.
inline constexpr const char kServiceName[] = "MWanEmulationService";

// The largest message payload a packet carries.
inline constexpr std::size_t kMaxPayload = 64 * 1024;
// The largest reply text an ack carries.
inline constexpr std::size_t kMaxReply = 60 * 1024;
inline constexpr std::size_t kAckHeader = 1 + 8 + 4;
// An ack's status when the message was applied but its reply exceeds kMaxReply.
inline constexpr std::int32_t kStatusReplyTooLong = 3;

// The emulation program's exit code when it could not start; the host reports
// a non-zero exit before readiness as a start failure.
inline constexpr int kStartFailureExit = 3;

// Private options the host appends to the plug-in's command line.
inline constexpr const char kOptControlFd[] = "-nw_control_fd";
inline constexpr const char kOptServiceFd[] = "-nw_service_fd";
// On Windows, the client ends of the two pipes, as inherited handle values.
inline constexpr const char kOptControlHandle[] = "-nw_control_handle";
inline constexpr const char kOptServiceHandle[] = "-nw_service_handle";
inline constexpr const char kOptCrashAfter[] = "-nw_crash_after";
inline constexpr const char kOptFailStart[] = "-nw_fail_start";
inline constexpr const char kOptNeverReady[] = "-nw_never_ready";
inline constexpr const char kOptIgnoreStop[] = "-nw_ignore_stop";

}  // namespace nwchan
