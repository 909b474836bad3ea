// What the fidelity rows share: the goal, the row that sets the packet
// mode's figure beside the reference's, and the lossy uploads' rows.
#pragma once

#include <string>

#include "arms.h"

namespace nwbench {

inline constexpr double kFidelity = 0.10;
inline constexpr const char* kFidelityGoal = "within 10 % of the reference";

// Mathis et al.: a Reno flow's goodput bound MSS / RTT * sqrt(3 / 2) / sqrt(p).
double MathisBps(double mss, double rttSeconds, double loss);

// One row: the packet mode's figure beside the reference's, or why not.
void Compare(PacketBench* bench, const std::string& figure, const ProbeResult& packet, double packetValue,
             const ProbeResult& reference, double referenceValue, const char* unit, double scale = 1);

// Eight CUBIC uploads at once at 20 ms round trip with `lossPercent` loss
// both ways, `rounds` times in each arm, the arms taking turns: goodput,
// retransmitted share, and what each link lost and how each TCP recovered.
void MeasureLossyUpload(PacketBench* bench, double lossPercent, int rounds);

}  // namespace nwbench
