// The HTML page: what it holds, and what a real browser draws from it.
// The browser part needs Chromium (Debian's chromium, or $NETWARP_CHROMIUM);
// without one it is skipped with a message (unless NETWARP_REQUIRE_CHROMIUM
// is set, as CI's report step does after installing it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "report.h"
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

TEST(Report, ChromiumDrawsEveryPicture) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) {
    // CI's report step installs it and insists.
    if (std::getenv("NETWARP_REQUIRE_CHROMIUM") != nullptr) FAIL() << "no chromium on PATH";
    GTEST_SKIP() << "no chromium on PATH (apt-get install chromium, or set NETWARP_CHROMIUM)";
  }
  char folder[] = "/tmp/nwreport-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string page = std::string(folder) + "/report.html";
  std::string error;
  ASSERT_TRUE(WriteReport(SampleResults(), "netwarp test run", page, &error)) << error;
  const std::string command = "timeout 90 " + chromium +
                              " --headless --disable-gpu --no-first-run --disable-background-networking"
                              " --disable-component-update --disable-sync --disable-quic" +
                              (::geteuid() == 0 ? " --no-sandbox" : "") + " --user-data-dir=" + folder +
                              "/profile --dump-dom file://" + page + " 2>/dev/null";
  const std::string dom = RunCommand(command);
  std::system(("rm -rf " + std::string(folder)).c_str());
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
}

}  // namespace
}  // namespace nwtraffic
