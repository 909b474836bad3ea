// The program on its own: bound routes and "ready" on standard output, then
// controller messages read from standard input, one per line, except that a
// "profile NAME" block runs to its "end" line. Each message is answered with
// one line: "ok", "error: line L, column C: REASON", or the statistics JSON.
// The end of standard input stops the reading only; a signal ends the
// program.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "controller.h"
#include "engine.h"

namespace nwemu {

// Splits standard input's lines into messages.
class MessageAssembler {
 public:
  // Takes one line (without its newline); true when a message is complete,
  // then in `message`.
  bool AddLine(const std::string& line, std::string* message);

 private:
  std::string m_pending;
  bool m_inBlock = false;
};

// The one-line answer to a message: "ok", "error: ..." or the statistics,
// with its newline.
std::string AnswerLine(const Reply& reply);

class Standalone {
 public:
  Standalone(asio::io_context& io, Controller& controller, int inputFd, std::FILE* output);
  ~Standalone();

  // Prints the routes and "ready", then reads messages.
  void Start(const std::vector<BoundRoute>& routes);

 private:
  void Read();
  void Answer(const std::string& message);

  Controller& m_controller;
  asio::posix::stream_descriptor m_input;
  std::FILE* m_output;
  std::string m_line;
  MessageAssembler m_assembler;
  char m_buffer[4096];
};

}  // namespace nwemu
