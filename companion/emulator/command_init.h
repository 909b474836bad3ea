// PID 1 of the command's PID namespace (a child of the holder of the
// emulated network, in the inner network it has made): it waits until the
// emulator is ready, starts the command, passes signals on and reaps
// orphans, and ends with the command's status.
#pragma once

namespace nwemu {

// Process exit status in the command form's terms: the code, or 128+N for
// death by signal N.
int EncodeStatus(int status);

// Never returns. `go` is the pipe whose one byte says the emulator is
// ready.
[[noreturn]] void RunCommandInit(char** argv, int go);

}  // namespace nwemu
