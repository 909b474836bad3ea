#include "emulator/busy_poll.h"

namespace nwemu {

void RunWithBusyPoll(asio::io_context& io, Nanos window, Stats& stats, const std::function<bool()>& worthPolling) {
  // Sleeps until there is work (a run_one that runs nothing has stopped).
  while (io.run_one() > 0) {
    for (;;) {
      io.poll();  // the rest of what is ready now
      if (io.stopped()) return;
      if (!worthPolling()) break;
      // Each poll with nothing ready asks the reactor once without waiting,
      // timers included: a departure due in the window leaves on time too.
      const Nanos start = Now();
      Nanos polled = start;  // up to the poll that found work, whose handlers are not polling
      std::size_t ran = 0;
      while (ran == 0 && polled - start < window && !io.stopped()) {
        const Nanos before = Now();
        ran = io.poll();
        polled = ran == 0 ? Now() : before;
      }
      stats.RecordPoll(polled - start, ran > 0);
      if (ran == 0) break;  // nothing came: sleep
    }
  }
}

}  // namespace nwemu
