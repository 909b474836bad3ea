// Where the plug-in's rendered log lines go. A sink writes each line as it
// comes and keeps nothing, so a run's memory does not grow with its length;
// the recording sink, which keeps them, is for tests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nwhost {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Called from any thread, concurrently; `line` has no newline.
  virtual void Write(std::string_view line) = 0;
};

// Appends to a file, one write per line: lines of concurrent threads never
// interleave and no lock is taken.
class FileLogSink final : public LogSink {
 public:
  FileLogSink() = default;
  ~FileLogSink() override;
  FileLogSink(const FileLogSink&) = delete;
  FileLogSink& operator=(const FileLogSink&) = delete;

  // Creates or empties `path` ("-": standard error). False with `*error` set
  // when it cannot be opened for writing.
  bool Open(const std::string& path, std::string* error);
  void Write(std::string_view line) override;

 private:
  int m_fd = -1;
  bool m_owned = false;
};

// Keeps every line, for tests.
class RecordingLogSink final : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

}  // namespace nwhost
