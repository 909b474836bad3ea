// One half of the Asio configuration check: Asio included after a standard
// header (which defines the C library's feature macros first).
#include <cstdlib>

#include <asio/io_context.hpp>

namespace nwemu::testing {

bool AlignedAllocAfterStandardHeaders() {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
  return true;
#else
  return false;
#endif
}

}  // namespace nwemu::testing
