// Whether each phase's traffic met what its profile configures: the round
// trip, the one-way delays (udp), the goodput against the cap (tcp-bulk) and
// the loss (udp), each within a tolerance that allows for the round trip
// without emulation (the floor) and the profile's jitter. A figure outside
// its tolerance fails the phase, with the likely cause when the host can see
// one.
//
// The tolerances (reference/host/netwarp-host.md, "The verdict and its tolerances", says the same):
//   round trip p50 (tcp-rr, udp; http: time to first byte), expected
//     E = delay up + delay down (+ the request and its answer at the caps):
//     from E - J - 10% E - 0.5 ms up to E + J + 25% E + 5 ms + 5 x floor,
//     J = jitter up + jitter down;
//   one-way p50 (udp, tcp-rr with a stamped head), each direction d alone:
//     from d - j - 10% d - 0.5 ms up to d + j + 25% d + 2.5 ms + 2.5 x floor;
//   goodput per thread (tcp-bulk), cap X of the direction (times the
//     connections unless the cap is shared): at most 110% X + 64 kbit/s, and
//     at least half of X when X times the round trip fits 64 kB (beyond it
//     the transfer's windows may be what limits it); never nothing at all
//     in the phase's last half (what buffers between the two ends take in
//     first can last a while);
//   loss (udp), expected P = 1 - (1 - up loss)(1 - down loss), n datagrams:
//     within P +- (4 sd + 1 point), sd = sqrt(P (1 - P) b / n), b the mean
//     burst; no upper bound when the datagrams offered exceed a cap.
// A phase with fewer than 5 round trips or 20 datagrams is not judged.
#pragma once

#include <string>
#include <vector>

#include "traffic/results.h"

namespace nwtraffic {

// A loop of the own upstream at least this busy over the run is saturated:
// requests wait for it, and the figures measure the host, not the path.
inline constexpr double kUpstreamSaturatedPct = 90;

// What made the own upstream's figures untrustworthy for the whole run: a
// saturated event loop, datagrams lost in its own sockets. One line each.
std::vector<std::string> UpstreamFailures(const Results& results);

// Fills every phase's checks.
void Judge(Results* results);
// "round trip p50 53.4ms is outside 24.5ms-41.5ms (configured 30ms); likely cause: ..."
std::string DescribeCheck(const Check& check);

}  // namespace nwtraffic
