// A population of networks: --mix cable:50%,dsl:30%,3g:20% gives each load
// thread one of the script's profiles for the start of the run, in those
// shares, the same threads the same profiles for the same --seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wanscript/model.h"

namespace nwtraffic {

struct MixShare {
  std::string profile;
  double percent = 0;
};

// "PROFILE:P%,..." into shares: each profile in `profiles` and named once,
// each share above 0, together 100 %. False with a one-line `error`.
bool ParseMix(const std::string& text, const std::vector<wanscript::Profile>& profiles, std::vector<MixShare>* shares,
              std::string* error);

// The profile of each of `threads` load threads: each share's count rounded
// so that the counts add up to `threads` (the largest remainders win), then
// dealt to the threads in an order drawn from `seed`.
std::vector<std::string> AssignMix(const std::vector<MixShare>& shares, int threads, std::uint64_t seed);

}  // namespace nwtraffic
