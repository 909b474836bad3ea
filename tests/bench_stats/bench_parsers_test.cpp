// The benchmark's readings of other programs' output and of its own arrival
// buckets: a wrong parse or an off-by-one window would print a wrong figure
// beside a right-looking goal.
#include <gtest/gtest.h>

#include <string>

#include "channel/stats_reply.h"
#include "emulator_stats.h"
#include "net_dev.h"
#include "syscall_count.h"
#include "workloads.h"

namespace {

// Round trip through WriteStatsReply and ParseEmulatorStats, so the writer and the benchmark's
// reader must agree on the format. The fields that are set hold different values within each
// direction, and none is zero, so two swapped fields or a figure left at its default fail a check.
TEST(EmulatorStats, ReadsRoutesDirectionsAndSchedulingError) {
  nwchan::StatsReply written;
  nwchan::RouteFigures& web = written.routes.emplace_back();
  web.name = "web";
  web.up.packets = 10;
  web.up.dropped = 5;
  web.up.lost = 2;
  web.up.reordered = 3;
  web.up.queueBytes = 64;
  web.up.rateKbit = 8.5;
  web.down.bytes = 2000;
  web.down.duplicated = 4;
  // The cast assigns just the WaitFigures part of late. Its order is count, median, 99th
  // percentile, maximum, as the last four checks show.
  static_cast<nwchan::WaitFigures&>(written.late) = {30, 12, 250, 900};
  const std::string reply = nwchan::WriteStatsReply(written);
  nwbench::EmulatorStats stats;
  std::string error;
  ASSERT_TRUE(nwbench::ParseEmulatorStats(reply, &stats, &error)) << error;
  EXPECT_EQ(stats.up["web"].packets, 10u);
  EXPECT_EQ(stats.up["web"].dropped, 5u);
  EXPECT_EQ(stats.up["web"].lost, 2u);
  EXPECT_EQ(stats.up["web"].reordered, 3u);
  EXPECT_EQ(stats.up["web"].queueBytes, 64u);
  EXPECT_DOUBLE_EQ(stats.up["web"].rateKbit, 8.5);
  EXPECT_EQ(stats.down["web"].bytes, 2000u);
  EXPECT_EQ(stats.down["web"].duplicated, 4u);
  EXPECT_EQ(stats.lateCount, 30u);
  EXPECT_DOUBLE_EQ(stats.lateP50, 12);
  EXPECT_DOUBLE_EQ(stats.lateP99, 250);
  EXPECT_DOUBLE_EQ(stats.lateMax, 900);
}

// Plain words, an error reply and well-formed JSON of the wrong shape must all be refused with a
// reason. Both stats and error are new on each pass, so a message from an earlier input cannot
// satisfy the second check.
TEST(EmulatorStats, RefusesWhatIsNoStatisticsReply) {
  for (const char* reply : {"ok", "error: line 1, column 5: expected a profile name", "{}", "[1,2]", ""}) {
    nwbench::EmulatorStats stats;
    std::string error;
    EXPECT_FALSE(nwbench::ParseEmulatorStats(reply, &stats, &error)) << reply;
    EXPECT_FALSE(error.empty()) << reply;
  }
}

// /proc/net/dev as a kernel prints it: a wide counter runs into the name's
// colon, and one device's name can begin another's.
constexpr const char* kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
    "compressed\n"
    "    lo:     560       8    0    0    0     0          0         0      560       8    0    0    0     0       0"
    "          0\n"
    "nwtapab:1234567890123 9 0 0 0 0 0 0 77 6 0 0 0 0 0 0\n"
    "  nwtapa: 42896834   28387    0    3    0     0          0         0   674818    9843    0   17    0     0       0"
    "          0\n";

// Of the sixteen counters after the colon, packets and drops are the 2nd and 4th for receive and
// the 10th and 12th for transmit, which gives 28387, 3, 9843 and 17 for nwtapa. The two misses are
// a bare prefix of real names and text from a heading line, which has no colon.
TEST(NetDev, ReadsOneDevicesFrameCounters) {
  struct Case {
    const char* name;
    bool found;
    nwbench::DeviceFrames frames;
  };
  for (const Case& c : {Case{"nwtapa", true, {28387, 3, 9843, 17}}, Case{"nwtapab", true, {9, 0, 6, 0}},
                        Case{"lo", true, {8, 0, 8, 0}}, Case{"nwtap", false, {}}, Case{"face |bytes", false, {}}}) {
    // Starts at ones so that an expected 0 passes only if the reader really stored it.
    nwbench::DeviceFrames frames{1, 1, 1, 1};
    ASSERT_EQ(nwbench::ReadDeviceFrames(kNetDev, c.name, &frames), c.found) << c.name;
    if (!c.found) continue;
    EXPECT_EQ(frames.rxPackets, c.frames.rxPackets) << c.name;
    EXPECT_EQ(frames.rxDropped, c.frames.rxDropped) << c.name;
    EXPECT_EQ(frames.txPackets, c.frames.txPackets) << c.name;
    EXPECT_EQ(frames.txDropped, c.frames.txDropped) << c.name;
  }
}

// Eleven counters reach past the transmit packets but stop one short of the transmit drops, the
// last figure needed. The line must be refused, not returned with that figure missing.
TEST(NetDev, RefusesACutLine) {
  nwbench::DeviceFrames frames;
  EXPECT_FALSE(nwbench::ReadDeviceFrames("  nwtapa: 1 2 3 4 5 6 7 8 9 10 11\n", "nwtapa", &frames));
}

// A frame the client's tap dropped before the program behind it read it
// was lost by the wire as much as one that never reached the server's.
TEST(NetDev, CountsTheWiresLossBothWaysFromItsTwoEnds) {
  // The fields are rxPackets, rxDropped, txPackets, txDropped. Frames sent are transmitted plus
  // transmit-dropped: up is 2000 + 40 = 2040, down is 110 + 2 = 112. Frames arrived are the other
  // end's rxPackets alone, 1980 and 100, so the client's 5 receive drops change nothing.
  const nwbench::DeviceFrames clientBefore{100, 0, 1000, 0}, serverBefore{900, 0, 120, 0};
  const nwbench::DeviceFrames clientAfter{200, 5, 3000, 40}, serverAfter{2880, 0, 230, 2};
  const nwbench::WireFrames crossed = nwbench::FramesBetween(clientAfter, serverAfter)
                                          .Since(nwbench::FramesBetween(clientBefore, serverBefore));
  EXPECT_EQ(crossed.upSent, 2040u);
  EXPECT_EQ(crossed.upArrived, 1980u);
  EXPECT_EQ(crossed.UpLost(), 60u);
  EXPECT_EQ(crossed.downSent, 112u);
  EXPECT_EQ(crossed.downArrived, 100u);
  EXPECT_EQ(crossed.DownLost(), 12u);
}

// The errors column may be blank, so the call name is the second or the third word of a row. The
// total row is kept out of calls, which are sorted by count: recvmsg comes first although the text
// lists it second.
TEST(StraceSummary, CountsAndOrdersCalls) {
  const std::string text =
      "    calls    errors syscall\n"
      "--------- --------- ----------------\n"
      "       10           epoll_wait\n"
      "      300        50 recvmsg\n"
      "      150           sendto\n"
      "--------- --------- ----------------\n"
      "      460        50 total\n";
  nwbench::SyscallSummary summary;
  ASSERT_TRUE(nwbench::ParseStraceSummary(text, &summary));
  EXPECT_EQ(summary.total, 460u);
  ASSERT_EQ(summary.calls.size(), 3u);
  EXPECT_EQ(summary.calls[0].second, "recvmsg");
  // The second argument is a divisor: 300 / 100 gives 3.00 and 150 / 100 gives 1.50. The limit of
  // two leaves out epoll_wait.
  EXPECT_EQ(summary.Top(2, 100), "recvmsg 3.00, sendto 1.50");
  nwbench::SyscallSummary none;
  EXPECT_FALSE(nwbench::ParseStraceSummary("strace: attach: ptrace(PTRACE_SEIZE, 1): Operation not permitted\n", &none));
}

// Arrivals of a steady 1 Mbit/s (1250 B per 10 ms bucket) for three seconds.
nwbench::BulkResult SteadyMegabit() {
  nwbench::BulkResult bulk;
  // Times are in nanoseconds. The start is not 0 because a firstArrival of 0 stands for nothing
  // having arrived, as the last test here uses it.
  bulk.arrivals.start = 1'000'000'000;
  bulk.arrivals.firstArrival = bulk.arrivals.start + 2'000'000;
  bulk.arrivals.buckets.assign(300, 1250);
  bulk.sendStart = bulk.arrivals.start;
  bulk.sendEnd = bulk.arrivals.start + 3'000'000'000;
  return bulk;
}

// The 0.5 s skipped counts from the first arrival, 2 ms after the start. Bucket 50 is therefore
// only partly inside the measured span and is left out. Windows are ten buckets long, and the nine
// buckets left over form none.
TEST(SteadyRate, MeanAndWindowsOfASteadyStream) {
  const nwbench::RateFigures rate = nwbench::SteadyRate(SteadyMegabit(), 0.5);
  EXPECT_NEAR(rate.meanBitsPerSecond, 1e6, 1e-6);
  // From 0.502 s (bucket 51) to 3.0 s: 249 buckets, 24 whole windows.
  EXPECT_EQ(rate.windows, 24u);
  // The low window figure may be off by one part in 64, here 15,625 bit/s, while the mean must be
  // practically exact.
  EXPECT_NEAR(rate.p5WindowBitsPerSecond, 1e6, 1e6 / 64);
  EXPECT_EQ(rate.largest10ms, 1250u);
  EXPECT_EQ(rate.longestSilenceMs, 0);
}

TEST(SteadyRate, ASilenceShowsInTheLowWindowsNotTheMean) {
  nwbench::BulkResult bulk = SteadyMegabit();
  // 200 ms with nothing, then the same bytes in one burst.
  for (int i = 100; i < 120; ++i) bulk.arrivals.buckets[static_cast<std::size_t>(i)] = 0;
  // Bucket 120 keeps its own 1250 bytes and gains those of the 20 emptied buckets, 26,250 in all.
  // The total is unchanged, and so is the mean.
  bulk.arrivals.buckets[120] += 20 * 1250;
  const nwbench::RateFigures rate = nwbench::SteadyRate(bulk, 0.5);
  EXPECT_NEAR(rate.meanBitsPerSecond, 1e6, 1e-6);
  // Twenty empty buckets contain at least one whole ten-bucket window wherever the windows begin,
  // so the low figure drops to exactly 0.
  EXPECT_EQ(rate.p5WindowBitsPerSecond, 0);
  EXPECT_NEAR(rate.longestSilenceMs, 200, 1e-9);
  EXPECT_EQ(rate.largest10ms, 21u * 1250);
}

TEST(SteadyRate, NothingArrivedGivesNoWindows) {
  nwbench::BulkResult bulk = SteadyMegabit();
  // The buckets stay full, so it is the zero firstArrival that must lead to no windows.
  bulk.arrivals.firstArrival = 0;
  EXPECT_EQ(nwbench::SteadyRate(bulk, 0.5).windows, 0u);
  // Skipping past the end of sending leaves nothing to measure either.
  EXPECT_EQ(nwbench::SteadyRate(SteadyMegabit(), 3.5).windows, 0u);
}

}  // namespace
