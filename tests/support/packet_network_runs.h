// What the packet network's tests need to know before they run it: whether
// this is a thread-sanitizer build (the kernel gives no user namespace to a
// process with several threads, and that sanitizer's runtime starts one in
// every child), and the program that runs a test's child as another user.
#pragma once

#include "support/sanitizers.h"

namespace nwtest {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

}  // namespace nwtest
