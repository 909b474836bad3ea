#include "host/log_render.h"

#include <gtest/gtest.h>

#include "frame/netwarp_abi.h"

namespace {

// Renders `templ` with the argument list of message `id`, as the host does.
std::string Render(std::int32_t id, const char* templ, ...) {
  va_list args;
  va_start(args, templ);
  std::string text = nwhost::RenderLogMessage(id, templ, &args);
  va_end(args);
  return text;
}

constexpr std::int32_t kText = WAN_MSG_TEXT;
constexpr std::int32_t kOperation = WAN_MSG_OPERATION_FAILED;

TEST(LogRender, TextsLongsAndPercents) {
  EXPECT_EQ(Render(WAN_MSG_LAUNCH_STATUS, "plain", NW_LOG_END), "plain");
  EXPECT_EQ(Render(kOperation, "op %s failed with %ld (100%%)", "process_kill", 258L, NW_LOG_END),
            "op process_kill failed with 258 (100%)");
  EXPECT_EQ(Render(kText, "%F", "%ld/%ld", -1L, 2147483648L, NW_LOG_END), "-1/2147483648");
}

TEST(LogRender, FormatArgumentTakesTheFollowingArguments) {
  EXPECT_EQ(Render(kText, "WAN: %F", "launch took %ld ms, 5%%", 12L, NW_LOG_END), "WAN: launch took 12 ms, 5%");
  // A %F inside a %F is shown as it stands and takes nothing.
  EXPECT_EQ(Render(kText, "%F", "x%Fy %ld", 3L, NW_LOG_END), "x%Fy 3");
  // "%%ld" is a percent sign and "ld": no long is read for it.
  EXPECT_EQ(Render(kText, "%F", "100%%ld", NW_LOG_END, "after the end"), "100%ld");
}

// Each list is followed by a text that the list does not hold: a renderer
// that read past the end would show it (or crash on a word that is no text).
struct PastTheEndCase {
  std::int32_t id;
  const char* templ;
  const char* expected;
};

TEST(LogRender, NeverReadsPastTheArgumentsOfTheMessage) {
  const char* secret = "SECRET";
  for (const PastTheEndCase& c : {
           // A catalog asking for more than the list of its id holds.
           PastTheEndCase{kOperation, "%s (code %ld) %ld %s", "op (code 5) <missing> <missing>"},
           PastTheEndCase{kOperation, "%F", "op"},
           PastTheEndCase{WAN_MSG_THREAD_INIT_FAILED, "init failed %s %ld %F", "init failed <missing> <missing> <missing>"},
           PastTheEndCase{WAN_MSG_LAUNCH_STATUS, "%s", "<missing>"},
           // An id the plug-in does not have: no arguments at all.
           PastTheEndCase{12345, "%s %ld", "<missing> <missing>"},
       }) {
    EXPECT_EQ(Render(c.id, c.templ, "op", 5L, NW_LOG_END, secret, secret), c.expected) << c.templ;
  }
  // The text of WAN_MSG_TEXT says how many longs follow it, not the catalog.
  EXPECT_EQ(Render(kText, "%F %ld %s", "took %ld ms", 7L, NW_LOG_END, secret), "took 7 ms <missing> <missing>");
  // A text whose own format asks for a text gets none: a long is never taken
  // for a pointer (and the directive used it up).
  EXPECT_EQ(Render(kText, "%F", "%s and %ld", 9L, NW_LOG_END, secret), "<missing> and <missing>");
  EXPECT_EQ(Render(kText, "%F and %s", NW_LOG_END, secret), "<missing> and <missing>");
}

TEST(LogRender, ArgumentOfTheOtherKindIsMissing) {
  EXPECT_EQ(Render(kOperation, "%ld %s", "op", 5L, NW_LOG_END), "<missing> <missing>");
}

TEST(LogRender, UnknownDirectivesStayAsTheyAre) {
  EXPECT_EQ(Render(WAN_MSG_LAUNCH_STATUS, "%d %x %l %", NW_LOG_END), "%d %x %l %");
}

TEST(LogRender, ReadsThroughACopy) {
  auto twice = [](const char* templ, ...) {
    va_list args;
    va_start(args, templ);
    std::string first = nwhost::RenderLogMessage(kOperation, templ, &args);
    std::string second = nwhost::RenderLogMessage(kOperation, templ, &args);
    va_end(args);
    return first + "|" + second;
  };
  EXPECT_EQ(twice("%s=%ld", "n", 7L, NW_LOG_END), "n=7|n=7");
  EXPECT_EQ(nwhost::RenderLogMessage(kOperation, "%s", nullptr), "<missing>");
}

TEST(LogRender, ClassWords) {
  EXPECT_EQ(nwhost::ClassWordName(WAN_LOG_NOTE), "note");
  EXPECT_EQ(nwhost::ClassWordName(WAN_LOG_FAILURE), "failure");
  EXPECT_EQ(nwhost::ClassWordName(0x12345678u), "0x12345678");
}

}  // namespace
