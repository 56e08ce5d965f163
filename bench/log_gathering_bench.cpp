// What preparing an upload costs: the cut to the upload limit, which walks from the
// end and so should not grow with the text, and gathering three full log files.

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/iso8601.h"
#include "base/task_pool.h"
#include "diagnostics/crash_report_collector.h"
#include "diagnostics/log_gathering.h"
#include "diagnostics/logger.h"
#include "scratch_folder.h"

namespace murmurel::log_gathering_bench {
namespace {

namespace fs = std::filesystem;

// Log lines of about 160 bytes with some non-ASCII text, `bytes` in all.
std::string logText(std::size_t bytes, SystemTime ts) {
  // Appends whole copies of one line until another copy would pass `bytes`. The text is therefore
  // at most `bytes` long, and empty if `bytes` is shorter than one line.
  std::string text;
  const std::string line = "{\"ts\":\"" + formatIso8601Milliseconds(ts) +
                           "\",\"lvl\":\"info\",\"cmp\":\"service\",\"msg\":\"eager_asr_snapshot\","
                           "\"text\":\"caf\xC3\xA9 na\xC3\xAFve \xF0\x9F\x91\x8D\",\"sid\":\"AB12CD34\"}\n";
  while (text.size() + line.size() <= bytes) text += line;
  return text;
}

void BM_CapToUploadLimit(benchmark::State& state) {
  // A fixed timestamp makes every line and the text the same on every run.
  const std::string text = logText(static_cast<std::size_t>(state.range(0)), SystemTime(std::chrono::seconds(1772373909)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(DiagnosticLogGathering::cappedLogPayloadForUpload(
        text, static_cast<std::int64_t>(DiagnosticLogGathering::kUploadLimitBytes)));
  }
  // Counts the requested size for each iteration, not text.size().
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// The arguments are 4 MiB, 16 MiB and 64 MiB of text, all cut to the same upload limit.
BENCHMARK(BM_CapToUploadLimit)->Arg(2 << 20)->Arg(8 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

void BM_GatherThreeFullLogFiles(benchmark::State& state) {
  const bench::ScratchFolder scratch;
  const fs::path& folder = scratch.path();
  const SystemTime now(std::chrono::seconds(1772373909));
  // Three files of up to 1,000,000 bytes each, all stamped one hour before `now`.
  for (const char* name : {"app.log.2", "app.log.1", "app.log"}) {
    std::ofstream(folder / name, std::ios::binary) << logText(1'000'000, now - std::chrono::hours(1));
  }
  // The manual clock stays at `now`, so the log lines are always one hour old.
  ManualClock clock(now.time_since_epoch());
  // The logger writes to its own subfolder, so its output is kept apart from the three gathered
  // files.
  Logger logger(Logger::Options{folder / "own-log", "", nullptr}, FileSystem::standard(), clock, TaskPool::shared());
  CrashReportCollector collector(logger, {{}, "", CrashReportCollector::kMaxSummaryCharacters});
  const DiagnosticLogGathering gathering(collector, clock, {folder});
  for (auto _ : state) benchmark::DoNotOptimize(gathering.gatherLogs());
  // Reports a nominal 3,000,000 bytes per gathering.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3'000'000);
}
BENCHMARK(BM_GatherThreeFullLogFiles)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murmurel::log_gathering_bench
