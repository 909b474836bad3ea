// packet_bench_probe: the client side of the packet-level benchmark, one small
// program run unchanged as the command behind the emulator and as the
// program in the reference's namespace, so that both arms are measured by
// the same code. It prints one line, "probe key=value ...", and exits 0; on
// a failure it prints one line to standard error and exits 1.
//
//   packet_bench_probe ready                          when it started (monotonic ns)
//   packet_bench_probe connect  [--count N]           connect() and greeting times
//   packet_bench_probe download [--bytes B] [--count N]
//   packet_bench_probe upload   [--seconds S] [--connections N]  goodput, round trip, own retransmissions, recoveries
//   packet_bench_probe rr       [--count N] [--size B]  round trips and one-way delays
//   packet_bench_probe flood --udp-port P --rate R --count N [--size B] [--phase K]
// Common: --host ADDRESS (default: $NETWARP_HOST, else 127.0.0.1), --port P,
// --cc NAME (the TCP congestion control of its connections, instead of the
// system's default).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback.h"
#include "probe_protocol.h"
#include "upstream.h"

namespace {

using nwbench::Fd;
using nwbench::MonotonicNs;

struct Args {
  std::string command;
  std::string host;
  std::string congestion;
  std::uint16_t port = 0;
  std::uint16_t udpPort = 0;
  int count = 1;
  int connections = 1;
  std::uint64_t bytes = 1'000'000;
  double seconds = 2;
  std::size_t size = 64;
  double rate = 10000;
  std::uint32_t phase = 1;
};

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "packet_bench_probe: %s\n", why.c_str());
  std::exit(1);
}

std::string Join(const std::vector<double>& values) {
  std::string text;
  for (const double v : values) {
    char one[32];
    std::snprintf(one, sizeof one, "%s%.1f", text.empty() ? "" : ",", v);
    text += one;
  }
  return text;
}

// One row of counters of this process's network namespace, as a /proc
// table of paired lines (a line of names, then one of values, both opened
// by `prefix`) gives it: `name` and its value, or 0 where it is missing.
class CounterRow {
 public:
  CounterRow(const char* path, const char* prefix) {
    std::ifstream in(path);
    std::string names, values, line;
    while (std::getline(in, line)) {
      if (line.rfind(prefix, 0) != 0) continue;
      if (names.empty())
        names = line;
      else
        values = line;
    }
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) m_values.emplace_back(name, std::atoll(value.c_str()));
  }
  long long operator[](const std::string& name) const {
    for (const auto& [known, value] : m_values)
      if (known == name) return value;
    return 0;
  }

 private:
  std::vector<std::pair<std::string, long long>> m_values;
};

// The Tcp counters of this process's network namespace.
struct TcpCounters {
  long long outSegs = 0;
  long long retransSegs = 0;
  long long inSegs = 0;  // in an upload, the ACKs
};

TcpCounters ReadTcpCounters() {
  const CounterRow row("/proc/net/snmp", "Tcp:");
  return {row["OutSegs"], row["RetransSegs"], row["InSegs"]};
}

// TcpExt counters of this process's network namespace that tell how its
// connections recovered from loss: by retransmission timeout, by tail loss
// probe, by SACK fast recovery; and the DSACKs that showed a retransmission
// spurious. Missing names read 0.
struct RecoveryCounters {
  static constexpr const char* kNames[] = {"TCPTimeouts", "TCPLossProbes", "TCPSackRecovery", "TCPDSACKRecv",
                                           "TCPSpuriousRTOs"};
  static constexpr const char* kKeys[] = {"timeouts", "loss_probes", "sack_recoveries", "dsacks_received",
                                          "spurious_rtos"};
  long long value[5] = {};
};

RecoveryCounters ReadRecoveryCounters() {
  const CounterRow row("/proc/net/netstat", "TcpExt:");
  RecoveryCounters counters;
  for (std::size_t i = 0; i < std::size(RecoveryCounters::kNames); ++i) counters.value[i] = row[RecoveryCounters::kNames[i]];
  return counters;
}

