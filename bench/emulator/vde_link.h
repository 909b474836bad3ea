// Two network namespaces of the benchmark's own joined by a wire that vde's
// wirefilter impairs: a tap in each namespace, a vde switch behind each tap
// and wirefilter between the switches. It shapes real frames, so Linux's TCP
// on both ends meets delay and loss as on a real link: the reference that the
// emulator's figures are set beside. Needs root, /dev/net/tun, iproute2 and
// vde2.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net_dev.h"
#include "processes.h"

namespace nwbench {

class VdeLink {
 public:
  // The namespaces are named `prefix`-a (the client's side, 10.213.0.1) and
  // `prefix`-b (the server's, 10.213.0.2); logs and sockets go to tempDir.
  VdeLink(std::string tempDir, const std::string& prefix);
  VdeLink(const VdeLink&) = delete;
  VdeLink& operator=(const VdeLink&) = delete;
  ~VdeLink();

  bool Up(std::string* why);
  // (Re)starts wirefilter between the switches with these options ("-d 10",
  // "-l LR100": LR is the client-to-server direction, RL the other).
  bool Filter(const std::vector<std::string>& options, std::string* why);

  // The frames each side's tap handed to the wire and took in from it so
  // far; false with the reason if a namespace's counters cannot be read.
  bool Frames(WireFrames* frames, std::string* why) const;
  // Empty while the switches and wirefilter run at real-time priority; else
  // what they run at instead and why.
  const std::string& PriorityShortfall() const { return m_priorityShortfall; }

  int ClientNs() const { return m_nsFd[0]; }
  int ServerNs() const { return m_nsFd[1]; }
  const std::string& ClientNsName() const { return m_ns[0]; }
  static const char* ClientAddress() { return "10.213.0.1"; }
  static const char* ServerAddress() { return "10.213.0.2"; }
  const std::string& IpProgram() const { return m_ip; }

 private:
  std::string m_tempDir;
  std::string m_ns[2];
  bool m_made[2] = {false, false};
  int m_nsFd[2] = {-1, -1};
  int m_slot[2] = {-1, -1};  // where RemoveVdeNamespaces finds them
  void RaisePriority(pid_t pid);

  std::string m_ip, m_switchProgram, m_wirefilter;
  std::string m_priorityShortfall;
  std::unique_ptr<ChildProcess> m_switch[2];
  std::unique_ptr<ChildProcess> m_filter;
};

// Detaches the namespaces of every VdeLink still up, as 'ip netns delete'
// does: for a benchmark that is cut off, after its children are killed
// (async-signal-safe, so a signal handler may call it).
void RemoveVdeNamespaces();

// A program's path in the usual system folders, "" if none.
std::string FindSystemProgram(const std::string& name);

// Runs a command to its end; false with its standard error in *error.
bool RunToEnd(const std::vector<std::string>& argv, const std::string& log, std::string* error);

}  // namespace nwbench
