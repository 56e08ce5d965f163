#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/iso8601.h"
#include "diagnostics/native_runtime_crash_diagnostics_recording.h"

namespace murmurel {

class Clock;
class CrashReportCollector;
class FileSystem;
class Logger;

// What the application was doing at its last report.
enum class CrashRunPhase { launching, idle, recording, processing, terminating };

std::string_view toString(CrashRunPhase phase);
std::optional<CrashRunPhase> crashRunPhaseFromString(std::string_view text);

// The document in "last_run.json". Dates are UTC with whole seconds
// ("2026-12-14T05:49:01Z"); optional fields are left out of the file when empty.
struct CrashRunState {
  std::string runId;
  std::string appVersion;
  std::string buildConfig;
  std::string osVersion;
  SystemTime launchTs;
  SystemTime lastHeartbeatTs;
  CrashRunPhase phase = CrashRunPhase::launching;
  std::optional<std::string> sessionId;
  std::optional<std::int64_t> recordingSampleCount;
  std::optional<std::int64_t> lastEagerSequence;
  bool cleanExit = false;
  std::optional<SystemTime> terminationTs;
  std::optional<std::string> nativeRuntimeState;
  std::optional<std::string> workerConnectionState;
  std::optional<std::string> activeASRRequestKind;
  std::optional<std::int64_t> workerRestartCount;

  bool operator==(const CrashRunState&) const = default;

  nlohmann::json toJson() const;
  // Throws json::JsonShapeError for a missing required key, a wrong type, an unknown
  // phase or a date in any other form.
  static CrashRunState fromJson(const nlohmann::json& object);
};

// What startRun reports about a previous run that never marked a clean exit.
struct PreviousRunObservation {
  std::string runId;
  SystemTime launchTs;
  SystemTime lastHeartbeatTs;
  CrashRunPhase phase = CrashRunPhase::launching;
  std::optional<std::string> sessionId;
  std::optional<std::int64_t> recordingSampleCount;
  std::optional<std::int64_t> lastEagerSequence;
  std::optional<std::string> nativeRuntimeState;
  std::optional<std::string> workerConnectionState;
  std::optional<std::string> activeASRRequestKind;
  std::optional<std::int64_t> workerRestartCount;
  // From the previous heartbeat to this launch, truncated; negative when the clock went back.
  std::int64_t ageSinceHeartbeatMs = 0;

  bool operator==(const PreviousRunObservation&) const = default;

  // The data of the "previous_run_unclean_exit" entry; absent values are null.
  nlohmann::json logDict() const;
};

// The run-state heartbeat: a small document rewritten on every report, so that after a
// crash or a kill the next launch still finds what this run was doing. There is no
// timer; the heartbeat is the time of the latest report. Every operation runs to the
// end of its write before it returns, one at a time; reports before startRun are
// dropped, and a failed write is logged and otherwise ignored.
class CrashDiagnosticsService final : public NativeRuntimeCrashDiagnosticsRecording {
 public:
  static constexpr std::string_view kStateFileName = "last_run.json";
  // Crash reports this close to the previous run's last heartbeat count as its own.
  static constexpr std::chrono::seconds kNearbyCrashReportWindow{600};

  // Counts the application's crash reports dated within [from, to].
  using CrashReportCounter = std::function<std::int64_t(SystemTime from, SystemTime to)>;

  struct Options {
    std::filesystem::path stateFile;
    std::function<std::string()> runId;     // empty: the first 8 characters of a fresh UUID
    std::string appVersion;                 // empty: "unknown"
    std::string buildConfig = "release";
    std::string osVersion;
    CrashReportCounter nearbyCrashReports;  // empty: no collector, none found
  };

  // "last_run.json" in `appSupportFolder`, this build's version and the operating
  // system's, and `collector` (which must outlive the service) as the counter of nearby
  // reports.
  static Options defaultOptions(const std::filesystem::path& appSupportFolder, const CrashReportCollector& collector);

  // Reads and writes the state file through `fileSystem`, dates reports by `wallClock`
  // and logs failed writes to `logger`; all three must outlive the service.
  CrashDiagnosticsService(FileSystem& fileSystem, const Clock& wallClock, Logger& logger, Options options);

  // Reads the previous run's document, reports it when it did not exit cleanly, and
  // replaces it with this run's. A missing, unreadable or undecodable file is no
  // previous run.
  std::optional<PreviousRunObservation> startRun();

  // A missing session id or sample count leaves the recorded one as it is.
  void updatePhase(CrashRunPhase phase, std::optional<std::string> sessionId = std::nullopt,
                   std::optional<std::int64_t> recordingSampleCount = std::nullopt);
  void recordEagerSnapshot(std::int64_t sequence);
  // The dictation ended: back to idle, and the run is no longer marked clean.
  void clearActiveSession();
  void updateNativeRuntime(NativeRuntimeState state, std::string_view workerConnectionState,
                           std::optional<NativeASRRequestKind> activeASRRequestKind,
                           std::int64_t workerRestartCount) override;
  void markCleanExit();

  // The data of the "previous_run_unclean_exit" entry: the observation's log data and
  // "nearby_crash_report_count", the number of crash reports from kNearbyCrashReportWindow
  // before its last heartbeat to the earlier of that much after it and now.
  nlohmann::json uncleanExitLogData(const PreviousRunObservation& observation) const;

  std::optional<CrashRunState> currentState() const;
  const std::filesystem::path& stateFile() const { return options_.stateFile; }

 private:
  SystemTime now() const;
  // Applies `change` to a copy of the current state with a fresh heartbeat and writes
  // it; nothing happens before startRun.
  void update(const std::function<void(CrashRunState&)>& change);
  // Writes the state; answers the failure's description when the write failed.
  std::optional<std::string> persist(const CrashRunState& state) const;
  void logWriteFailure(const std::string& error) const;

  FileSystem& fileSystem_;
  const Clock& wallClock_;
  Logger& logger_;
  Options options_;
  // Held across reading and writing the state file, so that writes keep their order:
  // the wall clock's lock and the file system's (a test's fault-injecting one) nest
  // inside it. Failures are logged after it is released.
  mutable std::mutex mutex_;
  std::optional<CrashRunState> currentState_;
};

}  // namespace murmurel
