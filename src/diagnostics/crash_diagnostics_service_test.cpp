/*
 * Tests for a service that records each run's state in a file. A start reads the previous run's
 * file, reports it only when that run did not exit cleanly, and writes a fresh "launching"
 * document. Later reports each rewrite the whole document and move the heartbeat. The fixture
 * shares one temporary folder, one manual clock and one logger across services, so a second
 * service built in the same test plays the next launch. Log checks read the logger's JSON lines
 * back from its file, and the fault-injecting file system shows which calls fail or sync.
 */
#include "diagnostics/crash_diagnostics_service.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/iso8601.h"
#include "base/task_pool.h"
#include "diagnostics/crash_report_collector.h"
#include "diagnostics/logger.h"
#include "diagnostics/test_support/test_log.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

using testing::readFile;
using testing::writeFile;

using nlohmann::json;
using namespace std::chrono_literals;

// Turns a whole-second ISO 8601 text into a time point; the optional is dereferenced unchecked, so
// every literal passed here must parse.
SystemTime at(std::string_view iso) { return *parseIso8601Seconds(iso); }

// Gives the manual clock an instant measured from the same epoch as the parsed times, so clock
// readings and file timestamps compare directly.
Clock::Instant instant(SystemTime time) {
  return std::chrono::duration_cast<Clock::Instant>(time.time_since_epoch());
}

// The phase texts are read back from "last_run.json" by the next launch.
TEST(CrashRunPhase, TextsReadBackToTheirPhase) {
  const std::pair<CrashRunPhase, const char*> phases[] = {
      {CrashRunPhase::launching, "launching"},   {CrashRunPhase::idle, "idle"},
      {CrashRunPhase::recording, "recording"},   {CrashRunPhase::processing, "processing"},
      {CrashRunPhase::terminating, "terminating"},
  };
  for (const auto& [phase, text] : phases) {
    EXPECT_EQ(toString(phase), text);
    EXPECT_EQ(crashRunPhaseFromString(text), phase);
  }
  // Parsing is exact: an empty text, a different case, a trailing space and an unknown word all
  // give no phase.
  for (const char* other : {"", "Idle", "idle ", "dictating"}) EXPECT_EQ(crashRunPhaseFromString(other), std::nullopt);
}

class CrashDiagnosticsServiceTest : public ::testing::Test {
 protected:
  // The clock starts 250 ms past a whole second, so tests can see that written timestamps drop the
  // fraction. The logger is given the temporary folder as its home path, which is why logged paths
  // under it show as "~".
  CrashDiagnosticsServiceTest()
      : clock_(instant(at("2026-03-01T10:00:00Z")) + 250ms),
        logger_(Logger::Options{dir_.path() / "logs", dir_.path().string(), nullptr}, FileSystem::standard(), clock_,
                TaskPool::shared()) {}

  // An empty argument selects the default state file. The id function counts its own calls, so the
  // first service that asks gets "run1", the next "run2", across all options() results of one
  // test.
  CrashDiagnosticsService::Options options(std::filesystem::path stateFile = {}) {
    CrashDiagnosticsService::Options options;
    options.stateFile = stateFile.empty() ? this->stateFile() : stateFile;
    options.runId = [this] { return "run" + std::to_string(++runs_); };
    options.appVersion = "1.4.0";
    options.osVersion = "Debian GNU/Linux 12 (bookworm); Linux 6.1.0";
    return options;
  }

  std::filesystem::path stateFile() const { return dir_.path() / "support" / "MURMUREL" / "last_run.json"; }
  // The file of a previous run that never ended, with `from` replaced by `to`.
  static std::string previousRun(std::string_view from = {}, std::string_view to = {}) {
    // An unclean run in the "recording" phase. `from` must occur in the text; only its first
    // occurrence is replaced.
    std::string text =
        R"({"runId":"old1","appVersion":"1.3","buildConfig":"release","osVersion":"x","launchTs":"2026-03-01T09:00:00Z",)"
        R"("lastHeartbeatTs":"2026-03-01T09:10:00Z","phase":"recording","cleanExit":false})";
    if (!from.empty()) text.replace(text.find(from), from.size(), to);
    return text;
  }
  // Throws if the file is missing or not JSON, which fails the test that asked.
  json fileDocument() const { return json::parse(readFile(stateFile())); }

