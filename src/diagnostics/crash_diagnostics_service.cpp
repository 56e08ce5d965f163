#include "diagnostics/crash_diagnostics_service.h"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/build_info.h"
#include "base/clock.h"
#include "base/corrupt_file.h"
#include "base/enum_names.h"
#include "base/file_system.h"
#include "base/json.h"
#include "base/uuid.h"
#include "diagnostics/crash_report_collector.h"
#include "diagnostics/logger.h"

namespace murmurel {
namespace {

constexpr auto kCrashRunPhaseNames = std::to_array<EnumName<CrashRunPhase>>({
    {CrashRunPhase::launching, "launching"},
    {CrashRunPhase::idle, "idle"},
    {CrashRunPhase::recording, "recording"},
    {CrashRunPhase::processing, "processing"},
    {CrashRunPhase::terminating, "terminating"},
});
static_assert(coversDenseEnumeration(kCrashRunPhaseNames));

// The document is a few hundred bytes in one flat object; anything far larger or
// deeper is not ours to read.
constexpr off_t kMaxStateFileBytes = 1 << 20;
constexpr json::JsonLimits kStateLimits{static_cast<std::size_t>(kMaxStateFileBytes), 4};

// The dates a run can have been recorded at. A date outside them was not written by
// this service's clock, and dates near the ends of what a time point holds would
// overflow the arithmetic of ages and report windows.
const SystemTime kEarliestPlausibleDate = SystemTime{};  // 1970-01-01T00:00:00Z
const SystemTime kLatestPlausibleDate = std::chrono::sys_days{std::chrono::year{2200} / 1 / 1};

SystemTime wholeSeconds(SystemTime time) { return std::chrono::floor<std::chrono::seconds>(time); }

SystemTime plausibleDate(std::string_view text, std::string_view key) {
  const auto date = parseIso8601Seconds(text);
  if (!date) throw json::JsonShapeError("not a whole-second date: " + std::string(key));
  if (*date < kEarliestPlausibleDate || *date >= kLatestPlausibleDate) {
    throw json::JsonShapeError("not a date of a run: " + std::string(key));
  }
  return *date;
}

SystemTime requireDate(const nlohmann::json& object, std::string_view key) {
  return plausibleDate(json::requireString(object, key), key);
}

std::optional<SystemTime> optionalDate(const nlohmann::json& object, std::string_view key) {
  const auto text = json::optionalString(object, key);
  if (!text) return std::nullopt;
  return plausibleDate(*text, key);
}

// Milliseconds from `from` to `to`, truncated toward zero, for any two time points:
// whole seconds and their remainders are subtracted apart, so no step can overflow
// even when the wall clock stands near an end of its range.
std::int64_t millisecondsBetween(SystemTime from, SystemTime to) {
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  const std::int64_t a = std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch()).count();
  const std::int64_t b = std::chrono::duration_cast<std::chrono::nanoseconds>(to.time_since_epoch()).count();
  std::int64_t seconds = b / kNanosPerSecond - a / kNanosPerSecond;
  std::int64_t nanos = b % kNanosPerSecond - a % kNanosPerSecond;
  // One sign for both parts, so that truncating the sum is truncating each part.
  if (seconds > 0 && nanos < 0) {
    --seconds;
    nanos += kNanosPerSecond;
  } else if (seconds < 0 && nanos > 0) {
    ++seconds;
    nanos -= kNanosPerSecond;
  }
  return seconds * 1000 + nanos / 1'000'000;
}

template <typename T>
void putOptional(nlohmann::json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

template <typename T>
nlohmann::json orNull(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The whole file, or nothing when it is missing, not a regular file, too large or
// unreadable. Opened without blocking so that a FIFO in its place cannot hang the launch.
std::optional<std::string> readStateFile(FileSystem& fileSystem, const std::filesystem::path& path) {
  const int fd = fileSystem.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  UniqueFd file(fileSystem, fd);
  std::optional<std::string> content;
  struct stat info {};
  if (fileSystem.fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxStateFileBytes) {
    std::string bytes;
    char buffer[4096];
    while (true) {
      const ssize_t n = fileSystem.read(file.get(), buffer, sizeof buffer);
      if (n > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > static_cast<std::size_t>(kMaxStateFileBytes)) break;
        continue;
      }
      if (n == 0) content = std::move(bytes);
      break;
    }
  }
  return content;
}

std::optional<CrashRunState> decodeState(const std::string& bytes) {
  try {
    return CrashRunState::fromJson(json::parseObject(bytes, kStateLimits));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string_view toString(CrashRunPhase phase) { return nameOf(kCrashRunPhaseNames, phase, "launching"); }

std::optional<CrashRunPhase> crashRunPhaseFromString(std::string_view text) {
  return enumFromName(kCrashRunPhaseNames, text);
}

nlohmann::json CrashRunState::toJson() const {
  nlohmann::json object{
      {"runId", runId},
      {"appVersion", appVersion},
      {"buildConfig", buildConfig},
      {"osVersion", osVersion},
      {"launchTs", formatIso8601Seconds(launchTs)},
      {"lastHeartbeatTs", formatIso8601Seconds(lastHeartbeatTs)},
      {"phase", toString(phase)},
      {"cleanExit", cleanExit},
  };
  putOptional(object, "sessionId", sessionId);
  putOptional(object, "recordingSampleCount", recordingSampleCount);
  putOptional(object, "lastEagerSequence", lastEagerSequence);
  if (terminationTs) object["terminationTs"] = formatIso8601Seconds(*terminationTs);
  putOptional(object, "nativeRuntimeState", nativeRuntimeState);
  putOptional(object, "workerConnectionState", workerConnectionState);
  putOptional(object, "activeASRRequestKind", activeASRRequestKind);
  putOptional(object, "workerRestartCount", workerRestartCount);
  return object;
}

CrashRunState CrashRunState::fromJson(const nlohmann::json& object) {
  CrashRunState state;
  state.runId = json::requireString(object, "runId");
  state.appVersion = json::requireString(object, "appVersion");
  state.buildConfig = json::requireString(object, "buildConfig");
  state.osVersion = json::requireString(object, "osVersion");
  state.launchTs = requireDate(object, "launchTs");
  state.lastHeartbeatTs = requireDate(object, "lastHeartbeatTs");
  const auto phase = crashRunPhaseFromString(json::requireString(object, "phase"));
  if (!phase) throw json::JsonShapeError("unknown phase");
  state.phase = *phase;
  state.sessionId = json::optionalString(object, "sessionId");
  state.recordingSampleCount = json::optionalInt64(object, "recordingSampleCount");
  state.lastEagerSequence = json::optionalInt64(object, "lastEagerSequence");
  state.cleanExit = json::requireBool(object, "cleanExit");
  state.terminationTs = optionalDate(object, "terminationTs");
  state.nativeRuntimeState = json::optionalString(object, "nativeRuntimeState");
  state.workerConnectionState = json::optionalString(object, "workerConnectionState");
  state.activeASRRequestKind = json::optionalString(object, "activeASRRequestKind");
  state.workerRestartCount = json::optionalInt64(object, "workerRestartCount");
  return state;
}

nlohmann::json PreviousRunObservation::logDict() const {
  return nlohmann::json{
      {"previous_run_id", runId},
      {"previous_launch_ts", formatIso8601Seconds(launchTs)},
      {"previous_heartbeat_ts", formatIso8601Seconds(lastHeartbeatTs)},
      {"previous_phase", toString(phase)},
      {"previous_session", orNull(sessionId)},
      {"recording_sample_count", orNull(recordingSampleCount)},
      {"last_eager_sequence", orNull(lastEagerSequence)},
      {"native_runtime_state", orNull(nativeRuntimeState)},
      {"worker_connection_state", orNull(workerConnectionState)},
      {"active_asr_request_kind", orNull(activeASRRequestKind)},
      {"worker_restart_count", orNull(workerRestartCount)},
      {"age_since_heartbeat_ms", ageSinceHeartbeatMs},
  };
}

CrashDiagnosticsService::Options CrashDiagnosticsService::defaultOptions(const std::filesystem::path& appSupportFolder,
                                                                         const CrashReportCollector& collector) {
  Options options;
  options.stateFile = appSupportFolder / kStateFileName;
  options.appVersion = std::string(build_info::versionText());
  options.osVersion = std::string(build_info::operatingSystemVersion());
  options.nearbyCrashReports = [&collector](SystemTime from, SystemTime to) {
    return static_cast<std::int64_t>(collector.collectReports(from, to).size());
  };
  return options;
}

CrashDiagnosticsService::CrashDiagnosticsService(FileSystem& fileSystem, const Clock& wallClock, Logger& logger,
                                                 Options options)
    : fileSystem_(fileSystem), wallClock_(wallClock), logger_(logger), options_(std::move(options)) {
  if (!options_.runId) options_.runId = makeShortId;
  if (options_.appVersion.empty()) options_.appVersion = "unknown";
}

SystemTime CrashDiagnosticsService::now() const { return WallClock::toTimePoint(wallClock_.now()); }

std::optional<PreviousRunObservation> CrashDiagnosticsService::startRun() {
  std::optional<PreviousRunObservation> observation;
  std::optional<std::string> failure;
  std::optional<std::string> keptAside;
  {
    std::lock_guard lock(mutex_);
    const SystemTime launch = now();
    // A folder (or a FIFO) at the file's name would fail every write of every run, and
    // with them the detection of an unclean exit: it is kept aside, as the stores keep
    // what they cannot use. Should that fail, the write below says why.
    try {
      keptAside = moveAsideUnlessAFile(fileSystem_, options_.stateFile, launch);
    } catch (const std::exception&) {
    }
    // Copies that a write killed between naming and renaming left beside the file; each
    // run could add one.
    removeStaleTemporaryFiles(fileSystem_, options_.stateFile);
    std::optional<CrashRunState> previous;
    if (const auto bytes = readStateFile(fileSystem_, options_.stateFile)) previous = decodeState(*bytes);
    if (previous && !previous->cleanExit) {
      observation = PreviousRunObservation{
          previous->runId,
          previous->launchTs,
          previous->lastHeartbeatTs,
          previous->phase,
          previous->sessionId,
          previous->recordingSampleCount,
          previous->lastEagerSequence,
          previous->nativeRuntimeState,
          previous->workerConnectionState,
          previous->activeASRRequestKind,
          previous->workerRestartCount,
          millisecondsBetween(previous->lastHeartbeatTs, launch),
      };
    }
    CrashRunState state;
    state.runId = options_.runId();
    state.appVersion = options_.appVersion;
    state.buildConfig = options_.buildConfig;
    state.osVersion = options_.osVersion;
    state.launchTs = wholeSeconds(launch);
    state.lastHeartbeatTs = state.launchTs;
    currentState_ = state;
    failure = persist(state);
  }
  if (keptAside) {
    logger_.log(Logger::Level::warn, Logger::Component::app, "crash_diagnostics_state_kept_aside",
                nlohmann::json{{"kept_as", (options_.stateFile.parent_path() / *keptAside).string()}});
  }
  if (failure) logWriteFailure(*failure);
  return observation;
}

void CrashDiagnosticsService::update(const std::function<void(CrashRunState&)>& change) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mutex_);
    if (!currentState_) return;
    CrashRunState state = *currentState_;
    state.lastHeartbeatTs = wholeSeconds(now());
    change(state);
    currentState_ = state;
    failure = persist(state);
  }
  if (failure) logWriteFailure(*failure);
}

void CrashDiagnosticsService::updatePhase(CrashRunPhase phase, std::optional<std::string> sessionId,
                                          std::optional<std::int64_t> recordingSampleCount) {
  update([&](CrashRunState& state) {
    state.phase = phase;
    if (sessionId) state.sessionId = std::move(sessionId);
    if (recordingSampleCount) state.recordingSampleCount = recordingSampleCount;
  });
}

void CrashDiagnosticsService::recordEagerSnapshot(std::int64_t sequence) {
  update([&](CrashRunState& state) { state.lastEagerSequence = sequence; });
}

void CrashDiagnosticsService::clearActiveSession() {
  update([](CrashRunState& state) {
    state.phase = CrashRunPhase::idle;
    state.sessionId.reset();
    state.recordingSampleCount.reset();
    state.lastEagerSequence.reset();
    state.terminationTs.reset();
    state.cleanExit = false;
  });
}

void CrashDiagnosticsService::updateNativeRuntime(NativeRuntimeState runtimeState,
                                                  std::string_view workerConnectionState,
                                                  std::optional<NativeASRRequestKind> activeASRRequestKind,
                                                  std::int64_t workerRestartCount) {
  update([&](CrashRunState& state) {
    state.nativeRuntimeState = std::string(toString(runtimeState));
    state.workerConnectionState = std::string(workerConnectionState);
    state.activeASRRequestKind =
        activeASRRequestKind ? std::optional<std::string>(toString(*activeASRRequestKind)) : std::nullopt;
    state.workerRestartCount = workerRestartCount;
  });
}

void CrashDiagnosticsService::markCleanExit() {
  update([](CrashRunState& state) {
    state.phase = CrashRunPhase::terminating;
    state.cleanExit = true;
    state.terminationTs = state.lastHeartbeatTs;
  });
}

nlohmann::json CrashDiagnosticsService::uncleanExitLogData(const PreviousRunObservation& observation) const {
  std::int64_t count = 0;
  // Observations read by startRun always have a plausible heartbeat; one made up by a
  // caller outside that range has no window that could be computed.
  const bool plausible = observation.lastHeartbeatTs >= kEarliestPlausibleDate &&
                         observation.lastHeartbeatTs < kLatestPlausibleDate;
  if (options_.nearbyCrashReports && plausible) {
    const SystemTime from = observation.lastHeartbeatTs - kNearbyCrashReportWindow;
    const SystemTime to = std::min(observation.lastHeartbeatTs + kNearbyCrashReportWindow, now());
    count = options_.nearbyCrashReports(from, to);
  }
  nlohmann::json data = observation.logDict();
  data["nearby_crash_report_count"] = count;
  return data;
}

std::optional<CrashRunState> CrashDiagnosticsService::currentState() const {
  std::lock_guard lock(mutex_);
  return currentState_;
}

std::optional<std::string> CrashDiagnosticsService::persist(const CrashRunState& state) const {
  try {
    // The next launch reads it after a crash or a kill of this process, which the page
    // cache survives; it is rewritten at every step, and a sync of each could keep the
    // quit (two reports before the worker is told to stop) waiting for seconds on a disk
    // busy writing for others.
    writeFileAtomically(fileSystem_, options_.stateFile, json::write(state.toJson(), kStateLimits),
                        AtomicWriteOptions{.mode = 0600, .createFolders = true, .durable = false});
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

void CrashDiagnosticsService::logWriteFailure(const std::string& error) const {
  Logger& logger = logger_;
  logger.log(Logger::Level::warn, Logger::Component::app, "crash_diagnostics_state_write_failed",
             std::string_view(error), nlohmann::json());
}

}  // namespace murmurel
