// netem's four-state Markov loss model for the packet path: a chain that
// moves at every packet between receiving in a gap (state 1), receiving
// within a burst (2), losing within a burst (3) and losing one packet on its
// own (4), with the transition chances the script gave. One per direction,
// drawing from the direction's own generator so a seeded run repeats.
#pragma once

#include "emulator/random.h"
#include "wanscript/model.h"

namespace nwemu {

class FourStateLoss {
 public:
  // Moves the chain on by one packet under `loss`; whether that packet is lost.
  bool Lost(const wanscript::Loss& loss, Rng& rng);

  // 1 to 4, as netem numbers them.
  int State() const { return m_state; }

 private:
  int m_state = 1;
};

// The long-run share of packets lost under `loss` (the stationary chance of
// states 3 and 4), for checks and documentation.
double StationaryLoss(const wanscript::Loss& loss);

}  // namespace nwemu
