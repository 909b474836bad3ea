// netwarp-host's progress line on a terminal: the threads started and ended
// and the messages sent, or the traffic's own live figures while it runs.
#pragma once

#include <atomic>

#include "host/load_driver.h"
#include "host/sharded_counter.h"
#include "host/waking_thread.h"

namespace nwhost {

// Redrawn every 100 ms from its own thread until it is destroyed, when it
// draws the last figures and ends the line.
class Progress {
 public:
  Progress(const RunOptions& options, const std::atomic<int>& started, const std::atomic<int>& finished,
           const ShardedCounter& sent);

 private:
  void Run();

  const RunOptions& m_options;
  const std::atomic<int>& m_started;
  const std::atomic<int>& m_finished;
  const ShardedCounter& m_sent;
  WakingThread m_thread;  // last: it ends before what it reads
};

}  // namespace nwhost
