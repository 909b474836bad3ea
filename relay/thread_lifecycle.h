// The per-thread share of the relay: each load thread's emulation process,
// P2P client and handler registration, kept in the thread's strandkit slots.
#pragma once

#include <cstdint>

#include "frame/netwarp_abi.h"

inline constexpr const char kEmulationService[] = "MWanEmulationService";
// What cbP2PMessage answers when the thread has no client to send through.
inline constexpr std::int32_t kP2PNoClient = -2;

extern "C" {
// [load-thread] Descriptor entry 3.
std::int32_t NW_CALL wan_emulation_thread_init(void);
// [load-thread] Descriptor entry 4.
std::int32_t NW_CALL wan_emulation_thread_term(void);
// [load-thread] The P2P handler, registered under kEmulationService.
std::int32_t NW_CALL cbP2PMessage(void* hostValue, const void* message,
                                  std::uintptr_t length);
}
