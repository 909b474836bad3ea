#include "emulator/standalone.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "wanscript/parser.h"
#include "emulator/interactive.h"

namespace nwemu {
namespace {

// The first word of a line, past blanks.
std::string_view FirstWord(std::string_view line) {
  const auto start = line.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  line.remove_prefix(start);
  const auto end = line.find_first_of(" \t\r#");
  return line.substr(0, end);
}

}  // namespace

bool MessageAssembler::AddLine(const std::string& line, std::string* message) {
  const auto word = FirstWord(line);
  if (!m_inBlock && word == "profile") m_inBlock = true;
  m_pending.append(line, 0, Room());
  if (Room() > 0) m_pending += '\n';
  if (m_inBlock && word != "end") return false;
  m_inBlock = false;
  *message = std::move(m_pending);
  m_pending.clear();
  return true;
}

std::size_t MessageAssembler::Room() const {
  constexpr std::size_t kKept = wanscript::kMaxMessageBytes + 1;
  return m_pending.size() < kKept ? kKept - m_pending.size() : 0;
}

Standalone::Standalone(asio::io_context& io, MessageApplier& controller, int inputFd, int outputFd)
    : m_applier(controller), m_input(io, inputFd), m_output(io, outputFd, [this] { Read(); }) {}

Standalone::~Standalone() {
  asio::error_code ignored;
  m_input.close(ignored);
}

void Standalone::Start(const std::vector<BoundRoute>& routes) {
  m_routes = routes;
  std::string lines;
  for (const auto& route : routes) lines += route.Line() + "\n";
  m_output.Write(lines + "ready\n");
  Read();
}

void Standalone::Read() {
  // One read at a time (the buffer is being taken apart while m_reading),
  // and answers that standard output has not taken yet hold the reading back.
  if (m_reading || m_inputEnded || m_output.Full()) return;
  m_reading = true;
  m_input.async_read_some(asio::buffer(m_buffer), [this](const asio::error_code& ec, std::size_t n) {
    if (ec) {  // the end of input (or an error): stop reading, keep serving
      m_reading = false;
      m_inputEnded = true;
      return;
    }
    Take(m_buffer, n);
    m_reading = false;
    Read();
  });
}

std::string AnswerLine(const Reply& reply) {
  if (reply.status != 0) return "error: " + reply.text + "\n";
  if (reply.hasStats) return reply.text + "\n";
  return "ok\n";
}

void Standalone::Take(const char* data, std::size_t size) {
  while (size > 0) {
    const auto* newline = static_cast<const char*>(std::memchr(data, '\n', size));
    const std::size_t length = newline != nullptr ? static_cast<std::size_t>(newline - data) : size;
    // Bytes past what the message may hold are not kept: it is refused
    // anyway. A line's start is, for its first word (the end of a block).
    const std::size_t room = std::max<std::size_t>(m_assembler.Room(), 256);
    if (m_line.size() < room) m_line.append(data, std::min(length, room - m_line.size()));
    if (newline == nullptr) return;
    std::string message;
    if (m_assembler.AddLine(m_line, &message)) Answer(message);
    m_line.clear();
    data += length + 1;
    size -= length + 1;
  }
}

void Standalone::Answer(const std::string& message) {
  if (const auto local = InteractiveAnswer(message, m_applier, m_routes)) {
    m_output.Write(*local + "\n");
    return;
  }
  m_output.Write(AnswerLine(m_applier.Handle(message)));
}

}  // namespace nwemu
