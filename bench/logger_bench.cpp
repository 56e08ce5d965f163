// What logging costs: the caller's side of one Logger call, which must not include
// the disk, and how many lines per second the locked, fsynced writer sustains.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "diagnostics/logger.h"
#include "diagnostics/support_log_file_writer.h"
#include "scratch_folder.h"

namespace murmurel::logger_bench {
namespace {

namespace fs = std::filesystem;
using bench::ScratchFolder;
// tmpfs keeps the background appends cheap, so the queue stays short and what is
// measured is the caller's path alone.
using bench::memoryBackedFolder;

Logger::Options loggerOptions(const fs::path& folder) {
  Logger::Options options;
  options.logFolder = folder;
  options.homePath = "/home/bench";
  options.systemLog = std::make_shared<NullSystemLogSink>();
  return options;
}

const nlohmann::json& typicalData() {
  static const nlohmann::json data{{"request_id", "1A2B3C4D"}, {"sample_count", 48000}, {"asr_ms", 212},
                                   {"reused", true}, {"model", "/home/bench/.local/share/MURMUREL/x.bin"}};
  return data;
}

void BM_LoggerCallerCost(benchmark::State& state) {
  ScratchFolder folder(memoryBackedFolder());
  Logger logger(loggerOptions(folder.path()), FileSystem::standard(), WallClock::instance(), TaskPool::shared());
  std::int64_t sinceFlush = 0;
  for (auto _ : state) {
    logger.info(Logger::Component::service, "eager_asr_snapshot", typicalData());
    if (++sinceFlush == 4096) {
      state.PauseTiming();
      logger.flush();
      sinceFlush = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerCallerCost);

// The same call while another process holds the log's file lock, so no append can
// finish: the caller's cost must stay where it was.
void BM_LoggerCallerCostWhileFileIsBlocked(benchmark::State& state) {
  ScratchFolder folder(memoryBackedFolder());
  Logger logger(loggerOptions(folder.path()), FileSystem::standard(), WallClock::instance(), TaskPool::shared());
  logger.flush();
  int holder = ::open((folder.path() / "app.log.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (holder < 0 || ::flock(holder, LOCK_EX) != 0) {
    state.SkipWithError("could not take the log lock");
    return;
  }
  for (auto _ : state) {
    logger.info(Logger::Component::service, "eager_asr_snapshot", typicalData());
  }
  state.SetItemsProcessed(state.iterations());
  ::close(holder);
  logger.flush();
}
BENCHMARK(BM_LoggerCallerCostWhileFileIsBlocked)->Iterations(100000);

void BM_LoggerBuildEntry(benchmark::State& state) {
  ScratchFolder folder(memoryBackedFolder());
  Logger logger(loggerOptions(folder.path()), FileSystem::standard(), WallClock::instance(), TaskPool::shared());
  for (auto _ : state) {
    benchmark::DoNotOptimize(logger.buildEntry(Logger::Level::info, Logger::Component::service,
                                               "eager_asr_snapshot", std::nullopt, &typicalData()));
  }
}
BENCHMARK(BM_LoggerBuildEntry);

// Sustained appends through the writer: open, lock, size check, write, fsync and
// close per line, with rotation at the application's 1,000,000 bytes. The argument
// chooses the folder: 0 the temporary folder (a real disk), 1 tmpfs.
void BM_WriterSustainedLines(benchmark::State& state) {
  ScratchFolder folder(state.range(0) == 0 ? fs::temp_directory_path() : memoryBackedFolder());
  SupportLogFileWriter writer(folder.path() / "app.log", 1'000'000, 2, FileSystem::standard());
  const std::string line =
      R"({"cmp":"service","lvl":"info","msg":"eager_asr_snapshot","sample_count":48000,"ts":"2026-12-14T05:49:01.123Z"})";
  for (auto _ : state) {
    if (!writer.appendLine(line)) {
      state.SkipWithError("append failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size() + 1));
}
BENCHMARK(BM_WriterSustainedLines)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace murmurel::logger_bench
