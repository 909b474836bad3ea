#include "vde_link.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "loopback.h"
#include "proc_readings.h"
#include "workloads.h"

namespace nwbench {

namespace {

// The namespaces' mount points, kept where a signal handler can reach them
// without allocating.
constexpr std::size_t kMaxNamespaces = 8;
// Below the kernel's own real-time threads (50 and up), above nothing else
// this machine runs.
constexpr int kWirePriority = 10;
// Datagrams a unix socket of the wire may hold unread: the kernel's default
// of 10 is two milliseconds of an upload at 50 Mbit/s, so a switch or
// wirefilter held up that long lost frames. The senders' buffers (the
// system's default, some 90 frames) bound what is queued in the end.
constexpr int kDatagramQueue = 512;
const char* const kTap[2] = {"nwtapa", "nwtapb"};
constexpr std::size_t kPathSize = 128;
char g_paths[kMaxNamespaces][kPathSize];
std::atomic<bool> g_used[kMaxNamespaces];

int RememberNamespace(const std::string& path) {
  if (path.size() >= kPathSize) return -1;
  for (std::size_t i = 0; i < kMaxNamespaces; ++i) {
    bool free = false;
    if (!g_used[i].load()) {
      std::memcpy(g_paths[i], path.c_str(), path.size() + 1);
      if (g_used[i].compare_exchange_strong(free, true)) return static_cast<int>(i);
    }
  }
  return -1;
}

void ForgetNamespace(int slot) {
  if (slot >= 0) g_used[slot].store(false);
}

// The namespace's own setting (a thread in it opens the file), not the host's.
bool WidenDatagramQueues(int netns, std::string* why) {
  const bool written = InNetns(netns, [] {
    std::ofstream out("/proc/sys/net/unix/max_dgram_qlen");
    out << kDatagramQueue << "\n";
    out.flush();
    return static_cast<bool>(out);
  });
  if (!written) *why = "cannot set net.unix.max_dgram_qlen in the reference's namespace";
  return written;
}

}  // namespace

void RemoveVdeNamespaces() {
  for (std::size_t i = 0; i < kMaxNamespaces; ++i) {
    if (!g_used[i].load()) continue;
    ::umount2(g_paths[i], MNT_DETACH);
    ::unlink(g_paths[i]);
  }
}

std::string FindSystemProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

bool RunToEnd(const std::vector<std::string>& argv, const std::string& log, std::string* error) {
  ChildProcess child;
  if (!child.Start(argv, log, error)) return false;
  const int status = child.Wait();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::string command;
  for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
  *error = command + ": " + ReadTextFile(log, 300);
  return false;
}

VdeLink::VdeLink(std::string tempDir, const std::string& prefix) : m_tempDir(std::move(tempDir)) {
  m_ns[0] = prefix + "-a";
  m_ns[1] = prefix + "-b";
}

VdeLink::~VdeLink() {
  m_filter.reset();
  for (auto& sw : m_switch) sw.reset();
  for (int side = 0; side < 2; ++side) {
    if (m_nsFd[side] >= 0) ::close(m_nsFd[side]);
    if (m_made[side]) {
      std::string ignored;
      RunToEnd({m_ip, "netns", "delete", m_ns[side]}, m_tempDir + "/vde-ip.log", &ignored);
      ForgetNamespace(m_slot[side]);
    }
  }
}

bool VdeLink::Up(std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root for 'ip netns add' and tap devices (running as uid " + std::to_string(::geteuid()) + ")";
    return false;
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    *why = "/dev/net/tun is not usable: " + std::string(std::strerror(errno));
    return false;
  }
  m_ip = FindSystemProgram("ip");
  m_switchProgram = FindSystemProgram("vde_switch");
  m_wirefilter = FindSystemProgram("wirefilter");
  if (m_ip.empty() || m_switchProgram.empty() || m_wirefilter.empty()) {
    *why = "needs ip (iproute2), vde_switch and wirefilter (vde2)";
    return false;
  }
  const std::string log = m_tempDir + "/vde-ip.log";
  for (int side = 0; side < 2; ++side) {
    if (!RunToEnd({m_ip, "netns", "add", m_ns[side]}, log, why)) return false;
    m_made[side] = true;
    m_slot[side] = RememberNamespace("/run/netns/" + m_ns[side]);
    m_nsFd[side] = ::open(("/run/netns/" + m_ns[side]).c_str(), O_RDONLY | O_CLOEXEC);
    if (!WidenDatagramQueues(m_nsFd[side], why)) return false;
    const std::string tap = kTap[side];
    const std::string sock = m_tempDir + (side == 0 ? "/switch-a" : "/switch-b");
    const std::string switchLog = m_tempDir + "/vde-switch-" + std::to_string(side) + ".log";
    m_switch[side] = std::make_unique<ChildProcess>();
    // The switch reads its console from standard input: the pipe stays open.
    if (!m_switch[side]->Start({m_ip, "netns", "exec", m_ns[side], m_switchProgram, "-s", sock, "-t", tap},
                               switchLog, why))
      return false;
    RaisePriority(m_switch[side]->Pid());
    const std::int64_t deadline = MonotonicNs() + 3'000'000'000;
    while (!std::filesystem::exists(sock + "/ctl") && MonotonicNs() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(sock + "/ctl")) {
      *why = "vde_switch made no control socket: " + ReadTextFile(switchLog, 300);
      return false;
    }
    const std::string address = std::string(side == 0 ? ClientAddress() : ServerAddress()) + "/24";
    if (!RunToEnd({m_ip, "-n", m_ns[side], "addr", "add", address, "dev", tap}, log, why) ||
        !RunToEnd({m_ip, "-n", m_ns[side], "link", "set", tap, "up"}, log, why) ||
        !RunToEnd({m_ip, "-n", m_ns[side], "link", "set", "lo", "up"}, log, why))
      return false;
  }
  if (m_nsFd[0] < 0 || m_nsFd[1] < 0) {
    *why = "cannot open /run/netns/" + m_ns[0];
    return false;
  }
  return true;
}