Fd Connect(const Args& args) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) Fail(std::string("cannot make a TCP socket: ") + std::strerror(errno));
  if (!args.congestion.empty() && ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_CONGESTION, args.congestion.data(),
                                               static_cast<socklen_t>(args.congestion.size())) != 0)
    Fail("cannot use congestion control " + args.congestion + ": " + std::strerror(errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(args.port);
  if (::inet_pton(AF_INET, args.host.c_str(), &to.sin_addr) != 1) Fail("not an IPv4 address: " + args.host);
  int rc = 0;
  do rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) Fail("cannot connect to " + args.host + ":" + std::to_string(args.port) + ": " + std::strerror(errno));
  nwbench::SetNoDelay(fd.Get());
  return fd;
}

void Greeting(int fd) {
  char greeting = 0;
  if (!nwbench::ReadFull(fd, &greeting, 1) || greeting != nwbench::kProbeGreeting) Fail("no greeting from the server");
}

double Micros(std::int64_t ns) { return static_cast<double>(ns) / 1e3; }

void ConnectTimes(const Args& args) {
  std::vector<double> connect, greeting;
  for (int i = 0; i < args.count; ++i) {
    const std::int64_t start = MonotonicNs();
    Fd fd = Connect(args);
    const std::int64_t connected = MonotonicNs();
    Greeting(fd.Get());
    const std::int64_t greeted = MonotonicNs();
    nwbench::WriteFull(fd.Get(), &nwbench::kProbeQuit, 1);
    connect.push_back(Micros(connected - start));
    greeting.push_back(Micros(greeted - start));
  }
  std::printf("probe connect_us=%s greeting_us=%s\n", Join(connect).c_str(), Join(greeting).c_str());
}

void Download(const Args& args) {
  std::vector<double> times;
  std::vector<char> buffer(256 * 1024);
  for (int i = 0; i < args.count; ++i) {
    const std::int64_t start = MonotonicNs();
    Fd fd = Connect(args);
    Greeting(fd.Get());
    char request[9];
    request[0] = nwbench::kProbeDownload;
    std::memcpy(request + 1, &args.bytes, sizeof args.bytes);
    if (!nwbench::WriteFull(fd.Get(), request, sizeof request)) Fail("cannot ask for the download");
    std::uint64_t left = args.bytes;
    while (left > 0) {
      const ssize_t n = ::read(fd.Get(), buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail("the download ended early");
      left -= static_cast<std::uint64_t>(n);
    }
    times.push_back(static_cast<double>(MonotonicNs() - start) / 1e6);
  }
  std::printf("probe download_ms=%s\n", Join(times).c_str());
}

// The connection's smoothed round trip as its TCP keeps it, in µs; 0 if unknown.
double SmoothedRttUs(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 ? static_cast<double>(info.tcpi_rtt) : 0.0;
}

// One connection's upload until `end`; its goodput as the server saw it, and
// the mean of its smoothed round trip, read after every chunk its socket took.
double UploadOne(const Args& args, std::int64_t end, std::uint64_t* bytes, double* rttUs, unsigned* mss) {
  Fd fd = Connect(args);
  Greeting(fd.Get());
  if (!nwbench::WriteFull(fd.Get(), &nwbench::kProbeUpload, 1)) Fail("cannot start the upload");
  std::vector<char> chunk(128 * 1024, 'u');
  double rttSum = 0;
  int rttCount = 0;
  while (MonotonicNs() < end) {
    if (!nwbench::WriteFull(fd.Get(), chunk.data(), chunk.size())) Fail("the upload was cut");
    const double rtt = SmoothedRttUs(fd.Get());
    if (rtt > 0) {
      rttSum += rtt;
      ++rttCount;
    }
  }
  *rttUs = rttCount > 0 ? rttSum / rttCount : 0.0;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd.Get(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0) *mss = info.tcpi_snd_mss;
  ::shutdown(fd.Get(), SHUT_WR);
  nwbench::UploadReceipt receipt;
  if (!nwbench::ReadFull(fd.Get(), &receipt, sizeof receipt)) Fail("no receipt for the upload");
  *bytes = receipt.bytes;
  const double seconds = static_cast<double>(receipt.lastNs - receipt.firstNs) / 1e9;
  return seconds > 0 ? static_cast<double>(receipt.bytes) * 8 / seconds : 0.0;
}

// --connections uploads at once, each on its own thread: with no shared
// bottleneck they do not meet, and their mean is a steadier figure of one
// connection's goodput than one run of the same length.
void Upload(const Args& args) {
  const TcpCounters before = ReadTcpCounters();
  const RecoveryCounters recoveryBefore = ReadRecoveryCounters();
  const std::int64_t end = MonotonicNs() + static_cast<std::int64_t>(args.seconds * 1e9);
  std::vector<double> goodput(static_cast<std::size_t>(args.connections));
  std::vector<std::uint64_t> bytes(goodput.size());
  std::vector<double> rttUs(goodput.size());
  std::vector<unsigned> mss(goodput.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < goodput.size(); ++i)
    threads.emplace_back([&, i] { goodput[i] = UploadOne(args, end, &bytes[i], &rttUs[i], &mss[i]); });
  for (std::thread& thread : threads) thread.join();
  const TcpCounters after = ReadTcpCounters();
  const RecoveryCounters recoveryAfter = ReadRecoveryCounters();
  std::string recovery;
  for (std::size_t i = 0; i < std::size(RecoveryCounters::kKeys); ++i)
    recovery += std::string(" ") + RecoveryCounters::kKeys[i] + "=" +
                std::to_string(recoveryAfter.value[i] - recoveryBefore.value[i]);
  double sum = 0, rttSum = 0;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < goodput.size(); ++i) {
    sum += goodput[i];
    rttSum += rttUs[i];
    total += bytes[i];
  }
  const auto n = static_cast<double>(goodput.size());
  std::printf("probe bytes=%llu goodput_bps=%.0f rtt_us=%.0f connections=%d out_segs=%lld retrans_segs=%lld "
              "in_segs=%lld mss=%u each_bps=%s%s\n",
              static_cast<unsigned long long>(total), sum / n, rttSum / n, args.connections,
              after.outSegs - before.outSegs, after.retransSegs - before.retransSegs,
              after.inSegs - before.inSegs, *std::min_element(mss.begin(), mss.end()), Join(goodput).c_str(), recovery.c_str());
}

