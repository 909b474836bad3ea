/*
 * Overlays a patch on existing impairments, for one direction or for both directions of a profile.
 */
#include "wanscript/model.h"

namespace wanscript {

void Apply(const ImpairmentPatch& patch, Impairment* impairment) {
  // What counts is whether a field is set, not its value, so a delay of 0 clears an earlier delay.
  // Structs are replaced whole: a new jitter also resets its correlation and reorder.
  if (patch.delay) impairment->delay = *patch.delay;
  if (patch.jitter) impairment->jitter = *patch.jitter;
  if (patch.loss) impairment->loss = *patch.loss;
  if (patch.rate) impairment->rate = *patch.rate;
  if (patch.duplicate) impairment->duplicate = *patch.duplicate;
  if (patch.reorder) impairment->reorder = *patch.reorder;
  if (patch.corrupt) impairment->corrupt = *patch.corrupt;
  if (patch.slot) impairment->slot = *patch.slot;
  if (patch.reset) impairment->reset = *patch.reset;
  if (patch.timeout) impairment->timeout = *patch.timeout;
  if (patch.close) impairment->close = *patch.close;
  if (patch.stall) impairment->stall = *patch.stall;
}

void Apply(const ProfilePatch& patch, Profile* profile) {
  Apply(patch.up, &profile->up);
  Apply(patch.down, &profile->down);
}

}  // namespace wanscript
