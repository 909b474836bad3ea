// Every file that includes Asio must see one configuration, whatever it
// includes first: Asio decides some features (aligned allocation) from
// macros that only standard headers define, and two files that disagree
// allocate and free the same handler memory two different ways.
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

namespace nwemu::testing {

bool AlignedAllocAfterStandardHeaders();

namespace {

constexpr bool kAlignedAllocAsioFirst =
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
    true;
#else
    false;
#endif

TEST(AsioConfigTest, AlignedAllocationDoesNotDependOnIncludeOrder) {
  EXPECT_EQ(kAlignedAllocAsioFirst, AlignedAllocAfterStandardHeaders());
}

}  // namespace
}  // namespace nwemu::testing