  // The entries with `message` the logger wrote to its file, in order.
  std::vector<json> logEntries(std::string_view message) {
    // Flushes first so that every entry logged so far is in the file before it is read.
    logger_.flush();
    std::vector<json> entries;
    std::ifstream in(dir_.path() / "logs" / "app.log");
    for (std::string line; std::getline(in, line);) {
      // Each line is one JSON object; a line without "msg" throws.
      json entry = json::parse(line);
      if (entry.at("msg") == message) entries.push_back(std::move(entry));
    }
    return entries;
  }
  std::vector<json> loggedWriteFailures() { return logEntries("crash_diagnostics_state_write_failed"); }

  testing::TempDir dir_;
  ManualClock clock_;
  Logger logger_;
  int runs_ = 0;
};

TEST_F(CrashDiagnosticsServiceTest, FirstLaunchWritesALaunchingDocumentAndReportsNothing) {
  // No state file exists yet, so there is no previous run to report.
  CrashDiagnosticsService service(FileSystem::standard(), clock_, logger_, options());
  EXPECT_EQ(service.startRun(), std::nullopt);
  // Both timestamps are the launch time with its 250 ms dropped; buildConfig is "release" although
  // options() never sets it.
  EXPECT_EQ(fileDocument(), json({
                                {"runId", "run1"},
                                {"appVersion", "1.4.0"},
                                {"buildConfig", "release"},
                                {"osVersion", "Debian GNU/Linux 12 (bookworm); Linux 6.1.0"},
                                {"launchTs", "2026-03-01T10:00:00Z"},
                                {"lastHeartbeatTs", "2026-03-01T10:00:00Z"},
                                {"phase", "launching"},
                                {"cleanExit", false},
                            }));
  struct stat info {};
  ASSERT_EQ(::stat(stateFile().c_str(), &info), 0);
  // Only the owner may read or write the state file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(loggedWriteFailures().empty());
}

TEST_F(CrashDiagnosticsServiceTest, ReportsOnlyAPreviousRunThatDidNotExitCleanly) {
  {
    CrashDiagnosticsService previous(FileSystem::standard(), clock_, logger_, options());
    previous.startRun();
    clock_.advance(3s);
    previous.updatePhase(CrashRunPhase::recording, "ab12cd34", 16000);
    previous.recordEagerSnapshot(2);
    previous.updateNativeRuntime(NativeRuntimeState::ready, "connected", NativeASRRequestKind::eager, 1);
  }
  // Now is 10:00:03.250 + 1.999 s = 10:00:05.249; against the stored 10:00:03 heartbeat that gives
  // the age of 2249 ms checked below.
  clock_.advance(1999ms);  // the heartbeat file holds whole seconds: 10:00:03
  CrashDiagnosticsService next(FileSystem::standard(), clock_, logger_, options());
  const auto observation = next.startRun();
  ASSERT_TRUE(observation.has_value());
  EXPECT_EQ(*observation, (PreviousRunObservation{"run1", at("2026-03-01T10:00:00Z"), at("2026-03-01T10:00:03Z"),
                                                  CrashRunPhase::recording, "ab12cd34", 16000, 2, "ready",
                                                  "connected", "eager", 1, 2249}));
  // The new run replaced the document.
  EXPECT_EQ(fileDocument().at("runId"), "run2");
  EXPECT_EQ(fileDocument().at("phase"), "launching");

  // After a clean mark, the launch one second later finds nothing to report.
  next.markCleanExit();
  clock_.advance(1s);
  EXPECT_EQ(CrashDiagnosticsService(FileSystem::standard(), clock_, logger_, options()).startRun(), std::nullopt);
}

