// PID 1 of the command's PID namespace (started by the holder of the
// emulated network): it enters the inner network, waits until the emulator
// is ready, starts the command, passes signals on and reaps orphans, and
// ends with the command's status.
#pragma once

namespace nwemu {

// Process exit status in the command form's terms: the code, or 128+N for
// death by signal N.
int EncodeStatus(int status);

// Never returns. `innerNs` is the inner network's namespace, `go` the pipe
// whose one byte says the emulator is ready.
[[noreturn]] void RunCommandInit(char** argv, int innerNs, int go);

}  // namespace nwemu
