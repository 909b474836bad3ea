// netwarp-host's version (the project's), shown by --version and in the
// --json summary.
#pragma once

#ifndef NETWARP_VERSION
#define NETWARP_VERSION "0.0.0"
#endif

namespace nwhost {
inline constexpr char kNetwarpHostVersion[] = NETWARP_VERSION;
}  // namespace nwhost