bool VdeLink::Filter(const std::vector<std::string>& options, std::string* why) {
  m_filter.reset();
  // In the client's namespace, so that its sockets take that namespace's
  // queue length (the switches' paths reach across namespaces).
  std::vector<std::string> argv{m_ip,         "netns", "exec", m_ns[0], m_wirefilter, "-v",
                                m_tempDir + "/switch-a:" + m_tempDir + "/switch-b"};
  argv.insert(argv.end(), options.begin(), options.end());
  m_filter = std::make_unique<ChildProcess>();
  if (!m_filter->Start(argv, m_tempDir + "/wirefilter.log", why)) return false;
  RaisePriority(m_filter->Pid());
  // Give it the time to join both switches, and see that it stayed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  if (m_filter->Exited(&status)) {
    m_filter.reset();
    *why = "wirefilter ended: " + ReadTextFile(m_tempDir + "/wirefilter.log", 300);
    return false;
  }
  return true;
}

// The switches and wirefilter pass frames to each other through unix datagram
// sockets that each writes without waiting: a frame that finds the next
// socket's queue full is dropped. Left to wait for a CPU among a loaded
// machine's builds, wirefilter fell behind an upload's bursts and the switch
// before it dropped another 0.3 to 1 % of the frames, on top of the loss it
// was told to apply (the switch's failed sends, counted). At real-time
// priority most runs lost no frame so, but a few still did, the far switch
// falling behind wirefilter now; with the longer datagram queues as well
// (kDatagramQueue) the runs since lost what they were told to. The three use
// a few per cent of a core between them.
// `ip netns exec` becomes the program it starts, so the pid is the program's.
void VdeLink::RaisePriority(pid_t pid) {
  sched_param param{};
  param.sched_priority = kWirePriority;
  if (::sched_setscheduler(pid, SCHED_FIFO, &param) == 0) return;
  const std::string realTime = std::strerror(errno);
  const bool niced = ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), -20) == 0;
  if (m_priorityShortfall.empty())
    m_priorityShortfall = "no real-time priority for the wire (" + realTime + "), " +
                          (niced ? "nice -20 instead" : "and not even nice -20: " + std::string(std::strerror(errno)));
}

bool VdeLink::Frames(WireFrames* frames, std::string* why) const {
  DeviceFrames device[2];
  for (int side = 0; side < 2; ++side) {
    // /proc/thread-self/net is the namespace of the thread that reads it.
    const std::string text = InNetns(m_nsFd[side], [] { return ReadTextFile("/proc/thread-self/net/dev", 64 * 1024); });
    if (!ReadDeviceFrames(text, kTap[side], &device[side])) {
      *why = std::string("no counters for ") + kTap[side] + " in namespace " + m_ns[side];
      return false;
    }
  }
  *frames = FramesBetween(device[0], device[1]);
  return true;
}

}  // namespace nwbench
