// The per-thread share of the relay: each load thread's emulation process,
// P2P client and handler registration, kept in the thread's strandkit slots.
#pragma once

#include <cstdint>

#include "frame/extension_entry.h"
#include "frame/netwarp_abi.h"

inline constexpr const char kEmulationService[] = "MWanEmulationService";
// What cbP2PMessage answers when the thread has no client to send through.
inline constexpr std::int32_t kP2PNoClient = -2;

// The per-thread start and end that the descriptor names are declared with the
// descriptor, in frame/extension_entry.h, and defined in thread_lifecycle.cpp.
extern "C" {
// [load-thread] The P2P handler, registered under kEmulationService.
std::int32_t NW_CALL cbP2PMessage(void* hostValue, const void* message,
                                  std::uintptr_t length);
}