TEST_F(CrashDiagnosticsServiceTest, ObservationLogDataHasEveryKeyWithNullsForAbsentValues) {
  // Only the required fields are set; every optional field is empty and the age is negative.
  const PreviousRunObservation bare{"run7", at("2026-03-01T09:00:00Z"), at("2026-03-01T09:30:00Z"),
                                    CrashRunPhase::idle, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt, -1500};
  // Each optional field stays as a key with a null value, so log lines always carry the same key
  // set.
  EXPECT_EQ(bare.logDict(), json({
                                {"previous_run_id", "run7"},
                                {"previous_launch_ts", "2026-03-01T09:00:00Z"},
                                {"previous_heartbeat_ts", "2026-03-01T09:30:00Z"},
                                {"previous_phase", "idle"},
                                {"previous_session", nullptr},
                                {"recording_sample_count", nullptr},
                                {"last_eager_sequence", nullptr},
                                {"native_runtime_state", nullptr},
                                {"worker_connection_state", nullptr},
                                {"active_asr_request_kind", nullptr},
                                {"worker_restart_count", nullptr},
                                {"age_since_heartbeat_ms", -1500},
                            }));
}

TEST_F(CrashDiagnosticsServiceTest, UncleanExitDataCountsCrashReportsAroundTheLastHeartbeat) {
  std::vector<std::pair<SystemTime, SystemTime>> windows;
  auto withCounter = options();
  // Records each window asked for and claims three reports in each.
  withCounter.nearbyCrashReports = [&](SystemTime from, SystemTime to) {
    windows.emplace_back(from, to);
    return std::int64_t{3};
  };
  CrashDiagnosticsService service(FileSystem::standard(), clock_, logger_, withCounter);
  PreviousRunObservation observation;
  // A heartbeat at 09:58:00 gives a window from 09:48:00 to now (10:00:00.250), because now comes
  // before 10:08:00.
  observation.lastHeartbeatTs = at("2026-03-01T09:58:00Z");  // 2 minutes before now
  EXPECT_EQ(service.uncleanExitLogData(observation).at("nearby_crash_report_count"), 3);
  // A heartbeat at 08:00:00 gives 07:50:00 to 08:10:00, since 08:10:00 comes before now.
  observation.lastHeartbeatTs = at("2026-03-01T08:00:00Z");
  service.uncleanExitLogData(observation);
  ASSERT_EQ(windows.size(), 2u);
  // Ends at now when now comes first, else 600 s after the heartbeat.
  EXPECT_EQ(windows[0].first, at("2026-03-01T09:48:00Z"));
  EXPECT_EQ(windows[0].second, at("2026-03-01T10:00:00Z") + 250ms);
  EXPECT_EQ(windows[1].first, at("2026-03-01T07:50:00Z"));
  EXPECT_EQ(windows[1].second, at("2026-03-01T08:10:00Z"));

  const json data =
      CrashDiagnosticsService(FileSystem::standard(), clock_, logger_, options()).uncleanExitLogData(observation);
  // Without a counter the count is 0, not absent.
  EXPECT_EQ(data.at("nearby_crash_report_count"), 0);
  // The twelve keys of the observation's log data plus the crash report count.
  EXPECT_EQ(data.size(), 13u);
}

TEST_F(CrashDiagnosticsServiceTest, UnusablePreviousFilesCountAsNoRunAndAreReplaced) {
  const std::string valid = previousRun();
  // Each case breaks the valid document in one way: its syntax, its top-level type, a phase
  // spelling, a required key, a timestamp form, or a value's type.
  const std::pair<const char*, std::string> cases[] = {
      {"empty file", ""},
      {"not JSON", "\x01garbage{"},
      {"truncated", valid.substr(0, valid.size() / 2)},
      {"an array", "[" + valid + "]"},
      {"unknown phase", previousRun(R"("recording")", R"("dictating")")},
      {"phase with a capital", previousRun(R"("recording")", R"("Recording")")},
      {"no runId", previousRun(R"("runId":"old1",)", "")},
      {"fractional seconds", previousRun("09:10:00Z", "09:10:00.500Z")},
      {"date with an offset", previousRun("09:10:00Z", "09:10:00+00:00")},
      {"cleanExit as text", previousRun("false}", R"("false"})")},
      {"sample count as text", previousRun("false}", R"(false,"recordingSampleCount":"12"})")},
  };
  // The fixture itself reads as an unclean run, so each refusal below is its change.
  std::filesystem::create_directories(stateFile().parent_path());
  writeFile(stateFile(), valid);
  // The unchanged fixture must report, or the refusals below would prove nothing.
  ASSERT_TRUE(CrashDiagnosticsService(FileSystem::standard(), clock_, logger_, options()).startRun().has_value());

  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    writeFile(stateFile(), content);
    CrashDiagnosticsService service(FileSystem::standard(), clock_, logger_, options());
    // A file that cannot be used reads as no previous run rather than an error.
    EXPECT_EQ(service.startRun(), std::nullopt);
    // The unusable file is overwritten by this run's document.
    EXPECT_EQ(fileDocument().at("phase"), "launching");
  }
}

