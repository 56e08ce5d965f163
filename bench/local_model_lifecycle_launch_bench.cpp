// A read-only launch of the local models, from nothing to ready, on an installed model
// set: the lifecycle system bootstraps read-only components over the managed store
// (under its deadline), inspects the selected set (the recorded proof is trusted without
// hashing) and activates it in a fresh worker process with the deterministic engines.
// Each launch starts a new worker, as the application does; the worker's share (its
// start and model load, the coordinator's initialize) is reported apart.
//
// Set up once: a private home (HOME and the XDG variables point into it for the run,
// so the worker sees the same folders) with three model files of a few kilobytes
// installed by a writable install from memory.
//
//   build/default/bench/murmurel_benchmarks --benchmark_filter=^BM_LifecycleReadOnlyLaunch

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/background_executor.h"
#include "base/clock.h"
#include "base/file_system.h"
#include "base/sha256.h"
#include "diagnostics/logger.h"
#include "local_model/lifecycle/local_model_lifecycle_system.h"
#include "local_model/storage/local_model_storage_descriptor.h"
#include "native_runtime/native_runtime_coordinator.h"
#include "platform/linux/native_worker_process_transport.h"
#include "scratch_folder.h"

namespace murmurel::local_model_lifecycle_launch_bench {
namespace {

using namespace std::chrono_literals;
using Kind = LocalModelArtifactKind;
using Seconds = std::chrono::duration<double>;

// The number of launches timed, which is also the sample count behind the median and p90 counters.
constexpr int kLaunches = 20;

// Makes deterministic bytes: a 32-bit xorshift state is seeded from seed, and each byte is the low
// 8 bits of the state after three shift-xor steps. The same seed always gives the same bytes, so
// digests repeat from run to run.
std::string patternBytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state & 0xff);
  }
  return bytes;
}

// Three small model files and the catalog that pins them.
struct Models {
  // The key is the lowercase hex digest that the catalog pins, and MemoryDownloader looks bytes up
  // by it. at() throws for a digest that is not here.
  std::map<std::string, std::string> bySha256;
  LocalModelPinnedCatalog catalog;

  // Seeds 1, 2 and 3 give files of 4096, 8192 and 12288 bytes, one per kind. Each catalog entry
  // records its file's exact size and SHA-256, so the install's verification passes on these
  // bytes.
  Models() {
    const std::string revision = "0123456789abcdef0123456789abcdef01234567";
    std::uint32_t seed = 1;
    for (const Kind kind : {Kind::speechRecognition, Kind::voiceActivityDetection, Kind::textPolish}) {
      std::string bytes = patternBytes(4096 * seed, seed);
      const std::string digest =
          sha256Hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
      catalog.artifacts.push_back({kind, revision, "https://models.invalid/m/resolve/" + revision + "/model.bin",
                                   static_cast<std::int64_t>(bytes.size()), digest});
      bySha256[digest] = std::move(bytes);
      ++seed;
    }
    catalog.fingerprint = std::string(64, 'e');
  }
};

// Hands over the pinned bytes from memory in a file without a name.
class MemoryDownloader final : public LocalModelPinnedArtifactDownloading {
 public:
  MemoryDownloader(const Models& models, std::filesystem::path folder) : models_(models), folder_(std::move(folder)) {}

  // O_TMPFILE makes an unnamed file inside folder_. The fd is given to its owning descriptor
  // before the write. A single write call must write every byte, and a short write is thrown as an
  // error. The progress callback is never called.
  LocalModelOwnedDownloadedFile download(std::stop_token, const LocalModelPinnedArtifact& artifact,
                                         const Progress&) override {
    const std::string& bytes = models_.bySha256.at(artifact.sha256);
    const int fd = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "O_TMPFILE");
    LocalModelStorageOwnedDescriptor descriptor(FileSystem::standard(), fd);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::system_error(errno, std::generic_category(), "write");
    }
    return LocalModelOwnedDownloadedFile(std::move(descriptor));
  }

 private:
  const Models& models_;
  std::filesystem::path folder_;
};

// Accepts the runtime's state reports and drops them.
class NoHeartbeat final : public NativeRuntimeCrashDiagnosticsRecording {
 public:
  void updateNativeRuntime(NativeRuntimeState, std::string_view, std::optional<NativeASRRequestKind>,
                           std::int64_t) override {}
};

