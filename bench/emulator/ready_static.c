/* The start-time baseline: a statically linked program that does nothing but
   report ready the way the emulator does, then waits to be ended. */
#include <unistd.h>

int main(void) {
  static const char kReady[] = "ready\n";
  char byte;
  if (write(1, kReady, sizeof kReady - 1) != (ssize_t)(sizeof kReady - 1)) return 1;
  while (read(0, &byte, 1) > 0) {
  }
  return 0;
}