// What sits at the file's name and is no file (a folder would fail every write, a
// FIFO would block a read) is kept aside with what it holds; this run's record is
// written, and the next launch finds it.
TEST_F(CrashDiagnosticsServiceTest, WhatIsNoFileAtTheNameIsKeptAsideAndTheRunRecorded) {
  namespace fs = std::filesystem;
  // Each case plants something that is not a regular file at the state file's name.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a folder", [&] { writeFile(stateFile() / "inside", "kept"); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(stateFile().c_str(), 0600), 0); }},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    // Each case starts from an empty folder so that the previous case's leftovers cannot
    // interfere.
    fs::remove_all(stateFile().parent_path());
    fs::create_directories(stateFile().parent_path());
    plant();
    clock_.advance(1min);  // a kept-aside name of its own for each case
    const std::size_t warningsBefore = logEntries("crash_diagnostics_state_kept_aside").size();

    CrashDiagnosticsService service(FileSystem::standard(), clock_, logger_, options());
    EXPECT_EQ(service.startRun(), std::nullopt);
    // The link's own status is checked, so the name must now be a regular file itself, not a link
    // to one.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stateFile())));
    EXPECT_EQ(fileDocument().at("phase"), "launching");
    EXPECT_TRUE(loggedWriteFailures().empty());

    const auto warnings = logEntries("crash_diagnostics_state_kept_aside");
    ASSERT_EQ(warnings.size(), warningsBefore + 1);
    EXPECT_EQ(warnings.back().at("lvl"), "warn");
    // The log shows the home folder (here the test's folder) as "~".
    const std::string logged = warnings.back().at("kept_as");
    ASSERT_TRUE(logged.starts_with("~/support/MURMUREL/last_run.json.corrupt-")) << logged;
    // Drops the leading "~/" and resolves the rest against the test's folder, which the logger
    // shows as "~".
    const fs::path keptAs = dir_.path() / logged.substr(2);
    if (std::string_view(name) == "a folder") {
      EXPECT_EQ(readFile(keptAs / "inside"), "kept");
    } else {
      EXPECT_TRUE(fs::is_fifo(keptAs));
    }

    // The run never ends cleanly: the next launch reports it.
    EXPECT_TRUE(CrashDiagnosticsService(FileSystem::standard(), clock_, logger_, options()).startRun().has_value());
  }
}

