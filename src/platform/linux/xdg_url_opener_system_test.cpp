// The desktop's opener as a real process: how it ends tells whether anything opened the
// target, and only a failure is reported.

#include "platform/linux/xdg_url_opener.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/test_support/test_log.h"
#include "platform/linux/fd_reactor.h"
#include "platform/linux/test_support/process_inspection.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

// Each case writes a shell script that ends in a given way, or writes no script at all, then
// checks the reasons the opener reports for it.
TEST(XdgUrlOpenerTest, OnlyAnOpenerThatFailsOrCannotStartIsReportedWithItsReason) {
  testing::TempDir dir;
  testing::TestLog log;
  FdReactor reactor("opener-watch");
  struct Case {
    const char* name;
    std::optional<std::string> script;  // none: no such program
    std::optional<std::string> reason;  // after the program's path; none: opened
  };
  const Case cases[] = {
      {"opened", "exit 0", std::nullopt},
      {"missing target", "exit 2", "it does not exist (<opener> status 2)"},
      {"nothing opens it", "exit 3", "no application on this desktop opens it (<opener> status 3)"},
      {"the application failed", "exit 4", "the application that opens it failed (<opener> status 4)"},
      {"killed", "kill -9 $$", "<opener> was ended by signal 9"},
      {"no opener", std::nullopt, "<opener> could not be started: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in `cases` names its program; for example, "nothing opens it" becomes
    // opener-2. The "no opener" case never writes its file, so starting it fails.
    const fs::path program = dir.path() / (std::string("opener-") + std::to_string(&c - cases));
    if (c.script) {
      // `kill -9 $$` makes the shell kill itself, so that opener ends by signal 9 instead of
      // exiting with a status.
      std::ofstream(program) << "#!/bin/sh\n" << *c.script << "\n";
      // owner_all includes the execute bit that starting the script as a program needs.
      fs::permissions(program, fs::perms::owner_all);
    }
    std::vector<std::string> reasons;
    {
      XdgUrlOpener opener(log.logger(), reactor, XdgUrlOpener::Options{program.string()});
      opener.open("/home/user/Documents", [&](const std::string& reason) { reasons.push_back(reason); });
      // The test relies on this wait to have every reported reason in `reasons` before the
      // comparison below.
      opener.waitUntilOpenersCollected();
    }
    std::vector<std::string> expected;
    if (c.reason) {
      std::string reason = *c.reason;
      // 8 is the length of "<opener>", so the program's full path takes its place.
      reason.replace(reason.find("<opener>"), 8, program.string());
      expected.push_back(reason);
    }
    EXPECT_EQ(reasons, expected);
  }
  // Checked after every case has run, so any opener that was never reaped shows up here.
  EXPECT_TRUE(testing::childProcesses().empty()) << "an opener was left a zombie";
}

}  // namespace
}  // namespace murmurel
