#include "log_render.h"

#include <gtest/gtest.h>

#include "frame/netwarp_abi.h"

namespace {

std::string Render(const char* templ, ...) {
  va_list args;
  va_start(args, templ);
  std::string text = nwhost::RenderLogTemplate(templ, &args);
  va_end(args);
  return text;
}

TEST(LogRender, TextsLongsAndPercents) {
  EXPECT_EQ(Render("plain", NW_LOG_END), "plain");
  EXPECT_EQ(Render("op %s failed with %ld (100%%)", "process_kill", 258L, NW_LOG_END),
            "op process_kill failed with 258 (100%)");
  EXPECT_EQ(Render("%ld/%ld", -1L, 2147483648L, NW_LOG_END), "-1/2147483648");
}

TEST(LogRender, FormatArgumentTakesTheFollowingArguments) {
  EXPECT_EQ(Render("WAN: %F", "launch of %s took %ld ms, 5%%", "gx", 12L, NW_LOG_END),
            "WAN: launch of gx took 12 ms, 5%");
  EXPECT_EQ(Render("[%F] after %s", "in %s", "a", "b", NW_LOG_END), "[in a] after b");
  // A %F inside a %F is shown as it stands and takes nothing.
  EXPECT_EQ(Render("%F", "x%Fy %s", "z", NW_LOG_END), "x%Fy z");
}

TEST(LogRender, NeverReadsPastTheEndOfTheList) {
  // The end word is taken for the first missing text; nothing after it is read.
  EXPECT_EQ(Render("%s %s %ld %s", "one", NW_LOG_END), "one (null) ? (null)");
  EXPECT_EQ(Render("%F and %s", NW_LOG_END), "(null) and (null)");
  EXPECT_EQ(Render("%F", "%s then %ld", NW_LOG_END), "(null) then ?");
}

TEST(LogRender, UnknownDirectivesStayAsTheyAre) {
  EXPECT_EQ(Render("%d %x %l %", NW_LOG_END), "%d %x %l %");
}

TEST(LogRender, ReadsThroughACopy) {
  auto twice = [](const char* templ, ...) {
    va_list args;
    va_start(args, templ);
    std::string first = nwhost::RenderLogTemplate(templ, &args);
    std::string second = nwhost::RenderLogTemplate(templ, &args);
    va_end(args);
    return first + "|" + second;
  };
  EXPECT_EQ(twice("%s=%ld", "n", 7L, NW_LOG_END), "n=7|n=7");
}

TEST(LogRender, ClassWords) {
  EXPECT_EQ(nwhost::ClassWordName(WAN_LOG_NOTE), "note");
  EXPECT_EQ(nwhost::ClassWordName(WAN_LOG_FAILURE), "failure");
  EXPECT_EQ(nwhost::ClassWordName(0x12345678u), "0x12345678");
}

}  // namespace