TEST_F(CrashDiagnosticsServiceTest, ReportsChangeOnlyTheirFieldsAndMoveTheHeartbeat) {
  CrashDiagnosticsService service(FileSystem::standard(), clock_, logger_, options());
  // A report before startRun writes no file and leaves no state.
  service.updatePhase(CrashRunPhase::recording, "early", 1);  // before startRun: dropped
  EXPECT_FALSE(std::filesystem::exists(stateFile()));
  EXPECT_EQ(service.currentState(), std::nullopt);

  service.startRun();
  clock_.advance(1s);
  // The heartbeat moves with each report: 10:00:00.250 plus three one-second steps gives the
  // 10:00:03 checked below.
  service.updatePhase(CrashRunPhase::recording, "s1", 0);
  clock_.advance(1s);
  service.recordEagerSnapshot(4);
  service.updateNativeRuntime(NativeRuntimeState::ready, "connected", NativeASRRequestKind::final, 2);
  clock_.advance(1s);
  // An absent session keeps the current one, while the sample count is replaced.
  service.updatePhase(CrashRunPhase::processing, std::nullopt, 48000);
  json document = fileDocument();
  EXPECT_EQ(document.at("phase"), "processing");
  EXPECT_EQ(document.at("sessionId"), "s1");  // kept: only clearActiveSession clears it
  EXPECT_EQ(document.at("recordingSampleCount"), 48000);
  EXPECT_EQ(document.at("lastEagerSequence"), 4);
  EXPECT_EQ(document.at("nativeRuntimeState"), "ready");
  EXPECT_EQ(document.at("workerConnectionState"), "connected");
  EXPECT_EQ(document.at("activeASRRequestKind"), "final");
  EXPECT_EQ(document.at("workerRestartCount"), 2);
  EXPECT_EQ(document.at("launchTs"), "2026-03-01T10:00:00Z");
  EXPECT_EQ(document.at("lastHeartbeatTs"), "2026-03-01T10:00:03Z");

  // An absent request kind removes its key from the document instead of keeping the old value.
  service.updateNativeRuntime(NativeRuntimeState::degradedPolish, "disconnected", std::nullopt, 2);
  EXPECT_FALSE(fileDocument().contains("activeASRRequestKind"));

  service.markCleanExit();
  document = fileDocument();
  EXPECT_EQ(document.at("phase"), "terminating");
  EXPECT_EQ(document.at("cleanExit"), true);
  // The clean mark stamps termination with the same time as the heartbeat it writes.
  EXPECT_EQ(document.at("terminationTs"), document.at("lastHeartbeatTs"));

  // A dictation that ends after the clean mark makes the run unclean again.
  clock_.advance(1s);
  service.clearActiveSession();
  document = fileDocument();
  EXPECT_EQ(document.at("phase"), "idle");
  EXPECT_EQ(document.at("cleanExit"), false);
  // Clearing the session also drops the sample count, the eager sequence and the termination time.
  for (const char* cleared : {"sessionId", "recordingSampleCount", "lastEagerSequence", "terminationTs"}) {
    EXPECT_FALSE(document.contains(cleared)) << cleared;
  }
  EXPECT_EQ(document.at("nativeRuntimeState"), "degradedPolish");
  EXPECT_EQ(document.at("workerRestartCount"), 2);
  // The written document reads back to exactly the state the service holds.
  EXPECT_EQ(CrashRunState::fromJson(document), service.currentState());
}

TEST_F(CrashDiagnosticsServiceTest, ClockGoingBackGivesANegativeAge) {
  clock_.set(instant(at("2026-03-01T12:00:00Z")));
  CrashDiagnosticsService(FileSystem::standard(), clock_, logger_, options()).startRun();
  // The new launch's clock stands 1.5 s before the written 12:00:00 heartbeat (11:59:58.500), so
  // the age is −1500 ms.
  ManualClock earlier(instant(at("2026-03-01T11:59:58Z")) + 500ms);
  const auto observation = CrashDiagnosticsService(FileSystem::standard(), earlier, logger_, options()).startRun();
  ASSERT_TRUE(observation.has_value());
  EXPECT_EQ(observation->ageSinceHeartbeatMs, -1500);
}

// Dates near the ends of the time point's range once overflowed the age arithmetic.
TEST_F(CrashDiagnosticsServiceTest, DatesNoRunCanHaveAreNoPreviousRun) {
  // Timestamps outside the range the service accepts: two heartbeats near the limits of the
  // clock's range, a launch before the epoch, and a termination late in the future.
  const std::pair<const char*, std::string> cases[] = {
      {"heartbeat in 1677", previousRun("2026-03-01T09:10:00Z", "1677-09-22T00:00:00Z")},
      {"heartbeat in 2262", previousRun("2026-03-01T09:10:00Z", "2262-04-11T23:47:16Z")},
      {"launch before 1970", previousRun("2026-03-01T09:00:00Z", "1969-12-31T23:59:59Z")},
      {"termination in 2200",
       previousRun("false}", R"(false,"terminationTs":"2200-01-01T00:00:00Z"})")},
  };
  std::filesystem::create_directories(stateFile().parent_path());
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    writeFile(stateFile(), content);
    // Each rejected document counts as no previous run and is replaced.
    EXPECT_EQ(CrashDiagnosticsService(FileSystem::standard(), clock_, logger_, options()).startRun(), std::nullopt);
    EXPECT_EQ(fileDocument().at("phase"), "launching");
  }
  // The epoch itself is still accepted as a heartbeat.
  writeFile(stateFile(), previousRun("2026-03-01T09:10:00Z", "1970-01-01T00:00:00Z"));
  EXPECT_TRUE(CrashDiagnosticsService(FileSystem::standard(), clock_, logger_, options()).startRun().has_value())
      << "the earliest plausible date";
}

