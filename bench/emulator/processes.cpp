/*
 * Starts the benchmark's helper programs and talks to them over pipes, with their error output
 * going to a log file. ChildProcess does the spawning, line reading and reaping; Emulator,
 * SocatRelay and HaproxyRelay each drive one. Emulator gathers its route ports until "ready" and
 * from then on gets one reply line for each message. The relays are given a port found by FreePort
 * and are tried again with another if they do not come to listen. Running pids are also noted in a
 * shared table, from which KillRunningChildren can end them.
 */
#include "processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "loopback.h"

// Handed to posix_spawn, so that the children inherit this program's environment.
extern char** environ;

namespace nwbench {

namespace {

// The children running now, so that a cut-off benchmark leaves none behind.
constexpr std::size_t kMaxChildren = 64;
// A 0 marks a free slot, which is how static storage starts out.
std::atomic<pid_t> g_children[kMaxChildren];

void Register(pid_t pid) {
  for (auto& slot : g_children) {
    // Set anew for each slot, because a failed exchange overwrites it with the pid found there.
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, pid)) return;
  }
}

// Called once a child has been reaped: the system may then give its pid to another process, which
// KillRunningChildren must not hit.
void Unregister(pid_t pid) {
  for (auto& slot : g_children) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

}  // namespace

void KillRunningChildren() {
  for (auto& slot : g_children) {
    const pid_t pid = slot.load();
    // Free slots must be passed over, as kill with 0 would signal this program's own process
    // group.
    if (pid > 0) ::kill(pid, SIGKILL);
  }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& stderrPath,
                         std::string* error) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of other children, which would otherwise hold them open and
  // delay the end of file. The copies made by dup2 in the child do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which stay alive until the spawn has returned.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  m_stderrPath = stderrPath;
  m_spawnedAt = MonotonicNs();
  // Returns the error number itself, hence strerror(rc) below. It does not search PATH, so argv[0]
  // has to be a path.
  const int rc = ::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
  // The child has its ends by now, so the parent closes its copies; with out[1] left open, reading
  // would never come to an end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    ::close(in[1]);
    ::close(out[0]);
    m_pid = -1;
    return false;
  }
  Register(m_pid);
  m_in = in[1];
  m_out = out[0];
  // The object can be started again, and lines left from an earlier child must not be taken for
  // the new one's.
  m_buffer.clear();
  return true;
}

