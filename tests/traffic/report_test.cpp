// The HTML page: what it holds, and what a real browser draws from it.
// The browser part needs Chromium (Debian's chromium, or $NETWARP_CHROMIUM);
// without one it is skipped with a message (unless NETWARP_REQUIRE_CHROMIUM
// is set, as CI's report step does after installing it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "traffic/report.h"
#include "results_fixture.h"

namespace nwtraffic {
namespace {

using ::testing::HasSubstr;

std::string FindChromium() {
  if (const char* given = std::getenv("NETWARP_CHROMIUM"); given != nullptr && *given != '\0') return given;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return {};
}

std::string RunCommand(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 65536> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

std::size_t Count(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

TEST(Report, IsOnePageWithItsDataInlineAndNothingFetched) {
  const std::string page = RenderReport(SampleResults(), "netwarp </script> run");
  EXPECT_THAT(page, HasSubstr("<!DOCTYPE html>"));
  EXPECT_THAT(page, HasSubstr("netwarp &lt;/script&gt; run"));
  // No address the browser would fetch: no src= or href= at all, and a policy that forbids it.
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("href="), std::string::npos);
  EXPECT_THAT(page, HasSubstr("default-src 'none'"));
  // The data survives being put inside a script element.
  const nlohmann::json data = ReportData(SampleResults(), "netwarp </script> run");
  EXPECT_EQ(data["phases"].size(), 3u);
  EXPECT_EQ(data["timeline"].size(), 17u);
  EXPECT_EQ(Count(page, "</script>"), 2u);
}

// The DOM headless Chromium made of the page of `results` (empty, with the
// test skipped, when there is no Chromium).
std::string DrawInChromium(const Results& results) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) return {};
  char folder[] = "/tmp/nwreport-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return {};
  const std::string page = std::string(folder) + "/report.html";
  std::string error;
  if (!WriteReport(results, "netwarp test run", page, &error)) return {};
  const std::string command = "timeout 90 " + chromium +
                              " --headless --disable-gpu --no-first-run --disable-background-networking"
                              " --disable-component-update --disable-sync --disable-quic" +
                              (::geteuid() == 0 ? " --no-sandbox" : "") + " --user-data-dir=" + folder +
                              "/profile --dump-dom file://" + page + " 2>/dev/null";
  const std::string dom = RunCommand(command);
  std::system(("rm -rf " + std::string(folder)).c_str());
  return dom;
}

#define NW_NEED_CHROMIUM()                                                                              \
  if (FindChromium().empty()) {                                                                         \
    if (std::getenv("NETWARP_REQUIRE_CHROMIUM") != nullptr) FAIL() << "no chromium on PATH";            \
    GTEST_SKIP() << "no chromium on PATH (apt-get install chromium, or set NETWARP_CHROMIUM)";          \
  }

TEST(Report, ChromiumDrawsEveryPicture) {
  NW_NEED_CHROMIUM();
  const std::string dom = DrawInChromium(SampleResults());
  ASSERT_THAT(dom, HasSubstr("data-drawn=\"yes\"")) << "the page's script did not finish:\n" << dom.substr(0, 2000);
  EXPECT_EQ(Count(dom, "<path class=\"rtt-line\" d=\"M[0-9.]+,[0-9.]+L"), 1u);
  EXPECT_EQ(Count(dom, "<path class=\"rtt-range\""), 1u);
  EXPECT_EQ(Count(dom, "<path class=\"goodput-line\""), 1u);
  // Two switches (at 3 s and 7 s), marked on the round trip and the goodput.
  EXPECT_EQ(Count(dom, "<line class=\"switch\""), 4u);
  // One band per phase, the failed one told apart.
  EXPECT_EQ(Count(dom, "<rect class=\"band( failed)?\""), 3u);
  EXPECT_EQ(Count(dom, "<rect class=\"band failed\""), 1u);
  // Four threads' launch, traffic and stop spans, their ready instants, one fault.
  EXPECT_EQ(Count(dom, "<rect class=\"span\""), 16u);
  EXPECT_EQ(Count(dom, "<rect class=\"fault\""), 1u);
  EXPECT_EQ(Count(dom, "<tr class=\"failed\""), 1u);
  // The errors, all in one time bin, under the round trip.
  EXPECT_EQ(Count(dom, "<rect class=\"error-mark\""), 1u);
  // The dsl phase's cap, 16 Mbit/s for each of the 4 threads.
  EXPECT_EQ(Count(dom, "<line class=\"cap\""), 1u);
  EXPECT_THAT(dom, HasSubstr("<title>cap 64.0 Mbit/s</title>"));
  // Configured loss beside the measured one (tcp cannot tell: "-").
  EXPECT_THAT(dom, HasSubstr("<td>5</td><td>-</td>"));
  EXPECT_THAT(dom, HasSubstr("data-overlaps=\"0\"")) << dom.substr(dom.find("<body"), 200);
}

double BitsOf(const std::string& label) {
  std::istringstream in(label);
  double value = 0;
  std::string unit;
  in >> value >> unit;
  const char* units[] = {"bit/s", "kbit/s", "Mbit/s", "Gbit/s", "Tbit/s"};
  for (int i = 0; i < 5; ++i) {
    if (unit == units[i]) return value * std::pow(1000.0, i);
  }
  return -1;
}

TEST(Report, ChromiumDrawsWhatEachRunHas) {
  NW_NEED_CHROMIUM();
  // A download: no round trips at all, capped phases far below the uncapped one.
  Results bulk = SampleResults();
  bulk.kindName = "tcp-bulk";
  bulk.series = TimeSeries();
  for (PhaseResult& phase : bulk.phases) {
    phase.stats.rttUs = {};
    phase.stats.requests = 0;
    const double bits = phase.configured.rateDownKbit != 0 ? 16e6 : 2e9;
    for (std::int64_t t = phase.plan.startUs; t < phase.plan.endUs; t += 50'000) {
      bulk.series.Bytes(t, static_cast<std::uint64_t>(bits * 4 / 8 / 20));
    }
  }
  std::string dom = DrawInChromium(bulk);
  ASSERT_THAT(dom, HasSubstr("data-drawn=\"yes\"")) << dom.substr(0, 2000);
  EXPECT_EQ(dom.find("id=\"rtt\""), std::string::npos);
  EXPECT_EQ(dom.find("id=\"bands\""), std::string::npos);
  EXPECT_EQ(Count(dom, "<path class=\"goodput-line\""), 1u);
  // Every goodput tick says the rate it stands at, from 10 Mbit/s to 10 Gbit/s.
  const std::regex tick("<text[^>]*class=\"rate-tick\" data-value=\"([0-9.e+]+)\">([^<]+)</text>");
  std::vector<double> values;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), tick); it != std::sregex_iterator(); ++it) {
    const double value = std::stod((*it)[1]);
    EXPECT_NEAR(BitsOf((*it)[2]), value, value * 1e-9) << (*it)[2];
    values.push_back(value);
  }
  ASSERT_GE(values.size(), 3u);
  EXPECT_LE(values.front(), 16e6 * 4);
  EXPECT_GE(values.back(), 2e9 * 4);

  // A crash on thread 1000 of 1001, beyond the rows a page has room for.
  Results many = SampleResults();
  many.timeline.clear();
  for (int t = 0; t < 1001; ++t) many.timeline.push_back({t, "traffic", 20'000, 10'020'000, false});
  many.timeline.push_back({1000, "fault: crashed", 5'000'000, 5'000'000, true});
  dom = DrawInChromium(many);
  ASSERT_THAT(dom, HasSubstr("data-drawn=\"yes\""));
  EXPECT_EQ(Count(dom, "<rect class=\"fault\"[^>]*><title>thread 1000: fault: crashed</title>"), 1u);
  EXPECT_EQ(Count(dom, "<rect class=\"span\""), 64u);  // 63 threads and the faulted one's traffic
  EXPECT_THAT(dom, HasSubstr("64 of 1001 threads"));

  // Switches close together with long names: their labels must not overlap.
  Results crowded = SampleResults();
  crowded.phases.clear();
  for (int i = 0; i < 20; ++i) {
    PhaseResult phase = SampleResults().phases[0];
    phase.plan = {"a-long-profile-" + std::to_string(i), i * 500'000, (i + 1) * 500'000, true};
    crowded.phases.push_back(phase);
  }
  dom = DrawInChromium(crowded);
  ASSERT_THAT(dom, HasSubstr("data-drawn=\"yes\""));
  EXPECT_THAT(dom, HasSubstr("data-overlaps=\"0\"")) << dom.substr(dom.find("<body"), 200);
}

}  // namespace
}  // namespace nwtraffic
