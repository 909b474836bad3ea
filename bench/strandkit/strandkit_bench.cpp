// Compares strandkit's slot access with pthread keys, in one run, and prints
// the time ratios at the end.
//
// Every measured call goes through the shared library's PLT (strandkit) or
// glibc's (pthread), so the compiler cannot see into either and cannot drop
// the call; the returned value is still fed to DoNotOptimize so the loop
// keeps a use of it (objdump -d shows one call per iteration). For
// instruction counts that do not drift on a noisy machine:
//   valgrind --tool=callgrind --callgrind-out-file=cg.out
//       ./strandkit_bench --benchmark_min_time=0.05
//   callgrind_annotate --inclusive=yes --tree=calling cg.out
//       bench/strandkit/strandkit_bench.cpp | grep '=>'
// (each command on one line)
// and divide each callee's inclusive Ir by its call count.
#include "strandkit/strandkit.h"

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

void* token(uintptr_t n) { return reinterpret_cast<void*>(n); }

// A slot and a key both in use, with a value stored on the benchmark thread.
struct Fixtures {
  int32_t slot = -1;
  pthread_key_t key{};
  bool key_ok = false;
  Fixtures() {
    slot = mtls_alloc();
    key_ok = pthread_key_create(&key, nullptr) == 0;
  }
  ~Fixtures() {
    mtls_free(slot);
    if (key_ok) {
      pthread_key_delete(key);
    }
  }
  Fixtures(const Fixtures&) = delete;
  Fixtures& operator=(const Fixtures&) = delete;
};

Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

void BM_mtls_get(benchmark::State& state) {
  const int32_t slot = fixtures().slot;
  mtls_set(slot, token(1));
  for (auto _ : state) {
    void* v = mtls_get(slot);
    benchmark::DoNotOptimize(v);
  }
}

void BM_pthread_getspecific(benchmark::State& state) {
  const pthread_key_t key = fixtures().key;
  pthread_setspecific(key, token(1));
  for (auto _ : state) {
    void* v = pthread_getspecific(key);
    benchmark::DoNotOptimize(v);
  }
}

void BM_mtls_set(benchmark::State& state) {
  const int32_t slot = fixtures().slot;
  uintptr_t n = 0;
  for (auto _ : state) {
    int32_t r = mtls_set(slot, token(++n));
    benchmark::DoNotOptimize(r);
  }
}

void BM_pthread_setspecific(benchmark::State& state) {
  const pthread_key_t key = fixtures().key;
  uintptr_t n = 0;
  for (auto _ : state) {
    int r = pthread_setspecific(key, token(++n));
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_mtls_get);
BENCHMARK(BM_pthread_getspecific);
BENCHMARK(BM_mtls_set);
BENCHMARK(BM_pthread_setspecific);

// Passes every run on to the console and keeps the least CPU time per
// iteration of each benchmark (over --benchmark_repetitions), the figure
// least disturbed by a noisy machine, for the final ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With --benchmark_report_aggregates_only only the aggregates come
      // here; their median is then the figure (it is never below the least
      // single repetition, so taking the least of both is right either way).
      const bool single = run.run_type == Run::RT_Iteration && run.iterations > 0;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!single && !median) {
        continue;
      }
      const double ns = run.GetAdjustedCPUTime();
      const auto [it, added] = cpu_ns_.try_emplace(run.run_name.function_name, ns);
      if (!added && ns < it->second) {
        it->second = ns;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatio(const char* what, const std::string& mine,
                  const std::string& theirs) const {
    const auto a = cpu_ns_.find(mine);
    const auto b = cpu_ns_.find(theirs);
    if (a == cpu_ns_.end() || b == cpu_ns_.end() || b->second <= 0.0) {
      return; // filtered out
    }
    std::printf("mtls/pthread ratio (%s): %.3f\n", what, a->second / b->second);
  }

private:
  std::map<std::string, double> cpu_ns_;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  if (fixtures().slot < 0 || !fixtures().key_ok) {
    std::fprintf(stderr, "could not allocate a slot or a pthread key\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("get", "BM_mtls_get", "BM_pthread_getspecific");
  reporter.PrintRatio("set", "BM_mtls_set", "BM_pthread_setspecific");
  benchmark::Shutdown();
  return 0;
}