TEST_F(CrashDiagnosticsServiceTest, AgeIsExactWhereverTheClockStands) {
  struct Case {
    const char* heartbeat;
    Clock::Instant launch;
    std::int64_t ageMs;
  };
  // Ages are truncated toward zero. The maximum nanosecond instant is 9,223,372,036,854 ms after
  // an epoch heartbeat. A launch 1 ms after the epoch against a heartbeat 7,258,118,399 s later
  // gives −7,258,118,398,999 ms. Values of 1.999999999 s and −1.999999999 s give 1999 ms and −1999
  // ms.
  const Case cases[] = {
      // The latest instant a clock can report and the epoch, against the plausible
      // heartbeats furthest from them.
      {"1970-01-01T00:00:00Z", Clock::Instant::max(), 9'223'372'036'854},
      {"2199-12-31T23:59:59Z", Clock::Instant{1ms}, -7'258'118'398'999},
      {"2026-03-01T09:10:00Z", instant(at("2026-03-01T09:10:01Z")) + 999'999'999ns, 1999},
      {"2026-03-01T09:10:00Z", instant(at("2026-03-01T09:09:58Z")) + 1ns, -1999},
  };
  std::filesystem::create_directories(stateFile().parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heartbeat);
    writeFile(stateFile(),
              R"({"runId":"old1","appVersion":"1.3","buildConfig":"release","osVersion":"x",)"
              R"("launchTs":"1970-01-01T00:00:00Z","lastHeartbeatTs":")" +
                  std::string(c.heartbeat) + R"(","phase":"idle","cleanExit":false})");
    // Each case needs its own clock because the launch instant differs per case.
    ManualClock launchClock(c.launch);
    const auto observation =
        CrashDiagnosticsService(FileSystem::standard(), launchClock, logger_, options()).startRun();
    ASSERT_TRUE(observation.has_value());
    EXPECT_EQ(observation->ageSinceHeartbeatMs, c.ageMs);
  }
}

TEST_F(CrashDiagnosticsServiceTest, AFolderThatCannotBeWrittenLogsEachFailureAndKeepsTheState) {
  // A regular file where the folder should be: no user, root included, can create it.
  writeFile(dir_.path() / "blocked", "");
  // The state file's folder would have to be made inside a regular file, so every write fails.
  CrashDiagnosticsService service(FileSystem::standard(), clock_, logger_,
                                  options(dir_.path() / "blocked" / "MURMUREL" / "last_run.json"));
  EXPECT_EQ(service.startRun(), std::nullopt);
  service.updatePhase(CrashRunPhase::recording, "s9", 10);
  // Writes fail, yet the in-memory state still takes each report.
  ASSERT_TRUE(service.currentState().has_value());
  EXPECT_EQ(service.currentState()->sessionId, "s9");

  const auto entries = loggedWriteFailures();
  // One failure from the start and one from the phase report.
  ASSERT_EQ(entries.size(), 2u);
  for (const json& entry : entries) {
    EXPECT_EQ(entry.at("lvl"), "warn");
    EXPECT_EQ(entry.at("cmp"), "app");
    EXPECT_FALSE(entry.at("err").get<std::string>().empty());
  }
}

