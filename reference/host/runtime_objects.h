// The objects a HostRuntime hands the plug-in: launches, events, clients and
// handler registrations. Private to the runtime's own files.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "host/host_runtime.h"
#include "host/p2p_transport.h"

namespace nwhost {

// One launch: its child's descriptors, its state and its record, under its own
// lock, with its own condition, so that what happens to one launch wakes only
// the threads waiting for that launch.
struct HostRuntime::Launch {
  std::uint64_t id = 0;
  std::string handleText;
  // Set before the launch is published, then only read.
  bool spawned = false;
  pid_t pid = -1;
  // The status thread closes the pidfd and the control channel when it reaps
  // the child; the service channel closes once the launch is released and its
  // client closed, so that no send ever uses a number the system reused.
  int pidfd = -1;
  int controlFd = -1;
  int serviceFd = -1;
  // The packet network's socket requests (channel/socket_requests.h); closed
  // with the control channel when the child is reaped.
  int packetFd = -1;
  // Touched only by sends through the launch's one client.
  ChannelCounts channel;

  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  bool reaped = false;
  bool stopRequested = false;
  bool interrupted = false;  // stopped before it was ready, the run being interrupted
  bool forced = false;
  bool clientOpen = false;
  bool released = false;
  bool endReported = false;  // the end's status went to the callback, or there was none
  bool delivering = false;
  std::thread::id deliveringThread;
  NwLaunchStatusCallback callback = nullptr;
  void* context = nullptr;
  LaunchRecord record;

  Launch() = default;
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;
  ~Launch() {
    for (int fd : {pidfd, controlFd, serviceFd, packetFd}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

struct HostRuntime::Event {
  std::mutex mutex;
  std::condition_variable cv;
  bool set = false;
  bool manualReset = true;
};

struct HostRuntime::Client {
  std::shared_ptr<Launch> launch;
};

struct HostRuntime::Registration {
  std::uint64_t serial = 0;  // of the runtime it belongs to
  std::thread::id owner;
  std::string service;
  NwP2PHandler handler = nullptr;
  std::atomic<bool> live{true};
};

// Fills the table with the C entries (host_entries.cpp).
void FillHostTable(HostServiceTable* table);
extern std::atomic<HostRuntime*> g_logTarget;

}  // namespace nwhost
