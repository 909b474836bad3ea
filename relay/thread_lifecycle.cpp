#include "relay/thread_lifecycle.h"
extern "C" std::int32_t NW_CALL wan_emulation_thread_init(void) { return 0; }
extern "C" std::int32_t NW_CALL wan_emulation_thread_term(void) { return 0; }
extern "C" std::int32_t NW_CALL cbP2PMessage(void*, const void*, std::uintptr_t) { return 0; }
