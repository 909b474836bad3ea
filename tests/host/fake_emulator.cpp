// A stand-in for the emulation program that speaks the newer channel: its
// ready packet names the routes given with -fake_route, and its acks carry a
// status and a reply (or, with -fake_plain_ack, the older 9-byte ack).
//
// With -fake_orphan it first starts a child of its own that outlives it
// (30 s at most), as a badly behaved program might.
//
// Messages: empty or comment-only lines are applied (status 0); "stats"
// answers a statistics line; "reject N WHY" answers status N with WHY;
// "sleep MS" is applied, its ack sent only after MS milliseconds; any other
// text does not parse (status 1).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "channel/packets.h"
#include "channel/protocol.h"

namespace {

bool CommentOnly(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos && line[first] != '#') return false;
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return true;
}

void Answer(std::string_view message, std::int32_t* status, std::string* reply) {
  *status = 0;
  reply->clear();
  if (CommentOnly(message)) return;
  if (message == "stats") {
    *reply = R"({"t_us":1,"profile":"lan","routes":[]})";
  } else if (message.rfind("sleep ", 0) == 0) {
    ::usleep(static_cast<useconds_t>(std::atoi(std::string(message.substr(6)).c_str())) * 1000);
  } else if (message.rfind("reject ", 0) == 0) {
    const std::string rest(message.substr(7));
    char* end = nullptr;
    *status = static_cast<std::int32_t>(std::strtol(rest.c_str(), &end, 10));
    *reply = std::string(end != nullptr && *end == ' ' ? end + 1 : "");
  } else {
    *status = 1;
    *reply = "line 1, column 1: expected a controller command";
  }
}

}  // namespace

int main(int argc, char** argv) {
  int controlFd = nwchan::kControlFd;
  int serviceFd = nwchan::kServiceFd;
  bool plainAck = false;
  std::vector<nwchan::BoundRoute> routes;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-fake_route" && i + 1 < argc) {
      for (auto& route : nwchan::ParseReadyRoutes(argv[++i])) routes.push_back(std::move(route));
    } else if (arg == "-fake_plain_ack") {
      plainAck = true;
    } else if (arg == "-fake_orphan") {
      if (::fork() == 0) {
        ::close_range(3, ~0U, 0);
        ::alarm(30);
        for (;;) ::pause();
      }
    } else if (arg == nwchan::kOptControlFd && i + 1 < argc) {
      controlFd = std::atoi(argv[++i]);
    } else if (arg == nwchan::kOptServiceFd && i + 1 < argc) {
      serviceFd = std::atoi(argv[++i]);
    }
  }
  const std::string ready = nwchan::EncodeReady(routes);
  if (::send(controlFd, ready.data(), ready.size(), MSG_NOSIGNAL) < 0) return nwchan::kStartFailureExit;

  std::vector<char> packet(nwchan::kMaxPayload + 1);
  std::uint64_t count = 0;
  for (;;) {
    pollfd fds[2] = {{controlFd, POLLIN, 0}, {serviceFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(controlFd, packet.data(), packet.size(), 0);
      if (n <= 0 || nwchan::IsStop(std::string_view(packet.data(), static_cast<std::size_t>(n)))) return 0;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(serviceFd, packet.data(), packet.size(), 0);
      if (n <= 0) return 0;
      const std::string_view got(packet.data(), static_cast<std::size_t>(n));
      std::string_view text;
      if (nwchan::DecodeOpen(got, &text)) {
        const std::string answer = nwchan::EncodeOpenAnswer(text == nwchan::kServiceName);
        ::send(serviceFd, answer.data(), answer.size(), MSG_NOSIGNAL);
      } else if (nwchan::DecodeMessage(got, &text)) {
        nwchan::Ack ack{++count, 0, {}};
        Answer(text, &ack.status, &ack.reply);
        // An emulator of the older channel: the count alone.
        if (plainAck) ack = {count, 0, {}};
        const std::string answer = nwchan::EncodeAck(ack);
        ::send(serviceFd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
  }
}
