/*
 * Answers controller messages that arrive as lines on an input descriptor. Start prints the routes
 * and "ready" before the first Read, so they come ahead of any answer. Read then arms itself again
 * after each chunk, MessageAssembler joins lines into messages, and Answer hands each one to the
 * controller and flushes the reply.
 */
#include "standalone.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace nwemu {
namespace {

// The first word of a line, past blanks.
std::string_view FirstWord(std::string_view line) {
  const auto start = line.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  line.remove_prefix(start);
  // A '#' also ends the word, so "end# note" still closes a block.
  const auto end = line.find_first_of(" \t\r#");
  return line.substr(0, end);
}

}  // namespace

bool MessageAssembler::AddLine(const std::string& line, std::string* message) {
  const auto word = FirstWord(line);
  if (!m_inBlock && word == "profile") m_inBlock = true;
  m_pending += line;
  m_pending += '\n';
  if (m_inBlock && word != "end") return false;
  m_inBlock = false;
  *message = std::move(m_pending);
  // The content of a moved-from string is unspecified, so it is cleared before the next message.
  m_pending.clear();
  return true;
}

// dup gives the stream a descriptor of its own; closing it leaves the caller's open.
Standalone::Standalone(asio::io_context& io, Controller& controller, int inputFd, std::FILE* output)
    : m_controller(controller), m_input(io, ::dup(inputFd)), m_output(output) {}

Standalone::~Standalone() {
  asio::error_code ignored;
  m_input.close(ignored);
}

void Standalone::Start(const std::vector<BoundRoute>& routes) {
  for (const auto& route : routes) std::fprintf(m_output, "%s\n", route.Line().c_str());
  std::fputs("ready\n", m_output);
  std::fflush(m_output);
  Read();
}

void Standalone::Read() {
  m_input.async_read_some(asio::buffer(m_buffer), [this](const asio::error_code& ec, std::size_t n) {
    if (ec) return;  // the end of input (or an error): stop reading, keep serving
    for (std::size_t i = 0; i < n; ++i) {
      if (m_buffer[i] != '\n') {
        // A line cut by the end of the buffer stays in `m_line` until a later read completes it.
        m_line += m_buffer[i];
        continue;
      }
      std::string message;
      if (m_assembler.AddLine(m_line, &message)) Answer(message);
      m_line.clear();
    }
    Read();
  });
}

std::string AnswerLine(const Reply& reply) {
  if (reply.status != 0) return "error: " + reply.text + "\n";
  if (reply.hasStats) return reply.text + "\n";
  return "ok\n";
}

void Standalone::Answer(const std::string& message) {
  std::fputs(AnswerLine(m_controller.Handle(message)).c_str(), m_output);
  std::fflush(m_output);
}

}  // namespace nwemu
