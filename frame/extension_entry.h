// The plug-in's process-wide state, its entry point and descriptor callbacks,
// and the logging function that every part of the plug-in reports through.
#pragma once

#include <cstdint>

#include "frame/host_services.h"
#include "frame/netwarp_abi.h"

inline constexpr const char kExtensionName[] = "ZV Wan Emulation Ver0.0";
inline constexpr const char kDataDirAttribute[] = "gx_dat_dir";
inline constexpr const char kCatalogName[] = "wan_emulation_res";
// Size of the text areas in which the catalog path and its failure lines are
// composed.
inline constexpr std::size_t kCatalogTextArea = 2048;
// What wan_emulation_log answers when there is no host to log to (configure
// never bound one, or term released it).
inline constexpr std::int32_t kLogNoHost = -1;

// Written only by configure, init and term, which the host calls while no
// other callback of the plug-in runs; read by everything else.
extern const HostServiceTable* g_hostServices;
extern CHostContext* g_hostContext;
extern ExtensionDescriptor g_descriptor;
extern std::int32_t g_processSlot;
extern std::int32_t g_handlerSlot;
extern std::int32_t g_clientSlot;

// The descriptor's four callbacks. The frame defines the process-wide pair;
// the per-thread pair is the relay's work, which implements it
// (relay/thread_lifecycle.cpp), so the frame names no relay header.
extern "C" {
// [configure] Descriptor entry 1.
std::int32_t NW_CALL wan_emulation_init(void);
// [configure] Descriptor entry 2.
std::int32_t NW_CALL wan_emulation_term(void);
// [load-thread] Descriptor entry 3.
std::int32_t NW_CALL wan_emulation_thread_init(void);
// [load-thread] Descriptor entry 4.
std::int32_t NW_CALL wan_emulation_thread_term(void);
}

// Sends one log line through the host: a class word, a message id of the
// plug-in's catalog and the id's argument list, which always ends with
// NW_LOG_END. Values formatted with %ld must be passed as long. Returns what
// the host's log_message returned, or kLogNoHost when there is no host.
// [any-thread] between configure and term.
std::int32_t wan_emulation_log(std::uint32_t classWord, std::int32_t messageId, ...);