// The application's coordinator over a fresh worker process, timing its initialize.
class TimedCoordinator final : public NativeRuntimeCoordinating {
 public:
  // transports_ is declared before coordinator_, so it exists when the coordinator is built from
  // its transport factory. Every transport starts the deterministic worker executable.
  TimedCoordinator(Logger& logger, NoHeartbeat& heartbeat)
      : transports_(logger, TaskPool::shared(), NativeWorkerProcessOptions{MURMUREL_DETERMINISTIC_WORKER, {}, 2000ms}),
        coordinator_(NativeRuntimeCoordinator::makeForApplication(transports_.transportFactory(), heartbeat, logger,
                                                                  TaskPool::shared(), MonotonicClock::instance())) {}
  // The coordinator is reset first, so the wait for all transports to close happens once it is
  // gone and before transports_ itself is destroyed.
  ~TimedCoordinator() override {
    coordinator_.reset();
    transports_.waitUntilAllClosed();
  }

  // Only the initialize and restart overloads that take a configuration are timed. The
  // parameterless ones just forward, so workerTime covers only the configured starts.
  NativeRuntimeHealth initialize(std::stop_token token,
                                 const std::optional<NativeModelRuntimeConfiguration>& configuration) override {
    const auto started = std::chrono::steady_clock::now();
    auto health = coordinator_->initialize(std::move(token), configuration);
    workerTime += std::chrono::steady_clock::now() - started;
    return health;
  }
  NativeRuntimeHealth initialize(std::stop_token token) override { return coordinator_->initialize(std::move(token)); }
  NativeRuntimeHealth restart(std::stop_token token,
                              const std::optional<NativeModelRuntimeConfiguration>& configuration) override {
    const auto started = std::chrono::steady_clock::now();
    auto health = coordinator_->restart(std::move(token), configuration);
    workerTime += std::chrono::steady_clock::now() - started;
    return health;
  }
  NativeRuntimeHealth restart(std::stop_token token) override { return coordinator_->restart(std::move(token)); }
  NativeShutdownResponse shutdown(std::stop_token token) override { return coordinator_->shutdown(std::move(token)); }
  void refuseStartsForGood() override { coordinator_->refuseStartsForGood(); }
  NativeShutdownResponse shutdownForGood(std::stop_token token) override {
    return coordinator_->shutdownForGood(std::move(token));
  }
  bool areStartsRefusedForGood() const override { return coordinator_->areStartsRefusedForGood(); }
  NativeTranscriptionResponse transcribeFinal(std::stop_token token, const TranscriptionRequest& request) override {
    return coordinator_->transcribeFinal(std::move(token), request);
  }
  NativeTranscriptionResponse tryTranscribeEager(std::stop_token token, const TranscriptionRequest& request) override {
    return coordinator_->tryTranscribeEager(std::move(token), request);
  }
  NativePolishResponse polish(std::stop_token token, const NativePolishRequest& request) override {
    return coordinator_->polish(std::move(token), request);
  }
  NativeRuntimeHealth lastHealth() const override { return coordinator_->lastHealth(); }

  // Starts at zero for each coordinator. The benchmark makes a new coordinator per launch and
  // subtracts this sum from the launch's elapsed time.
  std::chrono::steady_clock::duration workerTime{};

 private:
  NativeWorkerProcessTransportFactory transports_;
  std::unique_ptr<NativeRuntimeCoordinator> coordinator_;
};

// The home, its folders and one installed model set.
class Installed {
 public:
  // The environment variables are set before AppPaths::fromEnvironment reads them, so every path
  // resolves inside the private home. setenv with 1 overwrites existing values for the whole
  // process.
  Installed() {
    const auto& home = folder_.path();
    for (const auto& [name, sub] : {std::pair{"HOME", ""}, {"XDG_DATA_HOME", ".local/share"},
                                    {"XDG_STATE_HOME", ".local/state"}, {"XDG_CACHE_HOME", ".cache"},
                                    {"XDG_CONFIG_HOME", ".config"}}) {
      const auto path = *sub == '\0' ? home : home / sub;  // no trailing slash on HOME
      std::filesystem::create_directories(path);
      ::setenv(name, path.c_str(), 1);
    }
    paths_ = AppPaths::fromEnvironment();
    Logger::Options options;
    options.logFolder = paths_.supportLogFolder;
    logger_ = std::make_unique<Logger>(options, FileSystem::standard(), WallClock::instance(), TaskPool::shared());
    downloader_ = std::make_shared<MemoryDownloader>(models_, home);

    // This setup coordinator and system live only for this constructor, so the install's worker is
    // shut down before any launch is timed. The first start must report needsInstall; anything
    // else means the home already held state, and the throw names the state and reason.
    TimedCoordinator coordinator(*logger_, heartbeat_);
    auto system = makeSystem(coordinator);
    if (const auto first = system->start({}); first.state != LocalModelLifecycleState::needsInstall) {
      throw std::runtime_error("the home is not empty: " + std::string(toString(first.state)) +
                               (first.failure ? " " + std::string(toString(first.failure->reason)) : ""));
    }
    // The primary action from needsInstall runs the install through MemoryDownloader and must end
    // in ready, leaving an installed set for the launches.
    if (system->performPrimaryAction({}).state != LocalModelLifecycleState::ready) {
      throw std::runtime_error("the install did not reach ready");
    }
  }