// Lines already buffered are returned even if the time is up. Text without a newline stays in the
// buffer, and the call returns false when the output ends.
bool ChildProcess::ReadLine(std::string* line, int timeoutMs) {
  const std::int64_t deadline = MonotonicNs() + static_cast<std::int64_t>(timeoutMs) * 1'000'000;
  for (;;) {
    const auto newline = m_buffer.find('\n');
    if (newline != std::string::npos) {
      *line = m_buffer.substr(0, newline);
      m_buffer.erase(0, newline + 1);
      return true;
    }
    const std::int64_t left = deadline - MonotonicNs();
    if (m_out < 0 || left <= 0) return false;
    pollfd pfd{m_out, POLLIN, 0};
    // Rounded up, since poll counts whole milliseconds: 400000 ns left becomes 1, where 0 would
    // make the loop spin until the deadline.
    const int ready = ::poll(&pfd, 1, static_cast<int>(left / 1'000'000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(m_out, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    m_buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::Write(const std::string& text) {
  if (m_in < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(m_in, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Closes the pipes, asks with SIGTERM, and uses SIGKILL once the grace time is over. With no child
// left it only closes the pipes and returns -1, so it may be called repeatedly.
int ChildProcess::Stop(int graceMs) {
  if (m_in >= 0) ::close(m_in);
  if (m_out >= 0) ::close(m_out);
  m_in = m_out = -1;
  if (m_pid <= 0) return -1;
  int status = 0;
  ::kill(m_pid, SIGTERM);
  const std::int64_t deadline = MonotonicNs() + static_cast<std::int64_t>(graceMs) * 1'000'000;
  for (;;) {
    const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    // An error other than EINTR means that there is no such child to wait for, so the loop ends
    // there too.
    if (done == m_pid || (done < 0 && errno != EINTR)) break;
    if (MonotonicNs() > deadline) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Unregister(m_pid);
  m_pid = -1;
  return status;
}

// Waits without a time limit. The pid is cleared before Stop, which therefore closes the pipes and
// sends no signal.
int ChildProcess::Wait() {
  int status = -1;
  if (m_pid > 0) {
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    Unregister(m_pid);
    m_pid = -1;
  }
  Stop();
  return status;
}

// Reaps the child when it has ended, so its status is delivered only once; later calls return true
// and leave *status alone.
bool ChildProcess::Exited(int* status) {
  if (m_pid <= 0) return true;
  if (::waitpid(m_pid, status, WNOHANG) != m_pid) return false;
  Unregister(m_pid);
  m_pid = -1;
  return true;
}

bool Emulator::Start(const std::string& program, const std::string& script, const std::vector<std::string>& extra,
                     const std::string& stderrPath, std::string* error) {
  std::vector<std::string> argv{program, "--script", script};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!m_process.Start(argv, stderrPath, error)) return false;
  std::string line;
  while (m_process.ReadLine(&line, 5000)) {
    if (line == "ready") {
      m_readyAt = MonotonicNs();
      return true;
    }
    // route NAME tcp|udp ADDRESS:PORT (IPv6 in brackets: the port follows the last colon).
    std::istringstream words(line);
    std::string keyword, name, protocol, address;
    if (words >> keyword >> name >> protocol >> address && keyword == "route") {
      const auto colon = address.rfind(':');
      if (colon != std::string::npos)
        m_routes[name] = static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1)));
    }
  }
  // A child ended by a signal has no exit status and is reported as -1.
  const int status = m_process.Stop(200);
  *error = "no 'ready' from " + program + " (exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
           "): " + ReadTextFile(stderrPath, 600);
  return false;
}

// An unknown name gives 0, which is no port to connect to.
std::uint16_t Emulator::RoutePort(const std::string& name) const {
  const auto found = m_routes.find(name);
  return found == m_routes.end() ? 0 : found->second;
}

// Expects exactly one reply line even if the message has several, so replies pair up with messages
// by order. Error texts quote just the first line.
bool Emulator::Send(const std::string& message, std::string* reply, std::string* error) {
  if (!m_process.Write(message + "\n")) {
    *error = "the emulator's standard input is closed";
    return false;
  }
  if (!m_process.ReadLine(reply, 10000)) {
    *error = "no answer to '" + message.substr(0, message.find('\n')) + "': " + ReadTextFile(m_process.StderrPath(), 400);
    return false;
  }
  return true;
}

bool Emulator::Apply(const std::string& message, std::string* error) {
  std::string reply;
  if (!Send(message, &reply, error)) return false;
  if (reply == "ok") return true;
  *error = "'" + message.substr(0, message.find('\n')) + "' answered: " + reply;
  return false;
}

bool SocatRelay::Start(const std::string& program, std::uint16_t upstreamPort, const std::string& stderrPath,
                       std::string* error) {
  return Launch(program, false, upstreamPort, stderrPath, error);
}

bool SocatRelay::StartUdp(const std::string& program, std::uint16_t upstreamPort, const std::string& stderrPath,
                          std::string* error) {
  return Launch(program, true, upstreamPort, stderrPath, error);
}

bool SocatRelay::Launch(const std::string& program, bool udp, std::uint16_t upstreamPort,
                        const std::string& stderrPath, std::string* error) {
  // socat cannot report a port it took itself: try free ones until it binds.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = FreePort(udp);
    // UDP-LISTEN serves the first peer it hears from, which is the one
    // sender of the forwarding rows; -b takes datagrams of any size.
    const std::vector<std::string> argv =
        udp ? std::vector<std::string>{program, "-d", "-d", "-b", "65536",
                                       "UDP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                                       "UDP4:127.0.0.1:" + std::to_string(upstreamPort)}
            : std::vector<std::string>{
                  program, "-d", "-d", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,nodelay",
                  "TCP:127.0.0.1:" + std::to_string(upstreamPort) + ",nodelay"};
    // A program that cannot be started at all is not tried again, as another port would not help.
    if (!m_process.Start(argv, stderrPath, error)) return false;
    const std::int64_t deadline = MonotonicNs() + 3'000'000'000;
    // Readiness is read from the log, where -d -d makes socat announce it. A probe would not do
    // for UDP, as the probing socket would become the one peer that is served.
    while (MonotonicNs() < deadline) {
      // Each start truncates the log, so a match cannot stem from an earlier attempt.
      const std::string log = ReadTextFile(stderrPath, 100000);
      if (log.find("listening on") != std::string::npos) {
        m_port = port;
        return true;
      }
      int status = 0;
      // An early exit, for instance because the port was taken meanwhile, ends the wait and leads
      // to the next port.
      if (m_process.Exited(&status)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    *error = "socat did not listen: " + ReadTextFile(stderrPath, 300);
    // Needed before the next attempt, since Start overwrites the pid and the pipe ends.
    m_process.Stop(200);
  }
  return false;
}

bool HaproxyRelay::Start(const std::string& program, std::uint16_t upstreamPort, int threads, const std::string& dir,
                         const std::string& name, std::string* error) {
  if (::access(program.c_str(), X_OK) != 0) {
    *error = "no haproxy at " + program + " (Debian package haproxy)";
    return false;
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = FreePort(false);
    const std::string config = dir + "/" + name + ".cfg";
    // Written anew for each port, and closed at the end of the statement, before haproxy reads it.
    std::ofstream(config) << "global\n  nbthread " << threads << "\n  maxconn 4000\n"
                          << "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 120s\n"
                          << "  timeout server 120s\n"
                          << "frontend in\n  bind 127.0.0.1:" << port << "\n  default_backend out\n"
                          << "backend out\n  server up 127.0.0.1:" << upstreamPort << "\n";
    const std::string log = dir + "/" + name + ".log";
    // -db keeps haproxy in the foreground, so the pid that was spawned is the one to watch and
    // stop.
    if (!m_process.Start({program, "-db", "-f", config}, log, error)) return false;
    const std::int64_t deadline = MonotonicNs() + 3'000'000'000;
    while (MonotonicNs() < deadline) {
      // A connection that succeeds proves that the port is served; the temporary Fd closes it at
      // once.
      if (ConnectTcp("127.0.0.1", port).Valid()) {
        m_port = port;
        return true;
      }
      int status = 0;
      if (m_process.Exited(&status)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    *error = "haproxy did not listen: " + ReadTextFile(log, 300);
    m_process.Stop(200);
  }
  return false;
}

}  // namespace nwbench
