// The CSV rows, the per-phase time series and the spread across load threads.
#include "traffic/exports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "traffic/json.h"
#include "results_fixture.h"

namespace nwtraffic {
namespace {

using Row = std::vector<std::string>;

// A reader of what FormatCsv writes: quoted cells, doubled quotes, line ends
// inside quotes.
std::vector<Row> ParseCsv(const std::string& text) {
  // Starts with one open row, so rows.back() is valid from the first character on.
  std::vector<Row> rows(1);
  std::string cell;
  bool quoted = false, wasQuoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Two quotes in a row inside quotes stand for one, so both are consumed here. In "wifi,
      // ""lossy""" the pair before the end gives the last quote of the value and the third one
      // closes the cell.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c == '"' && cell.empty() && !wasQuoted) {
      // A quote opens a quoted cell only as its first character; further on in an unquoted cell it
      // is kept as text.
      quoted = wasQuoted = true;
    } else if (c == ',' || c == '\n') {
      // A cell is stored only when a comma or a line end follows it, so the text has to end in a
      // newline for its last cell to count.
      rows.back().push_back(cell);
      cell.clear();
      wasQuoted = false;
      if (c == '\n') rows.emplace_back();
    } else {
      cell += c;
    }
  }
  // The final newline has opened a row that got no cells. Without this removal the row counts in
  // the tests would be one too high.
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

// Finds a cell by its column's name. Row 0 is the header, so phase n of the results is row n + 1.
// An unknown column fails the test here, so the "" it returns cannot pass for an empty cell; a row
// that is too short throws from at().
std::string CellOf(const std::vector<Row>& rows, std::size_t row, const std::string& column) {
  const Row& header = rows.at(0);
  const auto at = std::find(header.begin(), header.end(), column);
  EXPECT_NE(at, header.end()) << column;
  return at == header.end() ? "" : rows.at(row).at(static_cast<std::size_t>(at - header.begin()));
}

void GiveThreads(PhaseResult* phase, std::vector<ThreadPhase> threads) { phase->threads = std::move(threads); }

TEST(Csv, OneRowPerPhaseWithTheirFiguresAndAwkwardTextQuoted) {
  Results results = SampleResults();
  // The comma and the quotes here, and the line end below, would each break the row apart if the
  // writer did not quote them.
  results.phases[2].plan.profile = "wifi, \"lossy\"";
  results.phases[2].stats.errorReason = "read: Connection reset\nby peer";
  const std::vector<Row> rows = ParseCsv(FormatCsv(results));
  // The header and three phases. A line end that escaped its quotes would add a row, a bare comma
  // would make one row longer than the header.
  ASSERT_EQ(rows.size(), 4u);
  for (const Row& row : rows) EXPECT_EQ(row.size(), rows[0].size());
  EXPECT_EQ(CellOf(rows, 1, "profile"), "lan");
  EXPECT_EQ(CellOf(rows, 3, "profile"), "wifi, \"lossy\"");
  EXPECT_EQ(CellOf(rows, 3, "first_error"), "read: Connection reset\nby peer");
  EXPECT_EQ(CellOf(rows, 2, "start_s"), "3");
  EXPECT_EQ(CellOf(rows, 2, "end_s"), "7");
  EXPECT_EQ(CellOf(rows, 2, "requests"), "1000");
  // 1000 requests in the 4 s from 3 to 7.
  EXPECT_EQ(CellOf(rows, 2, "requests_per_s"), "250");
  EXPECT_EQ(CellOf(rows, 2, "goodput_bit_s"), "128000");  // 64 kB in 4 s
  EXPECT_EQ(CellOf(rows, 2, "configured_delay_ms"), "15");
  EXPECT_EQ(CellOf(rows, 2, "configured_rate_kbit"), "16000");
  // The percentile may be off by 300 us, about 1 % of its value, so it is compared as a number and
  // not as text.
  EXPECT_NEAR(std::stod(CellOf(rows, 2, "rtt_p50_us")), 30'525, 300);
  EXPECT_EQ(CellOf(rows, 3, "errors"), "17");
  EXPECT_EQ(CellOf(rows, 3, "failed"), "true");
  EXPECT_EQ(CellOf(rows, 1, "failed"), "false");
  // What tcp-rr cannot tell stays empty rather than a made-up zero.
  EXPECT_EQ(CellOf(rows, 1, "loss_pct"), "");
  EXPECT_EQ(CellOf(rows, 1, "ttfb_p50_us"), "");
}

TEST(Csv, NoPhasesIsTheHeaderAlone) {
  const Results none;
  const std::string text = FormatCsv(none);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // test of the prefix.
  EXPECT_EQ(text.rfind("profile,start_s,", 0), 0u);
}

TEST(ThreadSpread, MiddleOfTheThreadsP50sAndTheWorstThread) {
  struct Case {
    const char* what;
    std::vector<ThreadPhase> threads;
    // How many of the threads have a round-trip count above zero.
    int withRtt;
    // Taken from the p50s of the threads with round trips only. For 400, 100, 300 and 200 the
    // sorted middle pair is 200 and 300, and the lower one, 200, is expected. It is 0 when no
    // thread has any.
    std::uint64_t middle;
    // The thread with the highest p50, or with the fewest bytes when none has round trips; -1
    // without threads. In these cases a thread's number is also its place in the list.
    int worst;
  } cases[] = {
      // thread, rtt count, p50, p99, requests, errors, bytes
      {"odd count", {{0, 10, 1000, 1500, 10, 0, 640}, {1, 10, 3000, 9000, 10, 0, 640}, {2, 10, 2000, 2100, 10, 0, 640}},
       3, 2000, 1},
      {"even count: the lower middle",
       {{0, 5, 400, 500, 5, 0, 1}, {1, 5, 100, 100, 5, 0, 1}, {2, 5, 300, 300, 5, 0, 1}, {3, 5, 200, 200, 5, 0, 1}},
       4, 200, 0},
      {"a thread without round trips is not in the middle",
       {{0, 0, 0, 0, 0, 3, 0}, {1, 4, 700, 700, 4, 0, 256}, {2, 4, 500, 500, 4, 0, 256}}, 2, 500, 1},
      {"no round trips: the fewest bytes", {{0, 0, 0, 0, 0, 0, 9000}, {1, 0, 0, 0, 0, 0, 4000}, {2, 0, 0, 0, 0, 0, 8000}},
       0, 0, 1},
      {"no threads", {}, 0, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so no threads carry over from the one before.
    PhaseResult phase = SampleResults().phases[1];  // 3-7 s
    GiveThreads(&phase, c.threads);
    const ThreadSpread spread = SpreadOf(phase);
    // Counts every thread given, also those without round trips that the middle leaves out.
    EXPECT_EQ(spread.threads, static_cast<int>(c.threads.size()));
    EXPECT_EQ(spread.withRtt, c.withRtt);
    EXPECT_EQ(spread.p50OfP50sUs, c.middle);
    EXPECT_EQ(spread.worst, c.worst);
    const nlohmann::json json = SpreadJson(spread);
    // The -1 and the 0 that mean "none" in the struct must become null in the JSON, where a reader
    // could take them for a thread or a measured time.
    EXPECT_EQ(json["worst_thread"].is_null(), c.worst < 0);
    EXPECT_EQ(json["rtt_p50_of_thread_p50s_us"].is_null(), c.withRtt == 0);
  }
  PhaseResult phase = SampleResults().phases[1];
  GiveThreads(&phase, {{0, 0, 0, 0, 0, 0, 9000}, {1, 0, 0, 0, 0, 0, 4000}});
  // Thread 1 moved the fewest bytes: 4000 B are 32,000 bits, over 4 s 8000 bit/s.
  EXPECT_DOUBLE_EQ(SpreadOf(phase).worstGoodputBit, 4000.0 * 8 / 4);
}

TEST(PhaseSeries, EachPhaseHoldsTheBinsOfItsOwnTime) {
  Results results = SampleResults();
  // The last phase was cut short at 8.5 s: no bins after that.
  results.phases[2].ranUs = 1'500'000;
  nlohmann::json object;
  AppendJson(results, &object);
  ASSERT_EQ(object["phases"].size(), 3u);
  // The bin width is in seconds in the JSON and in microseconds in the series.
  const double width = object["phases"][0]["series"]["bin_s"].get<double>();
  EXPECT_DOUBLE_EQ(width, static_cast<double>(results.series.BinUs()) / 1e6);
  for (std::size_t p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    const nlohmann::json& phase = object["phases"][p];
    const nlohmann::json& bins = phase["series"]["bins"];
    ASSERT_FALSE(bins.empty());
    EXPECT_DOUBLE_EQ(bins.front()["t_s"].get<double>(), phase["start_s"].get<double>());
    // Uses the time the phase really ran: the last one starts at 7 s and ends at 8.5 s, whatever
    // its plan says.
    const double end = phase["start_s"].get<double>() + phase["ran_s"].get<double>();
    EXPECT_LT(bins.back()["t_s"].get<double>(), end);
    // The last bin starts before the end and reaches it, so the bins neither overshoot the phase
    // by a whole bin nor leave a gap. The 1e-9 absorbs rounding in the sums.
    EXPECT_GE(bins.back()["t_s"].get<double>() + width, end - 1e-9);
    std::uint64_t samples = 0, errors = 0;
    double bits = 0;
    for (const nlohmann::json& bin : bins) {
      samples += bin["samples"].get<std::uint64_t>();
      errors += bin["errors"].get<std::uint64_t>();
      // A rate times the bin's width gives back its bits, so the sum can be checked against the
      // bytes of the samples.
      bits += bin["goodput_bit_s"].get<double>() * width;
      if (bin["samples"] != 0) {
        EXPECT_LE(bin["rtt_min_us"].get<double>(), bin["rtt_mean_us"].get<double>());
        EXPECT_LE(bin["rtt_mean_us"].get<double>(), bin["rtt_max_us"].get<double>());
      } else {
        EXPECT_TRUE(bin["rtt_mean_us"].is_null());
      }
    }
    // The fixture's samples of a phase lie in its first three seconds, one
    // every 3 ms: the last phase's first 1.5 s hold 500 of them.
    const std::uint64_t expected = p == 2 ? 500 : 1000;
    EXPECT_EQ(samples, expected);
    // At 64 bytes a sample, 500 samples are 256,000 bits and 1000 are 512,000. The tolerance of
    // one bit is for floating-point rounding.
    EXPECT_NEAR(bits, static_cast<double>(expected) * 64 * 8, 1);
    EXPECT_EQ(errors, p == 2 ? 17u : 0u);
    EXPECT_TRUE(phase.contains("thread_spread"));
  }
}

TEST(MixGroup, FiguresComeFromTheGroupsOwnThreadsAndSeries) {
  Results results = SampleResults();  // 4 threads
  PhaseResult& group = results.phases[1];  // dsl, 3-7 s
  // A series of the group's own, separate from the one of the whole run. If a figure were still
  // taken from the run's series, the 160 kbit/s below would not come out.
  auto series = std::make_shared<TimeSeries>();
  // The group's one thread moved 1000 B every 50 ms through the phase: 160 kbit/s.
  for (std::int64_t at = 3'000'000; at < 7'000'000; at += 50'000) series->Bytes(at, 1000);
  group.groupThreads = 1;
  group.groupSeries = series;
  // The one thread is number 2, and its 80,000 bytes are the 80 steps of 1000 B booked above.
  group.threads = {{2, 10, 30'000, 31'000, 10, 0, 80'000}};
  EXPECT_NEAR(results.SteadyGoodputKbit(group), 160, 0.01);
  EXPECT_EQ(results.ThreadsOf(group), 1);
  // A phase that is not a group falls back to the thread count of the run.
  EXPECT_EQ(results.ThreadsOf(results.phases[0]), 4);
  const std::vector<Row> rows = ParseCsv(FormatCsv(results));
  // Divided by the group's one thread; dividing by the run's four would give 40000.
  EXPECT_EQ(CellOf(rows, 2, "goodput_steady_per_thread_bit_s"), "160000");
  EXPECT_EQ(CellOf(rows, 2, "threads"), "1");
  nlohmann::json object;
  AppendJson(results, &object);
  EXPECT_EQ(object["phases"][1]["load_threads"], nlohmann::json::array({2}));
  // The list of threads appears only for a group, since other phases run on all of them.
  EXPECT_FALSE(object["phases"][0].contains("load_threads"));
  EXPECT_EQ(object["phases"][1]["series"]["bins"][0]["goodput_bit_s"], 160'000.0);
}

}  // namespace
}  // namespace nwtraffic
