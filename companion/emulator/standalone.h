// The program on its own: bound routes and "ready" on standard output, then
// controller messages read from standard input, one per line, except that a
// "profile NAME" block runs to its "end" line. Each message is answered with
// one line: "ok", "error: line L, column C: REASON", or the statistics JSON.
// The end of standard input stops the reading only; a signal ends the
// program.
//
// Neither stream can stall the program: answers are queued and written as
// standard output takes them, and input is not read while that queue is full;
// input keeps at most what one message may hold (a longer one is refused
// whole, with the parser's reason).
#pragma once

#include <asio/io_context.hpp>

#include <string>
#include <vector>

#include "emulator/message_applier.h"
#include "emulator/engine.h"
#include "emulator/os/input_stream.h"
#include "emulator/output_queue.h"

namespace nwemu {

// Splits standard input's lines into messages.
class MessageAssembler {
 public:
  // Takes one line (without its newline); true when a message is complete,
  // then in `message`.
  bool AddLine(const std::string& line, std::string* message);
  // How many more bytes the message in progress may keep: one past the
  // longest message, so that the parser still sees that it is too long.
  std::size_t Room() const;

 private:
  std::string m_pending;
  bool m_inBlock = false;
};

// The one-line answer to a message: "ok", "error: ..." or the statistics,
// with its newline.
std::string AnswerLine(const Reply& reply);

class Standalone {
 public:
  Standalone(asio::io_context& io, MessageApplier& controller, int inputFd, int outputFd);
  ~Standalone();

  // Prints the routes and "ready", then reads messages.
  void Start(const std::vector<BoundRoute>& routes);

 private:
  void Read();
  void Take(const char* data, std::size_t size);
  void Answer(const std::string& message);

  MessageApplier& m_applier;
  os::InputStream m_input;
  OutputQueue m_output;
  bool m_reading = false;
  bool m_inputEnded = false;
  std::string m_line;
  MessageAssembler m_assembler;
  std::vector<BoundRoute> m_routes;  // for `show`
  char m_buffer[4096];
};

}  // namespace nwemu
