// The ranges the parser accepts, in one place so that the reference page, the
// emulator and the tests agree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wanscript/model.h"

namespace wanscript::limits {

inline constexpr Micros kSecond = 1'000'000;
inline constexpr Micros kMaxDelay = 60 * kSecond;  // delay, jitter, reorder gap
inline constexpr Micros kMaxRamp = 3600 * kSecond;
inline constexpr Micros kMaxScheduleAt = 30LL * 24 * 3600 * kSecond;
inline constexpr Micros kMinStatsInterval = 1000;
inline constexpr Micros kMaxStatsInterval = 3600 * kSecond;
inline constexpr Micros kMinIdle = 1000;
inline constexpr Micros kMaxIdle = 24 * 3600 * kSecond;
inline constexpr std::uint64_t kMinRate = 1;                       // bit/s
inline constexpr std::uint64_t kMaxRate = 100'000'000'000ULL;      // 100 gbit
inline constexpr std::uint64_t kMinQueue = 1;                      // bytes
inline constexpr std::uint64_t kMaxQueue = 1024ULL * 1024 * 1024;  // 1 GiB
inline constexpr std::uint64_t kMinMemory = 1024ULL * 1024;             // 1 MiB
inline constexpr std::uint64_t kMaxMemory = 64ULL * 1024 * 1024 * 1024;  // 64 GiB
inline constexpr std::uint64_t kMaxFaultBytes = 1024ULL * 1024 * 1024 * 1024;  // 1 TiB
inline constexpr Micros kMaxFaultTime = 30LL * 24 * 3600 * kSecond;
inline constexpr Micros kMaxStall = 3600 * kSecond;
inline constexpr std::uint64_t kMaxOverhead = 4096;                // bytes per packet
inline constexpr std::uint64_t kMinCell = 1;
inline constexpr std::uint64_t kMaxCell = 65536;
inline constexpr double kMaxGapPackets = 1'000'000;
inline constexpr double kMaxQueuePackets = 1'000'000;
inline constexpr double kMinBurst = 1;
inline constexpr double kMaxBurst = 10000;
inline constexpr std::size_t kMaxNameLength = 64;
inline constexpr std::size_t kMaxFileNameLength = 4096;
// What an emulator holds at most, counting the script's and those that
// messages add: a message past either limit is refused whole.
inline constexpr std::size_t kMaxProfiles = 10'000;
inline constexpr std::size_t kMaxScheduleEntries = 10'000;

}  // namespace wanscript::limits
