// The vde-wirefilter arm: a reference for delay and loss from a tool that
// shapes frames between two tap devices.
#include "bench_context.h"

namespace nwbench {

void MeasureVdeWirefilter(BenchContext* context) {
  context->table.Section("vde-wirefilter between two taps in namespaces of the benchmark's own");
  if (context->skipVde) {
    context->table.Info("vde-wirefilter arm", "-", "skipped: --no-vde");
    return;
  }
  context->table.Info("vde-wirefilter arm", "-", "skipped: not built yet");
}

}  // namespace nwbench
