// --mix: its parsing and how the load threads are dealt their profiles.
#include "traffic/mix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace nwtraffic {
namespace {

using ::testing::HasSubstr;

// Checks ParseMix, which turns PROFILE:SHARE% text into shares or an error, and AssignMix, which
// turns shares, a thread count and a seed into one profile name per thread. The parse test uses
// the names from Profiles(), whose order shows up again in the expected unknown-profile message.
// The dealing test builds its shares by hand, so it does not depend on the parser.
std::vector<wanscript::Profile> Profiles() {
  std::vector<wanscript::Profile> profiles(4);
  profiles[0].name = "cable";
  profiles[1].name = "dsl";
  profiles[2].name = "3g";
  profiles[3].name = "lan";
  return profiles;
}

TEST(Mix, SharesOfKnownProfilesAddingUpToAHundred) {
  std::vector<MixShare> shares;
  std::string error;
  ASSERT_TRUE(ParseMix("cable:50%,dsl:30%,3g:20%", Profiles(), &shares, &error)) << error;
  ASSERT_EQ(shares.size(), 3u);
  EXPECT_EQ(shares[2].profile, "3g");
  EXPECT_DOUBLE_EQ(shares[0].percent, 50);
  // The vector still holds cable, dsl and 3g here. The share expected at index 0 is lan's 33.5, so
  // ParseMix has to replace old entries, not append to them.
  ASSERT_TRUE(ParseMix("lan:33.5%,dsl:66.5%", Profiles(), &shares, &error)) << error;
  EXPECT_DOUBLE_EQ(shares[0].percent, 33.5);
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"cable:50%,dsl:30%", "add up to 80%, not 100%"},
      {"cable:50%,dsl:60%", "add up to 110%"},
      {"cable:50%,moon:50%", "unknown profile 'moon' (the script has cable, dsl, 3g, lan)"},
      {"cable:50%,cable:50%", "named twice"},
      {"cable", "'cable' is not PROFILE:SHARE%"},
      // Shares as the script reads percentages: the % is needed.
      {"cable:0%,dsl:100%", "the share of cable must be above 0%, got '0%'"},
      {"cable:half,dsl:50%", "the share of cable: expected a percentage such as 1%, got 'half'"},
      {"lan:33.5,dsl:66.5%", "the share of lan: expected a percentage such as 1%, got '33.5'"},
      {"lan:101%", "the share of lan must be 0% to 100%, got '101%'"},
      {"lan:1e2%", "expected a percentage such as 1%, got '1e2%'"},
      {"", "--mix: empty"},
      {"cable:100%,", "'' is not"},
  };
  for (const Case& c : cases) {
    // The successful parses above left entries behind; without this the emptiness check below
    // would fail on them.
    shares.clear();
    EXPECT_FALSE(ParseMix(c.text, Profiles(), &shares, &error)) << c.text;
    EXPECT_THAT(error, HasSubstr(c.error)) << c.text;
    EXPECT_TRUE(shares.empty()) << c.text;
  }
}

TEST(Mix, ThreadsAreDealtTheSharesTheSameWayForTheSameSeed) {
  const std::vector<MixShare> shares = {{"cable", 50}, {"dsl", 30}, {"3g", 20}};
  // With 3 threads the exact shares are 1.5, 0.9 and 0.6: the whole parts give 1, 0, 0, and the
  // two threads left go to the largest fractions, so 1, 1, 1. With 7 they are 3.5, 2.1 and 1.4,
  // and the one left over goes to cable.
  struct Case {
    int threads;
    int cable, dsl, g3;
  } cases[] = {{10, 5, 3, 2}, {3, 1, 1, 1}, {1, 1, 0, 0}, {7, 4, 2, 1}, {1000, 500, 300, 200}};
  for (const Case& c : cases) {
    const std::vector<std::string> dealt = AssignMix(shares, c.threads, 42);
    ASSERT_EQ(dealt.size(), static_cast<std::size_t>(c.threads));
    std::map<std::string, int> counts;
    for (const std::string& profile : dealt) ++counts[profile];
    // Looking up a profile nobody was dealt inserts a 0, which is what the one-thread case
    // expects.
    EXPECT_EQ(counts["cable"], c.cable) << c.threads;
    EXPECT_EQ(counts["dsl"], c.dsl) << c.threads;
    EXPECT_EQ(counts["3g"], c.g3) << c.threads;
    EXPECT_EQ(AssignMix(shares, c.threads, 42), dealt) << "the same seed, the same threads";
  }
  // Another seed deals them otherwise (the counts stay).
  EXPECT_NE(AssignMix(shares, 100, 1), AssignMix(shares, 100, 2));
  // Not simply in the order named.
  const std::vector<std::string> dealt = AssignMix(shares, 100, 7);
  EXPECT_FALSE(std::is_sorted(dealt.begin(), dealt.end(), [&](const std::string& a, const std::string& b) {
    auto rank = [](const std::string& p) { return p == "cable" ? 0 : (p == "dsl" ? 1 : 2); };
    return rank(a) < rank(b);
  }));
}

}  // namespace
}  // namespace nwtraffic