double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void RoundTrips(const Args& args) {
  Fd fd = Connect(args);
  Greeting(fd.Get());
  if (!nwbench::WriteFull(fd.Get(), &nwbench::kProbeEcho, 1)) Fail("cannot start the echo");
  const std::size_t size = std::clamp(args.size, nwbench::kEchoHeaderSize, nwbench::kEchoMaxSize);
  std::vector<unsigned char> message(size, 'r');
  std::vector<double> rtt, up, down;
  constexpr int kWarmup = 5;
  for (int i = 0; i < args.count + kWarmup; ++i) {
    nwbench::EchoHeader header;
    header.size = static_cast<std::uint32_t>(size);
    header.sequence = static_cast<std::uint32_t>(i);
    header.clientSend = MonotonicNs();
    std::memcpy(message.data(), &header, nwbench::kEchoHeaderSize);
    if (!nwbench::WriteFull(fd.Get(), message.data(), size) || !nwbench::ReadFull(fd.Get(), message.data(), size))
      Fail("the echo connection was cut");
    const std::int64_t now = MonotonicNs();
    std::memcpy(&header, message.data(), nwbench::kEchoHeaderSize);
    if (i < kWarmup) continue;
    rtt.push_back(Micros(now - header.clientSend));
    up.push_back(Micros(header.upstreamReceive - header.clientSend));
    down.push_back(Micros(now - header.upstreamSend));
  }
  const auto minimum = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); };
  std::printf("probe n=%zu rtt_p50_us=%.2f rtt_p99_us=%.2f up_p50_us=%.2f up_p99_us=%.2f up_min_us=%.2f "
              "down_p50_us=%.2f down_p99_us=%.2f down_min_us=%.2f\n",
              rtt.size(), Percentile(rtt, 0.5), Percentile(rtt, 0.99), Percentile(up, 0.5), Percentile(up, 0.99),
              minimum(up), Percentile(down, 0.5), Percentile(down, 0.99), minimum(down));
}

