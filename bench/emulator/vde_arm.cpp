// The vde-wirefilter arm: a reference for delay and loss from a tool that
// shapes frames between two tap devices, each tap in a network namespace of
// the benchmark's own, joined by two vde switches and wirefilter between them.
// Needs root and /dev/net/tun; without them the arm says why it is skipped.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "bench_context.h"
#include "bench_stats.h"

namespace nwbench {

namespace {

std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Runs a command to its end; false with its standard error in *error.
bool Run(const std::vector<std::string>& argv, const std::string& log, std::string* error) {
  ChildProcess child;
  if (!child.Start(argv, log, error)) return false;
  const int status = child.Wait();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::string command;
  for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
  *error = command + ": " + ReadTextFile(log, 300);
  return false;
}

// A socket made inside a namespace keeps it: make it on a thread that entered.
template <typename Make>
auto InNetns(int netns, Make make) {
  return std::async(std::launch::async, [netns, make] {
           EnterNetns(netns);
           return make();
         })
      .get();
}

class VdeLink {
 public:
  explicit VdeLink(BenchContext* context) : m_context(context) {
    const std::string tag = std::to_string(::getpid());
    m_ns[0] = "nwbench-" + tag + "-a";
    m_ns[1] = "nwbench-" + tag + "-b";
  }
  ~VdeLink() {
    m_filter.reset();
    for (auto& sw : m_switch) sw.reset();
    for (int side = 0; side < 2; ++side) {
      if (m_nsFd[side] >= 0) ::close(m_nsFd[side]);
      if (m_made[side]) {
        std::string ignored;
        Run({m_ip, "netns", "delete", m_ns[side]}, m_context->tempDir + "/vde-ip.log", &ignored);
      }
    }
  }

  bool Up(std::string* why) {
    if (::geteuid() != 0) {
      *why = "needs root for 'ip netns add' and tap devices (running as uid " + std::to_string(::geteuid()) + ")";
      return false;
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
      *why = "/dev/net/tun is not usable: " + std::string(std::strerror(errno));
      return false;
    }
    m_ip = FindProgram("ip");
    m_switchProgram = FindProgram("vde_switch");
    m_wirefilter = FindProgram("wirefilter");
    if (m_ip.empty() || m_switchProgram.empty() || m_wirefilter.empty()) {
      *why = "needs ip (iproute2), vde_switch and wirefilter (vde2)";
      return false;
    }
    const std::string log = m_context->tempDir + "/vde-ip.log";
    for (int side = 0; side < 2; ++side) {
      if (!Run({m_ip, "netns", "add", m_ns[side]}, log, why)) return false;
      m_made[side] = true;
      m_nsFd[side] = ::open(("/run/netns/" + m_ns[side]).c_str(), O_RDONLY | O_CLOEXEC);
      const std::string tap = side == 0 ? "nwtapa" : "nwtapb";
      const std::string sock = m_context->tempDir + (side == 0 ? "/switch-a" : "/switch-b");
      m_switch[side] = std::make_unique<ChildProcess>();
      // The switch reads its console from standard input: the pipe stays open.
      if (!m_switch[side]->Start({m_ip, "netns", "exec", m_ns[side], m_switchProgram, "-s", sock, "-t", tap},
                                 m_context->tempDir + "/vde-switch-" + std::to_string(side) + ".log", why))
        return false;
      const std::int64_t deadline = MonotonicNs() + 3'000'000'000;
      while (!std::filesystem::exists(sock + "/ctl") && MonotonicNs() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!std::filesystem::exists(sock + "/ctl")) {
        *why = "vde_switch made no control socket: " +
               ReadTextFile(m_context->tempDir + "/vde-switch-" + std::to_string(side) + ".log", 300);
        return false;
      }
      const std::string address = side == 0 ? "10.213.0.1/24" : "10.213.0.2/24";
      if (!Run({m_ip, "-n", m_ns[side], "addr", "add", address, "dev", tap}, log, why) ||
          !Run({m_ip, "-n", m_ns[side], "link", "set", tap, "up"}, log, why))
        return false;
    }
    if (m_nsFd[0] < 0 || m_nsFd[1] < 0) {
      *why = "cannot open /run/netns/" + m_ns[0];
      return false;
    }
    return true;
  }

