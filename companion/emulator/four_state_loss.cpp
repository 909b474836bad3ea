#include "emulator/four_state_loss.h"

#include <array>
#include <cmath>
#include <cstddef>

namespace nwemu {

bool FourStateLoss::Lost(const wanscript::Loss& l, Rng& rng) {
  const double u = rng.Uniform();
  switch (m_state) {
    case 1:  // a gap: an isolated loss, the start of a burst, or another reception
      if (u < l.p14) {
        m_state = 4;
      } else if (u < l.p14 + l.p13) {
        m_state = 3;
      }
      break;
    case 2:  // received within a burst: the burst loses again, or not yet
      if (u < l.p23) m_state = 3;
      break;
    case 3:  // lost within a burst: back to a gap, a reception inside the burst, or lost again
      if (u < l.p31) {
        m_state = 1;
      } else if (u < l.p31 + l.p32) {
        m_state = 2;
      }
      break;
    default:  // an isolated loss is one packet long
      m_state = 1;
      break;
  }
  return m_state == 3 || m_state == 4;
}

double StationaryLoss(const wanscript::Loss& l) {
  // The transition matrix, rows from, columns to (states 1 to 4 at 0 to 3).
  const double m[4][4] = {
      {1 - l.p13 - l.p14, 0, l.p13, l.p14},
      {0, 1 - l.p23, l.p23, 0},
      {l.p31, l.p32, 1 - l.p31 - l.p32, 0},
      {1, 0, 0, 0},
  };
  // Power iteration of a lazy chain (half a step of staying put), which has
  // the same stationary distribution and converges even where the chain
  // itself alternates.
  std::array<double, 4> pi{1, 0, 0, 0};
  for (int round = 0; round < 200000; ++round) {
    std::array<double, 4> next{};
    for (std::size_t from = 0; from < 4; ++from)
      for (std::size_t to = 0; to < 4; ++to) next[to] += pi[from] * (0.5 * m[from][to] + (from == to ? 0.5 : 0));
    double change = 0;
    for (std::size_t s = 0; s < 4; ++s) change += std::fabs(next[s] - pi[s]);
    pi = next;
    if (change < 1e-15) break;
  }
  return pi[2] + pi[3];
}

}  // namespace nwemu
