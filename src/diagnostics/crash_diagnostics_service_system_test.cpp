// Real runs of a stand-in application: one killed with SIGKILL in the middle of a
// dictation, one that ends cleanly, each followed by a fresh process that starts the
// next run and says what it found.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

// The stand-in application's command for `mode`; `runAs` puts a command in front of it.
std::vector<std::string> probe(const char* mode, std::vector<std::string> runAs = {}) {
  runAs.push_back(MURMUREL_CRASH_DIAGNOSTICS_PROBE);
  runAs.push_back(mode);
  return runAs;
}

std::string report() {
  testing::ChildProcess next(probe("report"));
  const std::string text = next.readUntil();
  const int status = next.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

TEST(CrashDiagnosticsSystemTest, ARunKilledDuringADictationIsReportedByTheNextLaunch) {
  testing::TempHome home;
  {
    testing::ChildProcess run(probe("record"));
    ASSERT_NE(run.readUntil("ready\n").find("ready"), std::string::npos);
    run.signal(SIGKILL);
    const int status = run.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
  }

  const nlohmann::json data = nlohmann::json::parse(report());
  std::set<std::string> keys;
  for (const auto& [key, value] : data.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"previous_run_id", "previous_launch_ts", "previous_heartbeat_ts",
                                         "previous_phase", "previous_session", "recording_sample_count",
                                         "last_eager_sequence", "native_runtime_state", "worker_connection_state",
                                         "active_asr_request_kind", "worker_restart_count", "age_since_heartbeat_ms",
                                         "nearby_crash_report_count"}));
  EXPECT_EQ(data.at("previous_phase"), "recording");
  EXPECT_EQ(data.at("previous_session"), "5e55a0n1");
  EXPECT_EQ(data.at("recording_sample_count"), 32000);
  EXPECT_EQ(data.at("last_eager_sequence"), 1);
  EXPECT_EQ(data.at("native_runtime_state"), "ready");
  EXPECT_EQ(data.at("worker_connection_state"), "connected");
  EXPECT_EQ(data.at("active_asr_request_kind"), "eager");
  EXPECT_EQ(data.at("worker_restart_count"), 0);
  EXPECT_EQ(data.at("previous_run_id").get<std::string>().size(), 8u);
  EXPECT_GE(data.at("age_since_heartbeat_ms").get<std::int64_t>(), 0);
  EXPECT_EQ(data.at("nearby_crash_report_count"), 0);

  // That launch wrote its own run, which was never ended either.
  EXPECT_NE(report(), "none");
}

TEST(CrashDiagnosticsSystemTest, TheNextLaunchCountsTheKilledRunsCrashReports) {
  testing::TempHome home;
  {
    testing::ChildProcess run(probe("record"));
    ASSERT_NE(run.readUntil("ready\n").find("ready"), std::string::npos);
    run.signal(SIGKILL);
    run.wait();
  }
  // Reports in the user's report folder: two of this application (one written now, one
  // a day ago) and one of another program.
  const std::filesystem::path folder = home.path() / ".local/state/MURMUREL/DiagnosticReports";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "Murmurel-now.ips") << R"({"procName":"Murmurel","bug_type":"309"})";
  std::ofstream(folder / "Murmurel-old.ips") << R"({"procName":"Murmurel","bug_type":"309"})";
  std::ofstream(folder / "Editor-now.ips") << R"({"procName":"editor","bug_type":"309"})";
  const auto dayAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::filesystem::last_write_time(folder / "Murmurel-old.ips", dayAgo);

  const nlohmann::json data = nlohmann::json::parse(report());
  EXPECT_EQ(data.at("nearby_crash_report_count"), 1);
}

TEST(CrashDiagnosticsSystemTest, ARunThatMarkedACleanExitIsNotReported) {
  testing::TempHome home;
  {
    testing::ChildProcess run(probe("clean"));
    run.readUntil();
    const int status = run.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(report(), "none");
}

// A process whose user has no home folder (no HOME, no password entry) still logs,
// to the system log alone, instead of ending on an exception from the logger.
TEST(LoggerSystemTest, NoHomeFolderLeavesFileLoggingOffAndTheProcessRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as a user without a password entry needs root";
  char path[] = "PATH=/usr/bin:/bin";
  char* environment[] = {path, nullptr};
  // 54321 has no password entry, and the environment names no home or XDG folder.
  testing::ChildProcess run(probe("log", {"setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", "--"}),
                           environment);
  EXPECT_EQ(run.readUntil(), "logged\n");
  const int status = run.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace murmurel
