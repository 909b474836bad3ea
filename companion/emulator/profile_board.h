// Where the profile in force is posted for every event loop of the program.
// The controller's loop publishes an immutable copy after each change; each
// loop's engine, when it next looks, takes the new copy as its own, together
// with the one before and the instant between them. A piece that arrived
// before that instant gets the old profile, one that arrived at or after it
// the new one, on whichever loop it is read and however late: a switch takes
// effect for every flow at one instant. The first posting (the profile the
// program starts with) holds from the start.
//
// The instant is stamped only once the copy is posted, and a loop that finds
// the copy posted but not yet stamped waits for the stamp (the publisher is
// between two instructions), so no loop can read a piece stamped after the
// instant with the old copy: it arrived after the copy was posted, and the
// loop looked after that.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "emulator/clock.h"
#include "emulator/profile_state.h"

namespace nwemu {

class ProfileBoard {
 public:
  // Posts `state` (without any state of its own before it), in force from
  // now; returns the instant it takes effect.
  Nanos Publish(const ProfileState& state);

  // Replaces `*copy` by the latest posting when it is newer than `*seen`.
  void Refresh(ProfileState* copy, std::uint64_t* seen);

 private:
  static constexpr Nanos kUnstamped = -1;

  std::mutex m_mutex;
  std::shared_ptr<const ProfileState> m_current;
  std::shared_ptr<const ProfileState> m_previous;
  std::atomic<std::uint64_t> m_version{0};
  std::atomic<Nanos> m_since{kUnstamped};
};

}  // namespace nwemu
