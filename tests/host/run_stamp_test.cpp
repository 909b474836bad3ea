// The run's start as RFC 3339 and the host name.
#include "host/run_stamp.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace nwhost {
namespace {

TEST(RunStamp, StartIsRfc3339InUtcWithMilliseconds) {
  using namespace std::chrono;
  // The case of -1 ms needs rounding down, not towards zero: it is second -1 plus 999 ms, hence
  // 23:59:59.999 of the day before.
  struct Case {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1'798'034'450'123, "2026-12-23T14:00:50.123Z"},
      {951'782'400'007, "2000-02-29T00:00:00.007Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rfc3339Utc(system_clock::time_point(milliseconds(c.ms))), c.text) << c.ms;
  }
}

TEST(RunStamp, HostNameIsTheSystemsOwn) {
  // The last byte stays zero, so the name is terminated even if gethostname cuts it.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(HostName(), name);
  EXPECT_FALSE(HostName().empty());
}

}  // namespace
}  // namespace nwhost
