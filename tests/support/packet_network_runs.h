// What the packet network's tests need to know before they run it: whether
// this is a thread-sanitizer build (the kernel gives no user namespace to a
// process with several threads, and that sanitizer's runtime starts one in
// every child), and the program that runs a test's child as another user.
#pragma once

namespace nwtest {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

constexpr const char* kSetpriv = "/usr/bin/setpriv";

}  // namespace nwtest
