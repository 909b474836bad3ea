/* The least a ready child can do: say it is ready on descriptor 3 and end
 * when told to stop. Linked statically, as the yardstick of the emulator's
 * time from exec to ready. */
#include <sys/socket.h>

int main(void) {
  char packet = 'R';
  send(3, &packet, 1, MSG_NOSIGNAL);
  recv(3, &packet, 1, 0);
  return 0;
}
