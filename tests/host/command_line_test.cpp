#include "host/command_line.h"

#include <gtest/gtest.h>

namespace {

struct SplitCase {
  const char* name;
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
        SplitCase{"Empty", "", {}},
        SplitCase{"OnlyBlanks", "   \t ", {}},
        SplitCase{"BlanksSeparate", "a b\tc", {"a", "b", "c"}},
        SplitCase{"LeadingAndTrailingBlanks", "  lead  and   trail  ", {"lead", "and", "trail"}},
        SplitCase{"QuotesGroup", R"("a b" c)", {"a b", "c"}},
        SplitCase{"QuotesInsideAWord", R"(x"y z"w)", {"xy zw"}},
        SplitCase{"EmptyQuotes", R"("")", {""}},
        SplitCase{"EmptyQuotesBetweenWords", R"(a "" b)", {"a", "", "b"}},
        // Backslashes are literal unless a quote follows them.
        SplitCase{"BackslashesLiteral", R"(..\dat\x.usr)", {R"(..\dat\x.usr)"}},
        SplitCase{"QuotedBackslashes", R"("..\dat\x.usr")", {R"(..\dat\x.usr)"}},
        SplitCase{"DoubleBackslashWithoutQuote", R"(a\\b)", {R"(a\\b)"}},
        // 2n backslashes before a quote: n backslashes, the quote toggles.
        SplitCase{"TwoBackslashesBeforeAQuote", R"("a\\" b)", {R"(a\)", "b"}},
        SplitCase{"FourBackslashesBeforeAQuote", R"("a\\\\" b)", {R"(a\\)", "b"}},
        // 2n+1 backslashes before a quote: n backslashes and a literal quote.
        SplitCase{"OneBackslashBeforeAQuote", R"(a\"b)", {R"(a"b)"}},
        SplitCase{"ThreeBackslashesBeforeAQuote", R"("a\\\"b c")", {R"(a\"b c)"}},
        // Two quotes inside quotes give one quote and quoting goes on.
        SplitCase{"DoubledQuoteInsideQuotes", R"("a""b c")", {R"(a"b c)"}},
        SplitCase{"FourQuotes", R"("""")", {R"(")"}},
        // An unclosed quote runs to the end.
        SplitCase{"UnclosedQuote", R"("open ended)", {"open ended"}},
        SplitCase{"TrailingBackslash", R"(trailing\)", {R"(trailing\)"}},
        // The plug-in's own command line.
        SplitCase{"PluginCommandLine", R"(-usr "..\dat\gx_wan_emulation.usr" -controllerhost "localhost" -monitor_parent -no_drv_log -no_exception)",
                  {"-usr", R"(..\dat\gx_wan_emulation.usr)", "-controllerhost", "localhost",
                   "-monitor_parent", "-no_drv_log", "-no_exception"}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
