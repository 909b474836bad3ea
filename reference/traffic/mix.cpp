/*
 * Turns the --mix text into checked shares, and shares into one profile name per load thread.
 * ParseMix stops at the first bad entry and fills the caller's vector only once the entries and
 * their total have passed. AssignMix rounds such shares to whole thread counts and shuffles the
 * resulting list with Next, whose only state starts from the seed, so equal arguments give an
 * equal list.
 */
#include "traffic/mix.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <sstream>

#include "wanscript/option_values.h"
#include "wanscript/parser.h"

namespace nwtraffic {
namespace {

// splitmix64: the same numbers on every platform and standard library, which
// std::shuffle and the distributions do not promise.
std::uint64_t Next(std::uint64_t* state) {
  std::uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

bool ParseMix(const std::string& text, const std::vector<wanscript::Profile>& profiles, std::vector<MixShare>* out,
              std::string* error) {
  std::vector<MixShare> shares;
  // std::getline yields no empty entry after a final comma, so 'cable:100%,' would get through the
  // loop below if it were not caught here.
  if (!text.empty() && text.back() == ',') {
    *error = "--mix: '' is not PROFILE:SHARE% (a comma too many)";
    return false;
  }
  std::stringstream in(text);
  double total = 0;
  for (std::string entry; std::getline(in, entry, ',');) {
    // Splitting at the last colon lets a profile name hold colons itself: 'a:b:50%' gives the name
    // 'a:b' and the share '50%'.
    const std::size_t colon = entry.rfind(':');
    const std::string name = colon == std::string::npos ? entry : entry.substr(0, colon);
    const std::string share = colon == std::string::npos ? "" : entry.substr(colon + 1);
    if (name.empty() || share.empty()) {
      *error = "--mix: '" + entry + "' is not PROFILE:SHARE% (e.g. cable:50%,dsl:30%,3g:20%)";
      return false;
    }
    // The share as the script reads a percentage.
    double percent = 0;
    std::string problem;
    if (!wanscript::ReadOptionPercent("the share of " + name, share, &percent, &problem)) {
      *error = "--mix: " + problem;
      return false;
    }
    if (!(percent > 0)) {
      *error = "--mix: the share of " + name + " must be above 0%, got '" + share + "'";
      return false;
    }
    if (wanscript::FindProfile(profiles, name) == nullptr) {
      std::string known;
      for (const wanscript::Profile& profile : profiles) known += (known.empty() ? "" : ", ") + profile.name;
      *error = "--mix: unknown profile '" + name + "' (the script has " + (known.empty() ? "none" : known) + ")";
      return false;
    }
    if (std::any_of(shares.begin(), shares.end(), [&](const MixShare& s) { return s.profile == name; })) {
      *error = "--mix: profile '" + name + "' is named twice";
      return false;
    }
    shares.push_back({name, percent});
    total += percent;
  }
  if (shares.empty()) {
    *error = "--mix: empty (give PROFILE:SHARE%,..., e.g. cable:50%,dsl:30%,3g:20%)";
    return false;
  }
  // The tolerance absorbs binary rounding in shares such as 33.3%, 33.3% and 33.4%, while a total
  // of 99.9 is still refused.
  if (std::fabs(total - 100) > 1e-6) {
    char sum[32];
    std::snprintf(sum, sizeof sum, "%g", total);
    *error = std::string("--mix: the shares add up to ") + sum + "%, not 100%";
    return false;
  }
  *out = std::move(shares);
  return true;
}

std::vector<std::string> AssignMix(const std::vector<MixShare>& shares, int threads, std::uint64_t seed) {
  std::vector<std::string> profiles;
  if (shares.empty() || threads <= 0) return profiles;
  std::vector<std::size_t> counts(shares.size());
  std::vector<std::pair<double, std::size_t>> remainders;
  std::size_t given = 0;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    // With 7 threads and shares of 50, 30 and 20 the exact counts are 3.5, 2.1 and 1.4. The floors
    // 3, 2 and 1 make 6, and the thread left over goes to the largest remainder, giving 4, 2 and
    // 1.
    const double exact = shares[i].percent / 100 * threads;
    counts[i] = static_cast<std::size_t>(std::floor(exact));
    given += counts[i];
    remainders.emplace_back(exact - std::floor(exact), i);
  }
  // Ties go to the share named first.
  std::stable_sort(remainders.begin(), remainders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t k = 0; given < static_cast<std::size_t>(threads); ++k, ++given) ++counts[remainders[k % remainders.size()].second];
  for (std::size_t i = 0; i < shares.size(); ++i) profiles.insert(profiles.end(), counts[i], shares[i].profile);
  std::uint64_t state = seed;
  // Fisher-Yates shuffle from the back: entry i swaps with one of the entries 0 to i. The list
  // holds at least one name here, because threads is above 0 and the counts add up to it, so
  // size() - 1 cannot wrap.
  for (std::size_t i = profiles.size() - 1; i > 0; --i) {
    std::swap(profiles[i], profiles[static_cast<std::size_t>(Next(&state) % (i + 1))]);
  }
  return profiles;
}

}  // namespace nwtraffic
