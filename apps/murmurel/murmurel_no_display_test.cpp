// Started where there is no display: the program says so and ends, and only a program
// of a build folder is pointed to its checkout's private test desktop.

#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/temp_home.h"

extern char** environ;

namespace murmurel {
namespace {

namespace fs = std::filesystem;

// The raw wait status, decoded with WIFEXITED and WEXITSTATUS, and the program's standard output
// and error together in one string.
struct NoDisplayRun {
  int status = 0;
  std::string said;  // standard output and error
};

NoDisplayRun runWithoutDisplay(const fs::path& program) {
  std::vector<std::string> variables;
  // Copies the test's environment without DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM, so that
  // the program can reach no display by any of these routes.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.starts_with("DISPLAY=") || text.starts_with("WAYLAND_DISPLAY=") || text.starts_with("QT_QPA_PLATFORM=")) {
      continue;
    }
    variables.push_back(text);
  }
  // Each pointer points into a string of `variables`, which must outlive the child's start; the
  // list ends with a null pointer, as an environment array does.
  std::vector<char*> pointers;
  for (std::string& variable : variables) pointers.push_back(variable.data());
  pointers.push_back(nullptr);
  // The shell execs the program with its standard error joined to standard output, so a single
  // read gets both; the program's path comes in as "$0", so spaces in it are kept intact.
  testing::ChildProcess child({"/bin/sh", "-c", "exec \"$0\" 2>&1", program.string()}, pointers.data());
  NoDisplayRun run;
  run.said = child.readUntil();
  run.status = child.wait();
  return run;
}

TEST(MurmurelNoDisplayTest, OnlyAProgramOfABuildFolderIsPointedToTheCheckoutsPrivateDesktop) {
  const fs::path built = MURMUREL_TEST_BUILD_APP;
  const std::string script = (fs::path(MURMUREL_SOURCE_ROOT) / "scripts" / "with-desktop").string();

  const NoDisplayRun fromBuild = runWithoutDisplay(built);
  EXPECT_TRUE(WIFEXITED(fromBuild.status) && WEXITSTATUS(fromBuild.status) == 1) << fromBuild.status;
  EXPECT_NE(fromBuild.said.find("there is no display"), std::string::npos) << fromBuild.said;
  // For a build, the message gives the with-desktop script followed by the program's own path.
  EXPECT_NE(fromBuild.said.find(script + " " + built.string()), std::string::npos) << fromBuild.said;

  // The same program installed elsewhere: no checkout to point to.
  testing::TempDir prefix;
  const fs::path installed = prefix.path() / "bin" / "murmurel";
  fs::create_directories(installed.parent_path());
  std::error_code linked;
  // A hard link keeps the program's bytes but not its folder; when linking fails, the program is
  // copied instead.
  fs::create_hard_link(built, installed, linked);
  if (linked) fs::copy_file(built, installed);
  const NoDisplayRun fromInstall = runWithoutDisplay(installed);
  EXPECT_TRUE(WIFEXITED(fromInstall.status) && WEXITSTATUS(fromInstall.status) == 1) << fromInstall.status;
  EXPECT_NE(fromInstall.said.find("Start it from a desktop session."), std::string::npos) << fromInstall.said;
  EXPECT_EQ(fromInstall.said.find("with-desktop"), std::string::npos) << fromInstall.said;
  EXPECT_EQ(fromInstall.said.find("build/"), std::string::npos) << fromInstall.said;
}

}  // namespace
}  // namespace murmurel