  // (Re)starts wirefilter between the switches with these options.
  bool Filter(const std::vector<std::string>& options, std::string* why) {
    m_filter.reset();
    std::vector<std::string> argv{m_wirefilter, "-v",
                                  m_context->tempDir + "/switch-a:" + m_context->tempDir + "/switch-b"};
    argv.insert(argv.end(), options.begin(), options.end());
    m_filter = std::make_unique<ChildProcess>();
    if (!m_filter->Start(argv, m_context->tempDir + "/wirefilter.log", why)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    if (m_filter->Exited(&status)) {
      m_filter.reset();
      *why = "wirefilter ended: " + ReadTextFile(m_context->tempDir + "/wirefilter.log", 300);
      return false;
    }
    return true;
  }

  int ClientNs() const { return m_nsFd[0]; }
  int ServerNs() const { return m_nsFd[1]; }

 private:
  BenchContext* m_context;
  std::string m_ns[2];
  bool m_made[2] = {false, false};
  int m_nsFd[2] = {-1, -1};
  std::string m_ip, m_switchProgram, m_wirefilter;
  std::unique_ptr<ChildProcess> m_switch[2];
  std::unique_ptr<ChildProcess> m_filter;
};

}  // namespace

void MeasureVdeWirefilter(BenchContext* context) {
  ResultTable& table = context->table;
  table.Section("vde-wirefilter (reference arm): two taps in namespaces of the benchmark's own, vde switches, "
                "wirefilter between them");
  if (context->skipVde) {
    table.Info("vde-wirefilter arm", "-", "skipped: --no-vde");
    return;
  }
  VdeLink link(context);
  std::string why;
  if (!link.Up(&why) || !link.Filter({"-d", std::to_string(kDelayUs / 1000)}, &why)) {
    table.Info("vde-wirefilter arm", "-", "skipped: " + why);
    return;
  }
  const std::string server = "10.213.0.2";
  auto echo = InNetns(link.ServerNs(), [&] {
    std::uint16_t port = 0;
    return std::make_unique<TcpServer>(ListenTcp(server, &port), ServeEcho);
  });
  auto udp = InNetns(link.ServerNs(), [&] {
    std::uint16_t port = 0;
    return std::make_unique<UdpSink>(BindUdp(server, &port));
  });
  RrOptions options;
  options.seconds = context->size.delaySeconds;
  options.warmup = 3;
  options.expectedOneWayNs = kDelayUs * 1000LL;
  const RrResult rr = RunRequestResponse(Target{server, echo->Port(), link.ClientNs()}, options);
  if (!rr.failure.empty()) {
    table.Info("vde-wirefilter arm, delay", "-", "skipped: " + rr.failure);
  } else {
    for (const double q : {0.5, 0.99})
      table.Info(Format("wirefilter -d %d: one-way - configured, %s, 1 conn", kDelayUs / 1000, q == 0.5 ? "p50" : "p99"),
                 Format("up %s, down %s (n=%llu)", Micros(static_cast<double>(rr.upNs.Percentile(q))).c_str(),
                        Micros(static_cast<double>(rr.downNs.Percentile(q))).c_str(),
                        static_cast<unsigned long long>(rr.upNs.Count())),
                 "reference (emulator's goal: 50 us p50, 1 ms p99)");
  }
  if (!link.Filter({"-l", "1"}, &why)) {
    table.Info("vde-wirefilter arm, loss", "-", "skipped: " + why);
    return;
  }
  UdpOptions udpOptions;
  udpOptions.count = context->size.udpCount;
  udpOptions.perSecond = 20000;
  const UdpResult result =
      RunUdpStream(Target{server, udp->Port(), link.ClientNs()}, udp.get(), context->nextPhase++, udpOptions);
  if (!result.failure.empty()) {
    table.Info("vde-wirefilter arm, loss", "-", "skipped: " + result.failure);
    return;
  }
  const std::uint64_t lost = result.receipt.count - result.receipt.received;
  const Interval wilson = WilsonInterval(lost, result.receipt.count);
  table.Info("wirefilter -l 1: loss, UDP",
             Format("%.3f %% [%.3f, %.3f] (%llu of %u at %.0f/s)", 100.0 * static_cast<double>(lost) / result.receipt.count,
                    wilson.low * 100, wilson.high * 100, static_cast<unsigned long long>(lost), result.receipt.count,
                    udpOptions.perSecond),
             wilson.Contains(0.01) ? "reference (1 % inside the interval)" : "reference (1 % outside the interval)");
}

}  // namespace nwbench
