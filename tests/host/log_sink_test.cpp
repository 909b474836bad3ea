// The log sinks and the counters every load thread adds to.
#include "host/log_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/sharded_counter.h"

namespace {

TEST(FileLogSink, LinesOfConcurrentThreadsStayWhole) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // file.
  const std::string path = ::testing::TempDir() + "log_sink_" + std::to_string(::getpid()) + ".log";
  {
    nwhost::FileLogSink sink;
    std::string error;
    ASSERT_TRUE(sink.Open(path, &error)) << error;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&sink, t] {
        // Long enough that a line written in pieces would show.
        const std::string body(300, static_cast<char>('a' + t));
        for (int i = 0; i < 500; ++i) sink.Write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + body);
      });
    }
    // The threads hold the sink by reference, so they must end before this scope destroys it; the
    // file is read back only after that.
    for (std::thread& thread : threads) thread.join();
  }
  std::ifstream in(path);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    ASSERT_EQ(line.size() - line.rfind(' ') - 1, 300u) << line.substr(0, 40);
    const char c = line.back();
    // Each thread writes its own letter, so any other letter in the body means two lines were
    // mixed.
    EXPECT_EQ(line.find_first_not_of(c, line.rfind(' ') + 1), std::string::npos) << line.substr(0, 40);
    seen.insert(line.substr(0, line.rfind(' ')));
  }
  // The set holds the text before each body, distinct per thread and index, so a lost line leaves
  // fewer than 4000.
  EXPECT_EQ(seen.size(), 8u * 500u);
  std::remove(path.c_str());
}

TEST(FileLogSink, UnwritablePathIsAnError) {
  nwhost::FileLogSink sink;
  std::string error;
  EXPECT_FALSE(sink.Open("/nonexistent-dir/x.log", &error));
  EXPECT_THAT(error, ::testing::HasSubstr("cannot write /nonexistent-dir/x.log"));
}

TEST(RecordingLogSink, KeepsEveryLineInOrder) {
  nwhost::RecordingLogSink sink;
  sink.Write("one");
  sink.Write("two");
  EXPECT_THAT(sink.Lines(), ::testing::ElementsAre("one", "two"));
}

TEST(ShardedCounter, SumsTheAddsOfManyThreads) {
  nwhost::ShardedCounter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 100; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < 1000; ++i) counter.Add();
      counter.Add(5);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each thread adds 1000 ones and a single 5, giving 100500 once all have been joined.
  EXPECT_EQ(counter.Load(), 100u * 1005u);
}

}  // namespace
