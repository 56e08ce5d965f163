// Real runs of a stand-in application: one killed with SIGKILL in the middle of a
// dictation, one that ends cleanly, each followed by a fresh process that starts the
// next run and says what it found.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_home.h"

extern char** environ;

namespace murmurel {
namespace {

// A running probe with its stdout on a pipe. The destructor kills and reaps it if the
// test has not, so a failing assertion leaves no process behind.
class Probe {
 public:
  // `runAs` puts a command in front of the probe; `environment` replaces the test's.
  explicit Probe(const char* mode, std::vector<std::string> runAs = {}, char** environment = environ) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& part : runAs) argv.push_back(part.data());
    argv.push_back(const_cast<char*>(MURMUREL_CRASH_DIAGNOSTICS_PROBE));
    argv.push_back(const_cast<char*>(mode));
    argv.push_back(nullptr);
    // The environment carries the temporary home to the child.
    const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    output_ = fds[0];
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("posix_spawn failed");
    }
  }

  ~Probe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_);
  }

  // Reads stdout until `until` has been seen or the pipe closes.
  std::string read(std::string_view until = {}) {
    char buffer[4096];
    while (until.empty() || text_.find(until) == std::string::npos) {
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text_.append(buffer, static_cast<std::size_t>(n));
    }
    return text_;
  }

  void kill(int signal) { ::kill(pid_, signal); }

  // The raw wait status.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string text_;
};

std::string report() {
  Probe next("report");
  const std::string text = next.read();
  const int status = next.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

TEST(CrashDiagnosticsSystemTest, ARunKilledDuringADictationIsReportedByTheNextLaunch) {
  testing::TempHome home;
  {
    Probe run("record");
    ASSERT_NE(run.read("ready\n").find("ready"), std::string::npos);
    run.kill(SIGKILL);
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
    Probe run("record");
    ASSERT_NE(run.read("ready\n").find("ready"), std::string::npos);
    run.kill(SIGKILL);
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
    Probe run("clean");
    run.read();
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
  Probe run("log", {"setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", "--"}, environment);
  EXPECT_EQ(run.read(), "logged\n");
  const int status = run.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace murmurel
