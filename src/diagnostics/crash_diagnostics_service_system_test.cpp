// Real runs of a stand-in application: one killed with SIGKILL in the middle of a
// dictation, one that ends cleanly, each followed by a fresh process that starts the
// next run and says what it found.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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
  EXPECT_EQ(run.readUntil(),
            "system log: File logging unavailable - check ~/.local/state/MURMUREL permissions\n"
            "system log: app: Logger initialized\n"
            "system log: app: Probe logged\n"
            "logged\n"
            "system log: app: Probe exiting\n");
  const int status = run.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A run of the probe takes some 60 ms. Sanitized builds start and end many times slower
// (ThreadSanitizer alone sleeps a second before a process with threads exits).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kRunDeadline{10};
#else
constexpr std::chrono::seconds kRunDeadline{1};
#endif

// A FIFO or a link planted at "app.log" used to hold the logger's queue in open(2) for
// ever, and with it the flush every process runs at exit. The process now logs to the
// system log alone, says why once, and ends at once.
class LoggerPlantedLogSystemTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LoggerPlantedLogSystemTest, TheProcessLogsToTheSystemLogAndExitsWithinASecond) {
  testing::TempHome home;
  const std::filesystem::path folder = home.path() / ".local/state/MURMUREL";
  std::filesystem::create_directories(folder);
  std::ofstream(home.path() / "target") << "not a log\n";
  if (std::string_view(GetParam()) == "fifo") {
    ASSERT_EQ(::mkfifo((folder / "app.log").c_str(), 0644), 0);
  } else {
    std::filesystem::create_symlink(home.path() / "target", folder / "app.log");
  }

  testing::ChildProcess run(probe("log"));
  // Kills a run that hangs, so the test fails instead of waiting with it.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool killed = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, kRunDeadline, [&] { return done; })) {
      killed = true;
      run.signal(SIGKILL);
    }
  });
  const std::string output = run.readUntil();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_one();
  watchdog.join();
  const int status = run.wait();

  EXPECT_FALSE(killed) << "the run was still going after " << kRunDeadline.count() << " s; it printed:\n" << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The report comes from the logger's queue, so only the set of lines is fixed.
  std::multiset<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) lines.insert(line);
  EXPECT_EQ(lines, (std::multiset<std::string>{
                       "system log: app: Logger initialized",
                       "system log: File logging unavailable - ~/.local/state/MURMUREL/app.log is not a regular "
                       "file of this user",
                       "system log: app: Probe logged", "logged", "system log: app: Probe exiting"}));
  std::ifstream target(home.path() / "target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "not a log\n");
}

INSTANTIATE_TEST_SUITE_P(AtTheLogsName, LoggerPlantedLogSystemTest, ::testing::Values("fifo", "link"));

}  // namespace
}  // namespace murmurel
