// The terminal summary and the JSON of a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "traffic/json.h"
#include "traffic/trace_events.h"
#include "results_fixture.h"
#include "traffic/summary.h"

namespace nwtraffic {
namespace {

using ::testing::HasSubstr;

// A final newline adds no empty last line, but blank lines in between keep their place, so a
// caller can index the result: the table's header is lines[2].
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Column 0 holds the failure mark, so the name is compared from column 1. The space after it keeps
// "lan" from matching a longer name that starts the same way, and a note such as "! lossy-wifi:
// ..." is passed over because its column 1 is a space. The pointer goes into lines and is good
// only while that vector lives unchanged; null means no such row.
const std::string* RowOf(const std::vector<std::string>& lines, const std::string& profile) {
  for (const std::string& line : lines) {
    // The size is tested first because substr(1, ...) throws on an empty line.
    if (line.size() > 11 && line.substr(1, profile.size() + 1) == profile + " ") return &line;
  }
  return nullptr;
}

TEST(Summary, OneRowPerPhaseWithinOneHundredColumns) {
  const std::string text = FormatSummary(SampleResults());
  const auto lines = Lines(text);
  for (const std::string& line : lines) EXPECT_LE(line.size(), kSummaryColumns) << line;
  const std::string* dsl = RowOf(lines, "dsl");
  ASSERT_NE(dsl, nullptr) << text;
  EXPECT_THAT(*dsl, HasSubstr("3-7"));
  EXPECT_THAT(*dsl, HasSubstr("15ms"));
  EXPECT_THAT(*dsl, HasSubstr("16M/1M"));
  EXPECT_THAT(*dsl, HasSubstr("30.5ms"));  // p50 of 30,500..30,549 us
  EXPECT_THAT(*dsl, HasSubstr("250"));     // requests per second: 1000 in 4 s
  EXPECT_EQ((*dsl)[0], ' ');
}

TEST(Summary, MarksFailedPhasesAndSaysWhy) {
  const auto lines = Lines(FormatSummary(SampleResults()));
  const std::string* wifi = RowOf(lines, "lossy-wifi");
  ASSERT_NE(wifi, nullptr);
  EXPECT_EQ((*wifi)[0], '!');
  EXPECT_EQ((*RowOf(lines, "lan"))[0], ' ');
  std::string notes;
  for (const std::string& line : lines) {
    // The space tells a note from a failed phase's row, where the name follows the '!' at once.
    // The notes are joined and compared whole, so an extra note, a missing one or another order
    // fails too.
    if (line.rfind("! ", 0) == 0) notes += line + "\n";
  }
  EXPECT_EQ(notes,
            "! lossy-wifi: 17 traffic errors (connect: Connection refused)\n"
            "! lossy-wifi: 1 of 4 controller messages refused: line 3, column 5: unknown profile 'lossy-wifi'\n");
}

// Stretches the first phase's figures far past ordinary widths and holds each line to the same
// limit. The kind is udp, yet ttfbUs gets a sample as well, so the one-way line and the first-byte
// line both have to appear for one phase and fit.
TEST(Summary, ExtremeFiguresStayInTheirColumns) {
  Results results = SampleResults();
  PhaseResult& phase = results.phases[0];
  phase.plan.profile = "a-very-long-profile-name";
  phase.plan.startUs = 0;
  phase.plan.endUs = 123'456'000'000;
  phase.configured.delayUpMs = phase.configured.delayDownMs = 123456;
  phase.configured.jitterUpMs = 99999;
  phase.configured.lossUpPct = 33.333;
  phase.configured.rateDownKbit = 123'456'789;
  phase.configured.rateUpKbit = 1500;
  phase.stats.rttUs.Record(nwmetrics::Histogram::kMaxValue);
  phase.stats.requests = 1'000'000'000;
  phase.stats.bytes = 1ULL << 50;
  phase.stats.emulator.lateP99 = 987'654'321;
  results.kindName = "udp";
  phase.stats.datagramsSent = 1000;
  phase.stats.datagramsReceived = 1;
  phase.stats.upUs.Record(nwmetrics::Histogram::kMaxValue);
  phase.stats.downUs.Record(12);
  phase.stats.ttfbUs.Record(nwmetrics::Histogram::kMaxValue);
  // All ones is 18446744073709551615, the 20 digits that are the widest a 64-bit counter prints.
  phase.stats.duplicates = ~0ULL;
  phase.stats.reordered = ~0ULL;
  // 300 characters exceed the limit by themselves, so the note fits only if the reason is cut or
  // broken over lines.
  phase.stats.errorReason = std::string(300, 'x');
  phase.stats.errors = 1;
  const std::string summary = FormatSummary(results);
  EXPECT_THAT(summary, HasSubstr("udp a-very-long-profile-name: one way p50 up "));
  EXPECT_THAT(summary, HasSubstr("http a-very-long-profile-name: time to first byte p50 "));
  for (const std::string& line : Lines(summary)) EXPECT_LE(line.size(), kSummaryColumns) << line;
  // Three significant digits, with the unit stepping up at 1000: 1250 us is 1.25ms and 1,250,000
  // us is 1.25s. Only the first element names std::pair; it fixes the element type for the bare
  // braces after it.
  for (auto [us, text] : {std::pair{850.0, "850us"}, {1250.0, "1.25ms"}, {12'500.0, "12.5ms"},
                          {125'000.0, "125ms"}, {1'250'000.0, "1.25s"}}) {
    EXPECT_EQ(FormatMicros(us, 6), text);
  }
  // Steps are decimal and a zero fraction is dropped: 16000 gives 16M, where FormatRate writes
  // 16.0 Mbit/s.
  EXPECT_EQ(FormatKbit(512), "512k");
  EXPECT_EQ(FormatKbit(16000), "16M");
  EXPECT_EQ(FormatKbit(1500), "1.5M");
  EXPECT_EQ(FormatKbit(100000), "100M");
}

// A rate label read back as bit/s: "16.0 Mbit/s" -> 16e6.
double RateOf(const std::string& label) {
  std::istringstream in(label);
  double value = 0;
  std::string unit;
  in >> value >> unit;
  for (auto [name, scale] : {std::pair{"bit/s", 1.0}, {"kbit/s", 1e3}, {"Mbit/s", 1e6}, {"Gbit/s", 1e9}, {"Tbit/s", 1e12}}) {
    if (unit == name) return value * scale;
  }
  // ADD_FAILURE does not end the test, so something must be returned; -1 lies outside every
  // tolerance used here, so the caller's comparison fails as well.
  ADD_FAILURE() << "'" << label << "' has no bit/s unit";
  return -1;
}

TEST(Summary, EveryRateLabelSaysTheValueItStandsFor) {
  for (auto [bits, text] : {std::pair{0.0, "0 bit/s"}, {950.0, "950 bit/s"}, {999.6, "1.00 kbit/s"},
                            {16e6, "16.0 Mbit/s"}, {1.5e6, "1.50 Mbit/s"}, {512e3, "512 kbit/s"},
                            {999'960.0, "1.00 Mbit/s"}, {4.7e9, "4.70 Gbit/s"}, {2.5e13, "25.0 Tbit/s"}}) {
    EXPECT_EQ(FormatRate(bits), text);
    if (bits > 0) {
      // Rounding to three digits is off by at most half a step of the last digit. That weighs most
      // at 1.00, where 0.005 is 0.5%.
      EXPECT_NEAR(RateOf(FormatRate(bits)), bits, bits * 0.005) << text;
    }
  }
  // In the table: each phase's goodput cell is its steady goodput per thread.
  Results results = SampleResults();
  results.phases[1].stats.bytes = 8'000'000;
  // 80,000 B every 10 ms is 64 Mbit/s for all threads together; shared by four threads, the dsl
  // row has to read 16.0 Mbit/s.
  for (std::int64_t t = 3'000'000; t < 7'000'000; t += 10'000) results.series.Bytes(t, 4 * 16'000'000 / 8 / 100);
  const auto lines = Lines(FormatSummary(results));
  for (const PhaseResult& phase : results.phases) {
    const std::string* row = RowOf(lines, phase.plan.profile);
    ASSERT_NE(row, nullptr);
    // The configured rate prints as 16M/1M, without "bit/s", so the first match is the goodput
    // cell.
    const std::size_t unit = row->find("bit/s");
    ASSERT_NE(unit, std::string::npos) << *row;
    // Steps back over two spaces, the one before the unit and the one before the number. In "
    // 16.0 Mbit/s" unit is 8, the spaces found are at 6 and 1, begin is 2, and 8 + 5 - 2 = 11
    // characters are the whole label.
    const std::size_t begin = row->rfind(' ', row->rfind(' ', unit - 1) - 1) + 1;
    const double perThread = results.SteadyGoodputKbit(phase) * 1000 / results.threads;
    EXPECT_NEAR(RateOf(row->substr(begin, unit + 5 - begin)), perThread, perThread * 0.005) << *row;
  }
  EXPECT_THAT(*RowOf(lines, "dsl"), HasSubstr(" 16.0 Mbit/s "));
  EXPECT_THAT(lines[2], HasSubstr(" goodput "));
}

TEST(Json, PhasesCarryTheDocumentedKeys) {
  nlohmann::json object = {{"version", "x"}};
  AppendJson(SampleResults(), &object);
  EXPECT_EQ(object["version"], "x");  // the host's own keys are kept
  ASSERT_TRUE(object["phases"].is_array());
  ASSERT_EQ(object["phases"].size(), 3u);
  const nlohmann::json& dsl = object["phases"][1];
  EXPECT_EQ(dsl["profile"], "dsl");
  EXPECT_EQ(dsl["start_s"], 3.0);
  EXPECT_EQ(dsl["end_s"], 7.0);
  for (const char* key : {"delay_ms", "jitter_ms", "loss_pct", "rate_kbit"}) {
    EXPECT_TRUE(dsl["configured"].contains(key)) << key;
  }
  EXPECT_EQ(dsl["configured"]["delay_ms"], 15.0);
  EXPECT_EQ(dsl["configured"]["rate_kbit"], 16000);
  for (const char* key : {"p50", "p90", "p99", "max"}) EXPECT_TRUE(dsl["measured"]["rtt_us"].contains(key)) << key;
  // A percentile may be 2% off, but the maximum has to be exact.
  EXPECT_NEAR(dsl["measured"]["rtt_us"]["p50"].get<double>(), 30'525, 30'525 * 0.02);
  EXPECT_EQ(dsl["measured"]["rtt_us"]["max"], 30'549);
  EXPECT_EQ(dsl["measured"]["requests"], 1000);
  // 64,000 B over the phase's 4 s is 128 kbit/s, the plain mean with nothing left out.
  EXPECT_NEAR(dsl["measured"]["goodput_kbit"].get<double>(), 64'000 * 8 / 1000.0 / 4, 1e-9);
  EXPECT_TRUE(dsl["measured"]["loss_pct"].is_null());  // tcp cannot tell
  for (const char* key : {"p50", "p99", "max"}) EXPECT_TRUE(dsl["emulator"]["sched_late_us"].contains(key)) << key;
  EXPECT_EQ(dsl["emulator"]["sched_late_us"]["p50"], 12);
  EXPECT_EQ(dsl["failed"], false);
  EXPECT_EQ(object["phases"][2]["failed"], true);
  EXPECT_EQ(object["phases"][2]["controller"]["rejected"], 1);
  EXPECT_EQ(object["traffic"]["errors"], 17);
  EXPECT_EQ(object["traffic"]["kind"], "tcp-rr");
}

TEST(Trace, OneSeriesPerCounterAndEachThreadsSwitchOnItsTrack) {
  Results results = SampleResults();
  // Both threads go to phase 1, due at 3 s. The first is 4 ms behind and the second 250 ms, and
  // only the second may be marked late.
  results.switches = {{0, 1, 3'000'000, 3'004'000, true}, {1, 1, 3'000'000, 3'250'000, true}};
  const nlohmann::json events = TraceEvents(results);
  int counters = 0;
  std::vector<nlohmann::json> switches;
  for (const nlohmann::json& event : events) {
    if (event["ph"] == "C") {
      ++counters;
      // A viewer stacks the series of one counter: min, mean and max must not share one.
      EXPECT_EQ(event["args"].size(), 1u) << event.dump();
    }
    // "ph" is tested first because operator[] on a const object needs the key to exist, and "s" is
    // read for instant events alone.
    if (event["ph"] == "i" && event["s"] == "t") switches.push_back(event);
  }
  // Keeps the check inside the loop from passing on a trace without counters.
  EXPECT_GT(counters, 10);
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[1]["name"], "switch to dsl");
  // Tracks count from 1, so thread 1 is on tid 2.
  EXPECT_EQ(switches[1]["tid"], 2);
  EXPECT_EQ(switches[1]["ts"], results.trafficStartUs + 3'250'000);
  EXPECT_EQ(switches[1]["args"]["late_us"], 250'000);
  EXPECT_EQ(switches[1]["args"]["late"], true);
  EXPECT_EQ(switches[0]["args"]["late"], false);
}

TEST(Json, UnwritablePathIsAnError) {
  std::string error;
  // A missing directory makes the open fail even for root, which a read-only file would not.
  EXPECT_FALSE(WriteJson(nlohmann::json::object(), "/nonexistent-dir/x.json", &error));
  EXPECT_THAT(error, HasSubstr("cannot write /nonexistent-dir/x.json"));
}

}  // namespace
}  // namespace nwtraffic

namespace nwtraffic {
namespace {

TEST(SteadyGoodput, LeavesOutWhatThePreviousProfileHadInFlight) {
  Results results;
  results.threads = 1;
  results.durationUs = 4'000'000;
  PhaseResult phase;
  phase.plan = {"dsl", 0, 4'000'000, true};
  // A burst of 4 MB in the first half second (drained from the previous
  // profile), then 2000 B every 10 ms: 1.6 Mbit/s.
  for (std::int64_t t = 0; t < 500'000; t += 10'000) results.series.Bytes(t, 80'000);
  for (std::int64_t t = 500'000; t < 4'000'000; t += 10'000) results.series.Bytes(t, 2000);
  // The same total as the series: 4.7 MB, which over 4 s is a mean of 9400 kbit/s.
  phase.stats.bytes = 50 * 80'000 + 350 * 2000;
  results.phases.push_back(phase);
  // The 2% leaves no room for the burst: a single 80,000 B step spread over the other 3.5 s would
  // add about 183 kbit/s.
  EXPECT_NEAR(results.SteadyGoodputKbit(results.phases[0]), 1600, 1600 * 0.02);
  EXPECT_GT(results.phases[0].GoodputKbit(), 8000);  // the mean counts the burst
  const nlohmann::json phases = PhasesJson(results);
  EXPECT_NEAR(phases[0]["measured"]["goodput_kbit_steady"].get<double>(), 1600, 1600 * 0.02);
}

}  // namespace
}  // namespace nwtraffic
