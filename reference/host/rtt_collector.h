// The relay round trips of all load threads. A thread keeps its samples in a
// small batch of its own and hands it over when it is full and when the
// thread ends: a lock once per batch, and a few hundred bytes per thread
// whatever the samples (a histogram per thread grows with its largest one).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "metrics/histogram.h"

namespace nwhost {

class RttCollector {
 public:
  class Batch {
   public:
    explicit Batch(RttCollector& owner) : m_owner(owner) {}
    ~Batch() { Flush(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    void Record(std::uint64_t us) {
      m_samples[m_count++] = static_cast<std::uint32_t>(std::min<std::uint64_t>(us, UINT32_MAX));
      if (m_count == kSize) Flush();
    }

   private:
    static constexpr std::size_t kSize = 64;
    void Flush() {
      if (m_count == 0) return;
      std::lock_guard<std::mutex> lock(m_owner.m_mutex);
      for (std::size_t i = 0; i < m_count; ++i) m_owner.m_histogram.Record(m_samples[i]);
      m_count = 0;
    }
    RttCollector& m_owner;
    std::uint32_t m_samples[kSize];
    std::size_t m_count = 0;
  };

  nwmetrics::Histogram Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::move(m_histogram);
  }

 private:
  std::mutex m_mutex;
  nwmetrics::Histogram m_histogram;
};

}  // namespace nwhost
