// The whole uninstall across processes: a stand-in application uninstalls itself and
// quits when the test says, and the real bash runs the self-removal script.

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/uninstall/install_record.h"
#include "application/uninstall/test_support/test_install.h"
#include "base/paths.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"
#include "testing/wait_until.h"

// Read by startApplication to copy this process's environment to the child.
extern char** environ;

namespace murmurel {
namespace {

namespace fs = std::filesystem;

// The ids of the processes whose command line holds `argument`.
std::vector<pid_t> processesWithArgument(const std::string& argument) {
  std::vector<pid_t> found;
  // Only all-digit names are process folders; cmdline separates arguments with NUL bytes, so each
  // getline yields one whole argument.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that exits meanwhile just fails to open and is skipped.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string word;
    while (std::getline(in, word, '\0')) {
      if (word == argument) {
        found.push_back(static_cast<pid_t>(std::stoi(name)));
        // Stops at the first match so a process is listed once even if the argument repeats.
        break;
      }
    }
  }
  return found;
}

std::string linkTarget(const fs::path& link) {
  std::error_code error;
  // An unreadable or vanished link gives an empty string instead of throwing.
  return fs::read_symlink(link, error).string();
}

// The pipes and files process `pid` holds open.
std::set<std::string> openFilesOf(pid_t pid) {
  std::set<std::string> targets;
  std::error_code error;
  // The error_code overload makes an exited process yield an empty set.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    targets.insert(linkTarget(entry.path()));
  }
  return targets;
}

// Process `pid` sleeps in a read of its standard input (bash's "read -t" waits for it in
// pselect6 with one descriptor, 0).
bool waitsOnStandardInput(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string firstArgument;
  // The file holds the syscall number and its arguments in hex; a running process shows "running",
  // which fails the number read and gives false.
  if (!(in >> number >> firstArgument)) return false;
  return (number == SYS_pselect6 && firstArgument == "0x1") || (number == SYS_read && firstArgument == "0x0");
}

std::set<std::string> everythingBelow(const fs::path& root) {
  std::set<std::string> paths;
  // The full listing is compared before and after to prove nothing below a root changed.
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.insert(entry.path().string());
  return paths;
}

std::vector<fs::path> scriptsBelow(const fs::path& folder) {
  std::vector<fs::path> scripts;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Only files ending in ".sh" count as cleanup scripts.
    if (entry.path().extension() == ".sh") scripts.push_back(entry.path());
  }
  return scripts;
}

class UninstallAcrossProcessesTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Comes from the variables home_ has set, so every data folder lies inside the test's home.
    paths_ = AppPaths::fromEnvironment();
    runtime_ = elsewhere_.path() / "run";
    fs::create_directory(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    temporary_ = elsewhere_.path() / "tmp";
    fs::create_directory(temporary_);
    testing::writeFile(paths_.appSupportFolder / "history.json", "[]");
    testing::writeFile(paths_.appSupportFolder / "LocalModelsV1/blobs/ab/abcdef", "model");
    testing::writeFile(paths_.supportLogFolder / "app.log", "{}\n");
    testing::writeFile(paths_.cacheFolder / "LiteRTLM/cache.bin", "cache");
    testing::writeFile(paths_.configFolder / "defaults.json", "{}");
    testing::writeFile(home_.path() / ".litert-lm/models/gemma4-e2b-litert/model.litertlm", "polish");
    // Outside every Murmurel folder: expectUserDataGone checks it survives.
    testing::writeFile(home_.path() / "Documents/letter.txt", "the user's own");
  }

  // Starts the stand-in as `program`, with this process's environment (HOME and the XDG
  // folders of the test's home) and the given runtime folder.
  std::unique_ptr<testing::ChildProcess> startApplication(const fs::path& program,
                                                          const std::optional<fs::path>& runtimeFolder) {
    environment_.clear();
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view variable(*entry);
      // Inherited values are dropped so only the test's own reach the child. Without runtimeFolder
      // the child has no XDG_RUNTIME_DIR and must fall back to TMPDIR.
      if (variable.starts_with("XDG_RUNTIME_DIR=") || variable.starts_with("TMPDIR=")) continue;
      environment_.emplace_back(variable);
    }
    if (runtimeFolder) environment_.push_back("XDG_RUNTIME_DIR=" + runtimeFolder->string());
    environment_.push_back("TMPDIR=" + temporary_.string());
    pointers_.clear();
    // The pointers point into environment_'s strings; both are members, so they stay valid while
    // the child starts.
    for (std::string& variable : environment_) pointers_.push_back(variable.data());
    pointers_.push_back(nullptr);
    return std::make_unique<testing::ChildProcess>(std::vector<std::string>{MURMUREL_UNINSTALL_PROBE, program.string()},
                                                   pointers_.data());
  }

  // Lets the stand-in quit and waits for the script to finish.
  static void quitAndAwaitScript(testing::ChildProcess& application, const fs::path& script) {
    // The child treats SIGTERM as its quit and must exit with 0; its exit is what lets the waiting
    // script proceed.
    application.signal(SIGTERM);
    const int status = application.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(testing::waitUntil([&] { return processesWithArgument(script.string()).empty(); }))
        << "the script is still running";
  }

  void expectUserDataGone() {
    for (const fs::path& gone : {paths_.appSupportFolder, paths_.supportLogFolder, paths_.cacheFolder,
                                 paths_.configFolder, home_.path() / ".litert-lm/models/gemma4-e2b-litert"}) {
      EXPECT_FALSE(fs::exists(gone)) << gone;
    }
    EXPECT_EQ(testing::readFile(home_.path() / "Documents/letter.txt"), "the user's own");
  }

  testing::TempHome home_;
  testing::TempDir elsewhere_;
  AppPaths paths_;
  fs::path runtime_;
  fs::path temporary_;
  std::vector<std::string> environment_;
  std::vector<char*> pointers_;
};

