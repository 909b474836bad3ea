// The statistics interval: every interval closes a rate window and, with a
// statistics file, writes one JSON line to it; a last line when the program
// ends.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <cstdio>
#include <string>

#include "emulator/engine.h"

namespace nwemu {

class StatsFile {
 public:
  StatsFile(asio::io_context& io, Engine& engine);
  ~StatsFile();

  // Opens (truncates) `path`, which must be a regular file; false with the
  // reason in `error`.
  bool Open(const std::string& path, std::string* error);
  // Writes a line every `interval` (0: only the last one).
  void Start(Nanos interval);
  // The last line.
  void Finish();

 private:
  void Arm();
  void WriteLine();

  Engine& m_engine;
  asio::steady_timer m_timer;
  std::FILE* m_file = nullptr;
  std::string m_path;
  bool m_failed = false;  // a write failed, and the log said so
  Nanos m_interval = 0;
  Nanos m_next = 0;
};

}  // namespace nwemu
