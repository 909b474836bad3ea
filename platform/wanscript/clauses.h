// The clauses of a profile body, also the argument of a `set` message:
//   [up|down] delay D | rate R [queue S] [shared] | rate off
//           | jitter D [uniform|normal|pareto] [correlation P] [reorder]
//           | loss P [burst N] | duplicate P | reorder P [gap D]
#pragma once

#include "cursor.h"
#include "model.h"

namespace wanscript::detail {

// The clause keywords, for "unknown keyword" hints.
const std::vector<std::string_view>& ClauseKeywords();
bool IsClauseKeyword(std::string_view word);

// Reads one whole clause line. `patch` gets the one impairment the clause
// sets, `up` and `down` which directions it applies to (both when no
// direction is written).
bool ParseClause(Cursor& cursor, bool* up, bool* down, ImpairmentPatch* patch);

}  // namespace wanscript::detail
