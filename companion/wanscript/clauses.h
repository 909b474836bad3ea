// The clauses of a profile body, also the argument of a `set` message:
//   [up|down] delay D | rate R [queue S] [shared] | rate off
//           | jitter D [uniform|normal|pareto] [correlation P] [reorder]
//           | loss P [burst N] | duplicate P | reorder P [gap D]
//           | reset [after SIZE|after D] [P] | timeout [P] | close after SIZE [P]
//           | stall D [every D]
#pragma once

#include <utility>

#include "wanscript/cursor.h"
#include "wanscript/model.h"
#include "wanscript/units.h"

namespace wanscript::detail {

// Stores what a value reader read, or fails the parse at `at` with its
// problem: as an invalid value (status 2) or as one that does not parse.
template <typename T>
bool Take(Cursor& cursor, const Token& at, Read<T> read, T* out) {
  if (!read.value)
    return read.invalid ? cursor.Invalid(at, std::move(read.problem)) : cursor.Fail(at, std::move(read.problem));
  *out = *read.value;
  return true;
}

// The clause keywords, for "unknown keyword" hints.
const std::vector<std::string_view>& ClauseKeywords();
bool IsClauseKeyword(std::string_view word);

// Reads one whole clause line. `patch` gets the one impairment the clause
// sets, `up` and `down` which directions it applies to (both when no
// direction is written).
bool ParseClause(Cursor& cursor, bool* up, bool* down, ImpairmentPatch* patch);

// The TCP connection faults' clauses (fault_clauses.cpp), past their keyword.
bool ParseReset(Cursor& cursor, ImpairmentPatch* patch);
bool ParseTimeout(Cursor& cursor, ImpairmentPatch* patch);
bool ParseClose(Cursor& cursor, ImpairmentPatch* patch);
bool ParseStall(Cursor& cursor, ImpairmentPatch* patch);

}  // namespace wanscript::detail
