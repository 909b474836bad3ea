// What really runs below the host, from the system's own tables, not from the
// host's bookkeeping.
#pragma once

#include <vector>

namespace nwhost {

// Makes this process the subreaper of its descendants, so that a grandchild
// whose parent ended becomes its child (and can be counted and reaped). True
// when the system agreed.
bool BecomeSubreaper();

// The live children of this process that are not in `known` (ended children
// not in `known` are reaped on the way).
std::vector<int> OtherChildren(const std::vector<int>& known);

// Kills and reaps the given children.
void KillChildren(const std::vector<int>& pids);

}  // namespace nwhost
