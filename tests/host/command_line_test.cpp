#include "command_line.h"

#include <gtest/gtest.h>

namespace {

struct SplitCase {
  const char* line;
  std::vector<std::string> args;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, SplitsLikeTheCRuntime) {
  EXPECT_EQ(nwhost::SplitWindowsCommandLine(GetParam().line), GetParam().args);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTest,
    ::testing::Values(
        SplitCase{"", {}},
        SplitCase{"   \t ", {}},
        SplitCase{"a b\tc", {"a", "b", "c"}},
        SplitCase{"  lead  and   trail  ", {"lead", "and", "trail"}},
        SplitCase{R"("a b" c)", {"a b", "c"}},
        SplitCase{R"(x"y z"w)", {"xy zw"}},
        SplitCase{R"("")", {""}},
        SplitCase{R"(a "" b)", {"a", "", "b"}},
        // Backslashes are literal unless a quote follows them.
        SplitCase{R"(..\dat\x.usr)", {R"(..\dat\x.usr)"}},
        SplitCase{R"("..\dat\x.usr")", {R"(..\dat\x.usr)"}},
        SplitCase{R"(a\\b)", {R"(a\\b)"}},
        // 2n backslashes before a quote: n backslashes, the quote toggles.
        SplitCase{R"("a\\" b)", {R"(a\)", "b"}},
        SplitCase{R"("a\\\\" b)", {R"(a\\)", "b"}},
        // 2n+1 backslashes before a quote: n backslashes and a literal quote.
        SplitCase{R"(a\"b)", {R"(a"b)"}},
        SplitCase{R"("a\\\"b c")", {R"(a\"b c)"}},
        // Two quotes inside quotes give one quote and quoting goes on.
        SplitCase{R"("a""b c")", {R"(a"b c)"}},
        SplitCase{R"("""")", {R"(")"}},
        // An unclosed quote runs to the end.
        SplitCase{R"("open ended)", {"open ended"}},
        SplitCase{R"(trailing\)", {R"(trailing\)"}},
        // The plug-in's own command line.
        SplitCase{R"(-usr "..\dat\gx_wan_emulation.usr" -controllerhost "localhost" -monitor_parent -no_drv_log -no_exception)",
                  {"-usr", R"(..\dat\gx_wan_emulation.usr)", "-controllerhost", "localhost",
                   "-monitor_parent", "-no_drv_log", "-no_exception"}}));

}  // namespace
