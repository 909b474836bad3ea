/*
 * Throws a heap-allocated exception by pointer out of an exported entry, while a module-wide
 * unique_ptr keeps ownership, so catchers must not delete it.
 */
#include "service_module.h"

#include <memory>

#include "frame/exceptions.h"

namespace {

std::unique_ptr<CWanEmulationException> g_thrown;

}  // namespace

extern "C" NWTEST_SERVICE_API int32_t NW_CALL nwtest_service_launch(
    NwHostInstance, int32_t, NwLaunchStatusCallback, void*, const char*, const char*, int32_t,
    void*, uint32_t) {
  auto* thrown = new CWanEmulationException(NWTEST_SERVICE_RESULT_CODE);
  g_thrown.reset(thrown);
  throw thrown;
}