// Numbered datagrams at a steady rate, sent in small batches so that the
// pace holds at hundreds of thousands a second.
void Flood(const Args& args) {
  if (args.udpPort == 0) Fail("flood needs --udp-port");
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(args.udpPort);
  if (::inet_pton(AF_INET, args.host.c_str(), &to.sin_addr) != 1) Fail("not an IPv4 address: " + args.host);
  if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    Fail(std::string("cannot open the UDP socket: ") + std::strerror(errno));
  const int buffer = 4 << 20;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  const std::size_t size = std::clamp<std::size_t>(args.size, nwbench::kDatagramHeaderSize, 1472);
  // A few datagrams of no phase first: whatever the path opens for a new
  // flow is open before the measured ones come.
  std::vector<unsigned char> warm(size, 0);
  nwbench::DatagramHeader header;
  header.phase = 0;
  std::memcpy(warm.data(), &header, nwbench::kDatagramHeaderSize);
  for (int i = 0; i < 5; ++i) (void)::send(fd.Get(), warm.data(), size, 0);
  ::usleep(100'000);

  constexpr unsigned kBatch = 16;
  std::vector<unsigned char> data(kBatch * size, 'f');
  mmsghdr messages[kBatch];
  iovec vectors[kBatch];
  const std::uint32_t count = static_cast<std::uint32_t>(args.count);
  const double gapNs = 1e9 / args.rate;
  const std::int64_t start = MonotonicNs();
  std::uint32_t sent = 0;
  std::uint64_t errors = 0;
  while (sent < count) {
    const std::int64_t due = start + static_cast<std::int64_t>(gapNs * sent);
    while (MonotonicNs() < due) {
    }
    const unsigned batch = std::min<std::uint32_t>(kBatch, count - sent);
    const std::int64_t now = MonotonicNs();
    for (unsigned i = 0; i < batch; ++i) {
      header.phase = args.phase;
      header.sequence = sent + i;
      header.clientSend = now;
      std::memcpy(data.data() + i * size, &header, nwbench::kDatagramHeaderSize);
      vectors[i] = {data.data() + i * size, size};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(fd.Get(), messages, batch, 0);
    if (n <= 0) {
      ++errors;  // a full queue on the way out: that datagram is lost here
      ++sent;
      continue;
    }
    sent += static_cast<std::uint32_t>(n);
  }
  const double seconds = static_cast<double>(MonotonicNs() - start) / 1e9;
  std::printf("probe sent=%u errors=%llu rate=%.0f\n", sent, static_cast<unsigned long long>(errors),
              seconds > 0 ? sent / seconds : 0.0);
}

Args Parse(int argc, char** argv) {
  if (argc < 2) Fail("usage: packet_bench_probe ready|connect|download|upload|rr|flood [options] (see its source's head)");
  Args args;
  args.command = argv[1];
  const char* host = std::getenv("NETWARP_HOST");
  args.host = host != nullptr && *host != '\0' ? host : "127.0.0.1";
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) Fail(option + " needs a value");
    const std::string value = argv[++i];
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    const bool numeric = end != value.c_str() && *end == '\0' && number >= 0;
    if (option == "--host" || option == "--cc") {
      (option == "--host" ? args.host : args.congestion) = value;
      continue;
    }
    if (!numeric) Fail(option + " takes a number, not '" + value + "'");
    if (option == "--port" && number <= 65535) args.port = static_cast<std::uint16_t>(number);
    else if (option == "--udp-port" && number <= 65535) args.udpPort = static_cast<std::uint16_t>(number);
    else if (option == "--count" && number >= 1 && number <= 1e8) args.count = static_cast<int>(number);
    else if (option == "--connections" && number >= 1 && number <= 64) args.connections = static_cast<int>(number);
    else if (option == "--bytes") args.bytes = static_cast<std::uint64_t>(number);
    else if (option == "--seconds" && number > 0 && number <= 600) args.seconds = number;
    else if (option == "--size") args.size = static_cast<std::size_t>(number);
    else if (option == "--rate" && number > 0) args.rate = number;
    else if (option == "--phase" && number >= 1 && number <= 4e9) args.phase = static_cast<std::uint32_t>(number);
    else Fail("unknown option or value out of range: " + option + " " + value);
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t started = MonotonicNs();
  const Args args = Parse(argc, argv);
  if (args.command == "ready") {
    std::printf("probe started_ns=%lld\n", static_cast<long long>(started));
  } else if (args.command == "connect") {
    ConnectTimes(args);
  } else if (args.command == "download") {
    Download(args);
  } else if (args.command == "upload") {
    Upload(args);
  } else if (args.command == "rr") {
    RoundTrips(args);
  } else if (args.command == "flood") {
    Flood(args);
  } else {
    Fail("unknown command '" + args.command + "'");
  }
  std::fflush(stdout);
  return 0;
}
