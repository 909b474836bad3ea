// http: GET of one path, again and again, on one kept-alive connection of
// the generator's own HTTP client. Time to first byte is until the status
// line and headers are in; the full time until the last byte of the body.
#include <algorithm>
#include <atomic>
#include <thread>

#include "traffic/generators.h"
#include "traffic/http_client.h"
#include "traffic/wire.h"

namespace nwtraffic {
namespace {

class Http final : public Generator {
 public:
  explicit Http(const GeneratorSettings& settings) : m_settings(settings), m_client(settings.target, 1000) {
    m_originNs = settings.originNs;
  }

  void Run(std::int64_t untilNs, std::size_t phase, ThreadRecorder& recorder) override {
    while (MonotonicNs() < untilNs && !m_aborted.load()) {
      if (m_retryNs > MonotonicNs()) {
        const std::int64_t wait = std::min(untilNs, m_retryNs) - MonotonicNs();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        continue;
      }
      const std::int64_t start = MonotonicNs();
      HttpResponse response;
      std::string error;
      const bool answered = m_client.Get(m_settings.path, m_settings.timeoutUs, &m_aborted, &response, &error);
      const std::int64_t end = MonotonicNs();
      if (m_aborted.load()) return;  // cut at the end of the run: neither answered nor failed
      if (!answered) {
        Fail(phase, end, "http: " + error, recorder);
      } else if (response.status != 200) {
        Fail(phase, end, "http: status " + std::to_string(response.status) + " for " + m_settings.path, recorder);
      } else {
        PhaseStats& stats = recorder.Phase(phase);
        stats.ttfbUs.Record(static_cast<std::uint64_t>((response.headersNs - start) / 1000));
        recorder.Bytes(phase, AtUs(end), response.bodyBytes);
        recorder.Rtt(phase, AtUs(end), static_cast<std::uint64_t>((end - start) / 1000));
      }
    }
  }

  void Abort() override { m_aborted.store(true); }

 private:
  void Fail(std::size_t phase, std::int64_t now, const std::string& why, ThreadRecorder& recorder) {
    recorder.Error(phase, AtUs(now), why);
    m_retryNs = now + m_settings.retryUs * 1000;
  }

  GeneratorSettings m_settings;
  HttpClient m_client;
  std::int64_t m_retryNs = 0;
  std::atomic<bool> m_aborted{false};
};

}  // namespace

std::unique_ptr<Generator> MakeHttp(const GeneratorSettings& settings) { return std::make_unique<Http>(settings); }

}  // namespace nwtraffic
