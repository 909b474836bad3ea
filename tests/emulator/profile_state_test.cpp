// The profile in force: switches, ramps and single values.
#include <gtest/gtest.h>

#include "emulator/profile_state.h"

namespace nwemu {
namespace {

using wanscript::Direction;

// Builds small profiles and feeds them to a ProfileState with explicit times, then checks what
// each direction reports at a given instant. Use takes the profile, the moment it comes into force
// and the length of its ramp, and Set lays single values over what is in force. Delays are in
// microseconds and times in nanoseconds, so a 50'000 delay each way is a round trip of 100 ms.
constexpr Nanos kMs = 1'000'000;

wanscript::Profile Make(const char* name, wanscript::Micros delay, std::uint64_t rate, double loss) {
  wanscript::Profile p;
  p.name = name;
  for (auto* side : {&p.up, &p.down}) {
    side->delay = delay;
    side->rate.bitsPerSecond = rate;
    side->loss.probability = loss;
  }
  return p;
}

TEST(ProfileStateTest, UseSwitchesAtOnceWithoutARamp) {
  ProfileState state;
  state.Use(Make("a", 10'000, 0, 0), 0, 0);
  state.Use(Make("b", 50'000, 0, 0.1), 5 * kMs, 0);
  EXPECT_EQ(state.Name(), "b");
  EXPECT_EQ(state.At(Direction::kUp, 5 * kMs).delay, 50'000);
  EXPECT_EQ(state.At(Direction::kDown, 5 * kMs).loss.probability, 0.1);
  EXPECT_EQ(state.RoundTrip(5 * kMs), 100 * kMs);
}

TEST(ProfileStateTest, RampMovesDelayAndRateLinearlyAndTheRestAtItsStart) {
  ProfileState state;
  state.Use(Make("a", 10'000, 1'000'000, 0), 0, 0);
  // A quarter of the way, at 350 ms, the delay is 10'000 + 100'000 / 4 = 35'000 and the rate
  // 1'000'000 + 2'000'000 / 4 = 1'500'000.
  state.Use(Make("b", 110'000, 3'000'000, 0.2), 100 * kMs, 1'000 * kMs);
  struct Point {
    Nanos at;
    wanscript::Micros delay;
    std::uint64_t rate;
  };
  for (const Point p : {Point{100 * kMs, 10'000, 1'000'000}, Point{350 * kMs, 35'000, 1'500'000},
                        Point{600 * kMs, 60'000, 2'000'000}, Point{1'100 * kMs, 110'000, 3'000'000},
                        Point{5'000 * kMs, 110'000, 3'000'000}}) {
    SCOPED_TRACE(p.at);
    const auto& up = state.At(Direction::kUp, p.at);
    EXPECT_EQ(up.delay, p.delay);
    EXPECT_EQ(up.rate.bitsPerSecond, p.rate);
    EXPECT_EQ(up.loss.probability, 0.2);
  }
  EXPECT_EQ(state.Name(), "b");
}

TEST(ProfileStateTest, RampFromNoCapSwitchesTheRateAtOnce) {
  ProfileState state;
  state.Use(Make("a", 0, 0, 0), 0, 0);
  // A rate of 0 means no cap, so it can't be a ramp's lower end: interpolating would give 200'000
  // at 10 ms, tighter than either profile.
  state.Use(Make("b", 0, 2'000'000, 0), 0, 100 * kMs);
  EXPECT_EQ(state.At(Direction::kDown, 10 * kMs).rate.bitsPerSecond, 2'000'000u);
}

TEST(ProfileStateTest, SetChangesOneValueAndHoldsThroughARamp) {
  ProfileState state;
  state.Use(Make("a", 10'000, 0, 0), 0, 0);
  state.Use(Make("b", 90'000, 0, 0), 0, 100 * kMs);
  wanscript::ProfilePatch patch;
  patch.down.delay = 40'000;
  state.Set(patch, 50 * kMs);
  EXPECT_EQ(state.At(Direction::kDown, 60 * kMs).delay, 40'000);
  EXPECT_EQ(state.At(Direction::kUp, 50 * kMs).delay, 50'000);  // up still ramps
  EXPECT_EQ(state.At(Direction::kDown, 200 * kMs).delay, 40'000);
  EXPECT_EQ(state.Name(), "b");
}

TEST(ProfileStateTest, ARampStartsFromWhereTheLastOneHadGot) {
  ProfileState state;
  state.Use(Make("a", 0, 0, 0), 0, 0);
  state.Use(Make("b", 100'000, 0, 0), 0, 100 * kMs);
  // Starting from b's target instead would give 50'000 at 100 ms, not 25'000.
  state.Use(Make("c", 0, 0, 0), 50 * kMs, 100 * kMs);  // from 50 ms of delay
  EXPECT_EQ(state.At(Direction::kUp, 100 * kMs).delay, 25'000);
}

}  // namespace
}  // namespace nwemu