TEST_F(UninstallAcrossProcessesTest, AnInstallFolderOfItsOwnGoesOnlyOnceTheApplicationHasExited) {
  // The space and apostrophe pass into the script's paths, and the folder must still be removed.
  const fs::path apps = home_.path() / "Mur's apps";
  const fs::path prefix = apps / "murmurel";
  testing::installInto(prefix);
  // A sibling of the prefix that must survive: only the recorded prefix is deleted.
  testing::writeFile(apps / "other/keep.txt", "another program");

  std::unique_ptr<testing::ChildProcess> application = startApplication(prefix / "bin/murmurel", runtime_);
  const std::string output = application->readUntil("quitting\n");
  EXPECT_NE(output.find("installation own_folder_in_home\n"), std::string::npos) << output;
  // Termination is requested right before the child reports one started script.
  EXPECT_NE(output.find("terminate requested\nstarted 1\n"), std::string::npos) << output;

  const std::vector<fs::path> scripts = scriptsBelow(runtime_);
  ASSERT_EQ(scripts.size(), 1u);
  // The script waits on a pipe that the application alone holds open: no process id is
  // involved that another program could be given.
  const std::vector<pid_t> script = processesWithArgument(scripts[0].string());
  ASSERT_EQ(script.size(), 1u);
  const fs::path scriptProcess = "/proc/" + std::to_string(script[0]);
  // Waits until the script sleeps or has exited; the next assertion tells the two apart.
  ASSERT_TRUE(testing::waitUntil([&] { return waitsOnStandardInput(script[0]) || !fs::exists(scriptProcess); }));
  ASSERT_TRUE(waitsOnStandardInput(script[0])) << "the script did not wait";
  const std::string pipe = linkTarget("/proc/" + std::to_string(script[0]) + "/fd/0");
  EXPECT_TRUE(pipe.starts_with("pipe:")) << pipe;
  // The pipe is held by the application but not by the test process, so only the application's
  // exit can end the wait.
  EXPECT_TRUE(openFilesOf(application->pid()).contains(pipe));
  EXPECT_FALSE(openFilesOf(::getpid()).contains(pipe));
  // Meanwhile the application has written its last log line and its run state after its
  // folders were deleted; the installed program is still there.
  EXPECT_TRUE(fs::exists(prefix / "bin/murmurel"));
  // These were written after the folders were deleted; the script's second pass removes them, as
  // expectUserDataGone checks.
  EXPECT_TRUE(fs::exists(paths_.appSupportFolder / "last_run.json"));
  EXPECT_TRUE(fs::exists(paths_.supportLogFolder / "app.log"));

  quitAndAwaitScript(*application, scripts[0]);

  EXPECT_FALSE(fs::exists(prefix));
  // The script removes its own file as well.
  EXPECT_FALSE(fs::exists(scripts[0]));
  EXPECT_EQ(testing::readFile(apps / "other/keep.txt"), "another program");
  expectUserDataGone();
}

TEST_F(UninstallAcrossProcessesTest, ABuildFolderOrASystemInstallIsNeverTouched) {
  struct Case {
    const char* name;
    fs::path root;  // everything below stays
    fs::path program;
    const char* installation;
    bool withRuntimeFolder;
  };
  const fs::path build = home_.path() / "src/murmurel/build";
  testing::writeFile(build / "apps/murmurel/murmurel", "built");
  testing::writeFile(build / "CMakeCache.txt", "# cache");
  const fs::path system = elsewhere_.path() / "usr";
  // Installs under a prefix outside the test's home, which the child reports as outside_home.
  testing::installInto(system);
  const Case cases[] = {
      {"a build folder", build, build / "apps/murmurel/murmurel", "not_installed", true},
      {"a build folder without XDG_RUNTIME_DIR", build, build / "apps/murmurel/murmurel", "not_installed", false},
      {"an install outside the home folder", system, system / "bin/murmurel", "outside_home", true},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const std::set<std::string> before = everythingBelow(testCase.root);
    std::unique_ptr<testing::ChildProcess> application =
        startApplication(testCase.program, testCase.withRuntimeFolder ? std::optional(runtime_) : std::nullopt);
    const std::string output = application->readUntil("quitting\n");
    EXPECT_NE(output.find(std::string("installation ") + testCase.installation + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("started 1\n"), std::string::npos) << output;
    // Without the runtime folder, the script's private folder is made in TMPDIR instead.
    const std::vector<fs::path> scripts = scriptsBelow(testCase.withRuntimeFolder ? runtime_ : temporary_);
    ASSERT_EQ(scripts.size(), 1u);

    quitAndAwaitScript(*application, scripts[0]);

    // Nothing below the root was added, removed or renamed.
    EXPECT_EQ(everythingBelow(testCase.root), before);
    expectUserDataGone();
    // The script and the private folder made for it are gone too.
    EXPECT_TRUE(fs::is_empty(runtime_));
    EXPECT_TRUE(fs::is_empty(temporary_));
  }
}

}  // namespace
}  // namespace murmurel
