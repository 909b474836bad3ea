/*
 * Lays a patch over existing values: a field tested here replaces the target's whole value when
 * set and leaves it alone when empty, so an explicit zero still takes effect; up and down are
 * patched separately.
 */
#include "model.h"

namespace wanscript {

void Apply(const ImpairmentPatch& patch, Impairment* impairment) {
  if (patch.delay) impairment->delay = *patch.delay;
  if (patch.jitter) impairment->jitter = *patch.jitter;
  if (patch.loss) impairment->loss = *patch.loss;
  if (patch.rate) impairment->rate = *patch.rate;
  if (patch.duplicate) impairment->duplicate = *patch.duplicate;
  if (patch.reorder) impairment->reorder = *patch.reorder;
  if (patch.corrupt) impairment->corrupt = *patch.corrupt;
}

void Apply(const ProfilePatch& patch, Profile* profile) {
  Apply(patch.up, &profile->up);
  Apply(patch.down, &profile->down);
}

}  // namespace wanscript