  // Builds a new lifecycle system over this home's logger, paths, catalog and downloader with the
  // given runtime. One clock object is shared by the bootstrap context and the standard system.
  std::unique_ptr<LocalModelLifecycleSystem> makeSystem(NativeRuntimeCoordinating& runtime) {
    auto clock = std::make_shared<ContinuousLocalModelLifecycleClock>(ContinuousClock::instance());
    auto context = std::make_shared<LocalModelLifecycleBootstrapContext>(LocalModelLifecycleBootstrapContext{
        FileSystem::standard(), *logger_, TaskPool::shared(), runtime, background_, paths_, LocalModelLegacyFolders::of(paths_), {},
        models_.catalog, downloader_, {}, clock});
    return std::make_unique<LocalModelLifecycleSystem>(
        LocalModelLifecycleSystem::standard(context, WallClock::instance(), clock, nullptr, nullptr), TaskPool::shared(),
        *logger_);
  }

  Logger& logger() { return *logger_; }
  NoHeartbeat& heartbeat() { return heartbeat_; }

 private:
  bench::ScratchFolder folder_;
  AppPaths paths_;
  Models models_;
  NoHeartbeat heartbeat_;
  // Members are destroyed in reverse order, so folder_, declared first, outlives the logger,
  // executor and downloader that use paths inside it.
  BackgroundExecutor background_{TaskPool::shared(), "bench-model-runtime"};
  std::unique_ptr<Logger> logger_;
  std::shared_ptr<MemoryDownloader> downloader_;
};

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// The install happens once, outside the loop. Each iteration builds its coordinator and system
// while timing is paused, so only start() from nothing to ready counts. A steady_clock reading
// around the same call feeds the percentile counters.
void BM_LifecycleReadOnlyLaunch(benchmark::State& state) {
  Installed installed;
  std::vector<double> totals;
  std::vector<double> withoutWorker;
  for (auto _ : state) {
    state.PauseTiming();
    auto coordinator = std::make_unique<TimedCoordinator>(installed.logger(), installed.heartbeat());
    auto system = installed.makeSystem(*coordinator);
    state.ResumeTiming();

    const auto started = std::chrono::steady_clock::now();
    const LocalModelLifecycleSnapshot snapshot = system->start({});
    const auto elapsed = std::chrono::steady_clock::now() - started;

    state.PauseTiming();
    // A launch that does not reach ready marks the benchmark as failed and ends the loop, and only
    // the launches before it are kept.
    if (snapshot.state != LocalModelLifecycleState::ready) {
      state.SkipWithError("the launch did not reach ready");
      break;
    }
    totals.push_back(Seconds(elapsed).count() * 1000);
    withoutWorker.push_back(Seconds(elapsed - coordinator->workerTime).count() * 1000);
    // The system is reset before the coordinator because it holds a reference to it as its
    // runtime.
    system.reset();
    coordinator.reset();
    state.ResumeTiming();
  }
  // When the first launch failed there are no samples, and no counters are set.
  if (totals.empty()) return;
  state.counters["median_ms"] = percentile(totals, 0.5);
  state.counters["p90_ms"] = percentile(totals, 0.9);
  state.counters["median_ms_without_worker"] = percentile(withoutWorker, 0.5);
  state.counters["p90_ms_without_worker"] = percentile(withoutWorker, 0.9);
}
// Fixed at kLaunches iterations, so each benchmark run gives exactly 20 samples unless a launch
// fails.
BENCHMARK(BM_LifecycleReadOnlyLaunch)->Iterations(kLaunches)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murmurel::local_model_lifecycle_launch_bench
