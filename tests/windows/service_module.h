// A module of the tests' own that holds a host service entry, as a host may
// keep its services in a DLL apart from its program. The entry throws into
// the plug-in that calls it.
#pragma once

#include <stdint.h>

#include "frame/netwarp_abi.h"

#if defined(NWTEST_SERVICE_BUILDING)
#define NWTEST_SERVICE_API __declspec(dllexport)
#else
#define NWTEST_SERVICE_API __declspec(dllimport)
#endif

#define NWTEST_SERVICE_LAUNCH_SYMBOL "nwtest_service_launch"
#define NWTEST_SERVICE_RESULT_CODE 7

// A process_launch entry (nw_process_launch_fn) that throws
// `new CWanEmulationException(NWTEST_SERVICE_RESULT_CODE)`. The module keeps
// the object, as the thrower owns it, until its next throw or its unloading.
extern "C" NWTEST_SERVICE_API int32_t NW_CALL nwtest_service_launch(
    NwHostInstance instance, int32_t flags, NwLaunchStatusCallback status_callback,
    void* context, const char* executable, const char* command_line, int32_t mode,
    void* launch_handle, uint32_t handle_size);
