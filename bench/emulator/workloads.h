// The client side of each workload: request/response over many connections,
// a bulk transfer into the sink, numbered datagrams into the UDP sink. Each
// runs for a bounded time and gives back what it measured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "metrics/histogram.h"
#include "upstream.h"

namespace nwbench {

// Where a workload connects to; netns >= 0: from inside that network
// namespace (an open /proc/.../ns/net or /run/netns file).
struct Target {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  int netns = -1;
};

// Moves the calling thread into the namespace (no-op for -1).
bool EnterNetns(int netns);

// A socket made inside a namespace keeps it: make it on a thread that entered.
template <typename Make>
auto InNetns(int netns, Make make) {
  return std::async(std::launch::async, [netns, make] {
           EnterNetns(netns);
           return make();
         })
      .get();
}

struct RrOptions {
  int connections = 1;
  std::size_t size = 64;
  double seconds = 1;
  int warmup = 20;                 // per connection, not measured
  bool keepUpSamples = false;      // keep every one-way upward delay, in µs
  // Subtracted from each one-way delay before it is recorded, so that the
  // histograms resolve the excess over a configured delay (1.6 % of 100 µs,
  // not of 2 ms); a delay below it counts as early and records 0.
  std::int64_t expectedOneWayNs = 0;
  // Each connection waits this long after a reply before its next request:
  // a direct arm paced like a delayed one, whose receivers sleep between
  // requests as long and wake as slowly.
  std::int64_t pauseNs = 0;
};

struct RrResult {
  nwmetrics::Histogram rttNs, upNs, downNs;  // one-way: minus expectedOneWayNs
  std::uint64_t early = 0;                    // one-way delays below expectedOneWayNs
  std::int64_t earliestNs = 0;                // the most below it (negative), 0 if none
  std::vector<double> upUs;
  std::string failure;  // empty: every connection ran to the end
};

RrResult RunRequestResponse(const Target& target, const RrOptions& options);

struct BulkOptions {
  int connections = 1;
  double seconds = 1;
  std::size_t chunk = 64 * 1024;
};

struct BulkResult {
  ByteMeter::Snapshot arrivals;
  std::int64_t sendStart = 0;
  std::int64_t sendEnd = 0;
  std::uint64_t bytesSent = 0;
  std::string failure;
};

// Sends into the sink behind `target` for options.seconds; `meter` is the
// sink's. The connections end with a reset, so that nothing they left in
// buffers keeps the path busy after the phase.
BulkResult RunBulk(const Target& target, ByteMeter* meter, std::uint32_t phase, const BulkOptions& options);

struct RateFigures {
  double meanBitsPerSecond = 0;
  double p5WindowBitsPerSecond = 0;  // 5th percentile of the 100 ms windows
  std::size_t windows = 0;
  std::uint64_t largest10ms = 0;  // the most bytes in one 10 ms bucket
  double longestSilenceMs = 0;    // the longest stretch with nothing arriving
};

// The rate at the sink from `skipSeconds` after the first arrival until the
// client stopped sending.
RateFigures SteadyRate(const BulkResult& bulk, double skipSeconds);

struct UdpOptions {
  std::uint32_t count = 100000;
  double perSecond = 100000;
  std::size_t size = 64;
  double drainSeconds = 0.3;  // after the last send, for the late ones
  bool keepSamples = false;
};

struct UdpResult {
  UdpReceipt receipt;
  std::uint64_t sent = 0;
  std::string failure;
};

UdpResult RunUdpStream(const Target& target, UdpSink* sink, std::uint32_t phase,
                       const UdpOptions& options);

}  // namespace nwbench
