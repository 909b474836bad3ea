// The failure result of every entry the plug-in calls, host table and
// stand-in libraries alike, as its contract gives it (netwarp_abi.h,
// textdesk.h, strandkit.h): one table for the fault-injection harness, which
// answers each entry's usual failure, and the fuzzer, which answers any
// failure the contract allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

#include "fake_host.h"

namespace fakehost {

enum class FailureKind {
  Null,           // a null pointer or slot value: "none"
  NonZero,        // any value but 0 (a wait that timed out, a kill that failed)
  Negative,       // any negative value
  Informational,  // a result the caller only reports: any value
  CannotFail,     // the entry has no failure result
};

struct FailureResult {
  Entry entry;
  FailureKind kind;
  // The value the fault-injection harness answers.
  std::intptr_t usual;
  // An entry of the host's table, rather than of textdesk or strandkit.
  bool hostEntry;
};

// In the order of Entry.
inline constexpr FailureResult kFailureResults[] = {
    {Entry::LogMessage, FailureKind::Informational, -1, true},
    {Entry::GetAttribute, FailureKind::Null, 0, true},
    {Entry::P2PRegisterHandler, FailureKind::Null, 0, true},
    {Entry::P2PUnregisterHandler, FailureKind::Informational, -1, true},
    {Entry::P2POpenClient, FailureKind::Null, 0, true},
    {Entry::P2PCloseClient, FailureKind::Informational, -1, true},
    {Entry::P2PSend, FailureKind::Negative, -3, true},
    {Entry::EventCreate, FailureKind::Null, 0, true},
    {Entry::EventClose, FailureKind::Informational, -1, true},
    {Entry::EventWait, FailureKind::NonZero, 1, true},
    {Entry::ProcessLaunch, FailureKind::Negative, -5, true},
    {Entry::ProcessKill, FailureKind::NonZero, 258, true},
    {Entry::ProcessSetStatusCallback, FailureKind::Informational, -1, true},
    {Entry::EventSet, FailureKind::Informational, -1, true},
    {Entry::EventReset, FailureKind::Informational, -1, true},
    {Entry::AddResourceFile, FailureKind::Negative, -2, false},
    {Entry::RemoveResourceFile, FailureKind::Negative, -2, false},
    {Entry::MtlsAlloc, FailureKind::Negative, -1, false},
    {Entry::MtlsFree, FailureKind::CannotFail, 0, false},
    {Entry::MtlsGet, FailureKind::Null, 0, false},
    {Entry::MtlsSet, FailureKind::Negative, -1, false},
};

constexpr bool FailureResultsFollowEntries() {
  for (std::size_t i = 0; i < std::size(kFailureResults); ++i)
    if (static_cast<std::size_t>(kFailureResults[i].entry) != i) return false;
  return std::size(kFailureResults) == static_cast<std::size_t>(Entry::MtlsSet) + 1;
}
static_assert(FailureResultsFollowEntries(), "one row per Entry, in the order of Entry");

constexpr const FailureResult& FailureResultOf(Entry entry) {
  return kFailureResults[static_cast<std::size_t>(entry)];
}

// The entry's usual failure result; none for an entry that cannot fail.
inline std::optional<std::intptr_t> FailureOf(Entry entry) {
  const FailureResult& row = FailureResultOf(entry);
  if (row.kind == FailureKind::CannotFail) return std::nullopt;
  return row.usual;
}

// A failure result made from any code: the code itself where the entry's
// kind of failure allows it, the usual failure otherwise.
inline std::optional<std::intptr_t> FailureFrom(Entry entry, std::int32_t code) {
  const FailureResult& row = FailureResultOf(entry);
  switch (row.kind) {
    case FailureKind::Null: return 0;
    case FailureKind::NonZero: return code != 0 ? code : row.usual;
    case FailureKind::Negative: return code < 0 ? code : row.usual;
    case FailureKind::Informational: return code;
    case FailureKind::CannotFail: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace fakehost