TEST_F(CrashDiagnosticsServiceTest, AFailedWriteKeepsThePreviousDocumentAndTheNextReportWritesTheWholeState) {
  testing::FaultInjectingFileSystem fileSystem;
  CrashDiagnosticsService service(fileSystem, clock_, logger_, options());
  service.startRun();
  // The run's folders are made durable with the first document.
  EXPECT_THAT(fileSystem.trace(dir_.path()),
              ::testing::IsSupersetOf({"mkdir support", "fsync .", "mkdir support/MURMUREL", "fsync support"}));

  // Fails the first write to an unnamed file, which is the new document before it gets its name,
  // so the old document stays in place.
  fileSystem.failOn({testing::FileSystemCall::write, EIO, "(unnamed)", 1});
  clock_.advance(2s);
  service.updatePhase(CrashRunPhase::recording, "s1", 100);
  // The file still holds the launch document, but memory holds the recording phase.
  EXPECT_EQ(fileDocument().at("phase"), "launching");
  EXPECT_EQ(service.currentState()->phase, CrashRunPhase::recording);
  const auto failures = loggedWriteFailures();
  ASSERT_EQ(failures.size(), 1u);
  // The logged error names the call that failed.
  EXPECT_NE(failures[0].at("err").get<std::string>().find("write"), std::string::npos);

  clock_.advance(1s);
  service.recordEagerSnapshot(4);
  // The next report writes the whole state, including the session and phase lost with the failed
  // write.
  EXPECT_EQ(fileDocument().at("phase"), "recording");
  EXPECT_EQ(fileDocument().at("sessionId"), "s1");
  EXPECT_EQ(fileDocument().at("lastEagerSequence"), 4);
  // The heartbeat is this report's time, 10:00:03, not the time of the failed write.
  EXPECT_EQ(fileDocument().at("lastHeartbeatTs"), "2026-03-01T10:00:03Z");
}

// A kill between naming the new document and renaming it over the old one leaves a copy
// beside it; the next start removes such copies of earlier runs, and only those.
TEST_F(CrashDiagnosticsServiceTest, AStartRemovesTheCopiesThatKilledWritesLeftBehind) {
  const std::filesystem::path folder = stateFile().parent_path();
  testing::writeFile(stateFile(), previousRun());
  const std::filesystem::path leftover = folder / ".last_run.json.tmp-1A2B3C4D";
  testing::writeFile(leftover, previousRun());
  // Backdated by an hour, so the leftover predates this start.
  std::filesystem::last_write_time(leftover, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  // A temporary copy belonging to another file name, which the start must leave alone.
  testing::writeFile(folder / ".other.json.tmp-1A2B3C4D", "another file's");

  CrashDiagnosticsService service(FileSystem::standard(), clock_, logger_, options());
  // The stale leftover does not stop the real previous document from being reported.
  ASSERT_TRUE(service.startRun().has_value());

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("last_run.json", ".other.json.tmp-1A2B3C4D"));
}

// The document has to outlive the process, not a power loss: a report syncs nothing,
// which on a disk busy writing for others takes seconds (the quit writes two reports
// before the worker is told to stop).
TEST_F(CrashDiagnosticsServiceTest, AReportSyncsNothing) {
  testing::FaultInjectingFileSystem fileSystem;
  CrashDiagnosticsService service(fileSystem, clock_, logger_, options());
  service.startRun();
  // Clears the start's events, so only the two reports' calls are checked.
  fileSystem.clearEvents();
  service.updatePhase(CrashRunPhase::terminating);
  service.markCleanExit();
  for (const std::string& call : fileSystem.trace(dir_.path())) EXPECT_FALSE(call.starts_with("fsync")) << call;
  EXPECT_EQ(fileDocument().at("cleanExit"), true);
}

TEST(CrashDiagnosticsServiceDefaultsTest, UsesTheApplicationSupportFolderAndCountsTheCollectorsReports) {
  testing::TestLog log;
  // A collector with default options: the checks below expect it to find no reports.
  const CrashReportCollector collector(log.logger(), {});
  const auto options = CrashDiagnosticsService::defaultOptions("/data/MURMUREL", collector);
  EXPECT_EQ(options.stateFile, "/data/MURMUREL/last_run.json");
  ASSERT_TRUE(options.nearbyCrashReports);
  const SystemTime now = std::chrono::system_clock::now();
  // With nothing to collect, the counter answers 0 for the last hour.
  EXPECT_EQ(options.nearbyCrashReports(now - 1h, now), 0);
  EXPECT_EQ(options.buildConfig, "release");
  EXPECT_FALSE(options.osVersion.empty());
}

}  // namespace
}  // namespace murmurel
