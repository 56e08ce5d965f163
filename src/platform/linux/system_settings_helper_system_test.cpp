/*
 * Tests execArguments against a table of Exec lines, and tests open using a fixture whose fake
 * program is a shell script that writes each of its arguments, followed by "|", into a FIFO the
 * test reads. Desktop files are written into two temporary data folders, user first and system
 * second, so each test decides which panel ids exist, which are hidden and which fail. The same
 * script stands in as the URL opener, so the help-page URL it receives can be checked. After each
 * open, the tests wait for the launcher to collect its children, then check for zombies and for
 * the expected log entries.
 */
#include "platform/linux/system_settings_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/test_support/test_log.h"
#include "platform/linux/fd_reactor.h"
#include "platform/linux/test_support/process_inspection.h"
#include "platform/linux/xdg_url_opener.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

TEST(SystemSettingsExecTest, ExecLinesBecomeArgumentsWithoutFieldCodes) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string exec;
    std::optional<Words> expected;
  };
  const Case cases[] = {
      {"gnome-control-center sound", Words{"gnome-control-center", "sound"}},
      {"systemsettings kcm_pulseaudio %u", Words{"systemsettings", "kcm_pulseaudio"}},
      {"\"/opt/My Apps/mixer\" --tab=\"in put\" %F", Words{"/opt/My Apps/mixer", "--tab=in put"}},
      {"say \"a \\\"quoted\\\" \\\\ word\"", Words{"say", "a \"quoted\" \\ word"}},
      {"progress 100%%", Words{"progress", "100%"}},
      {"  spaced\t out  ", Words{"spaced", "out"}},
      {"", std::nullopt},
      {"%u", std::nullopt},
      {"open \"unterminated", std::nullopt},
      {"bad %z code", std::nullopt},
      {"trailing %", std::nullopt},
  };
  // Streaming c.exec names the Exec line of any case that fails.
  for (const Case& c : cases) EXPECT_EQ(SystemSettingsOpener::execArguments(c.exec), c.expected) << c.exec;
}

// A program that writes its arguments into a FIFO the test reads: the test learns what
// was started, and when, without waiting on a clock.
class SystemSettingsOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo = dir.path() / "started.fifo";
    // The FIFO lives in the test's own temporary folder; 0600 keeps it to this user.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A non-blocking read end opens at once without waiting for a writer, so SetUp never hangs
    // before a program runs.
    reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    program = dir.path() / "record args";
    // Opened for reading and writing, which never waits for a reader: started on its own
    // session, the program would otherwise wait for good when the test died before it.
    std::ofstream(program) << "#!/bin/sh\nexec 3<>'" << fifo.string() << "'\nprintf '%s|' \"$@\" >&3\n";
    // owner_all gives the script its execute bit; without it the launcher could not start it.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    if (reader >= 0) ::close(reader);
  }

  // Writes the group header itself, so the body holds only the keys under test.
  void desktopFile(const std::filesystem::path& folder, const std::string& id, const std::string& body) {
    std::filesystem::create_directories(folder / "applications");
    std::ofstream(folder / "applications" / (id + ".desktop")) << "[Desktop Entry]\n" << body;
  }
  // The program's path contains a space, so the Exec line must quote it, which also exercises
  // execArguments' quote handling.
  std::string quotedProgram() const { return "\"" + program.string() + "\""; }

  // What the started program was given, "" when nothing wrote within 20 s.
  std::string startedWith() {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{reader, POLLIN, 0};
      // Polls in 100 ms slices until the deadline, so a program that never starts costs at most 20
      // s.
      if (::poll(&ready, 1, 100) > 0) {
        char buffer[4096];
        const ssize_t got = ::read(reader, buffer, sizeof(buffer));
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
        // With no writer attached, a non-blocking read also returns 0, so end of data counts only
        // after something has arrived.
        if (got == 0 && !text.empty()) return text;  // the writer closed
      }
    }
    // On timeout it returns whatever arrived, which may be empty or partial, so the comparison
    // fails with what was seen.
    return text;
  }

  // dir holds the FIFO, the script and the help pages; userData and systemData serve as the two
  // data folders.
  testing::TempDir dir;
  testing::TempDir userData;
  testing::TempDir systemData;
  testing::TestLog log;
  FdReactor reactor{"settings-watch"};
  std::filesystem::path fifo;
  std::filesystem::path program;
  // Starts at -1 so TearDown closes only a descriptor that was actually opened.
  int reader = -1;
};

TEST_F(SystemSettingsOpenerTest, OpensTheDesktopsOwnPanelFoundThroughItsDesktopFile) {
  // gnome-sound-panel exists in neither folder, so kcm_pulseaudio, the next candidate, wins over
  // pavucontrol. Its %u is dropped, leaving the single argument "kcm_pulseaudio|".
  desktopFile(systemData.path(), "kcm_pulseaudio", "Type=Application\nExec=" + quotedProgram() + " kcm_pulseaudio %u\n");
  desktopFile(systemData.path(), "pavucontrol", "Type=Application\nExec=" + quotedProgram() + " pavucontrol\n");
  // The script is also given as the URL opener, so a fallback to the help page would show up as a
  // file URL on the FIFO.
  SystemSettingsOpener opener(log.logger(), reactor,
                              {{userData.path(), systemData.path()}, dir.path() / "help.html", program.string()});
  ASSERT_TRUE(opener.open(SystemSettingsOpener::kMicrophonePane).has_value());
  EXPECT_EQ(startedWith(), "kcm_pulseaudio|") << "the first candidate present wins";
  // Waiting first ensures the script has exited and been reaped before the zombie check.
  opener.waitUntilProgramsCollected();
  EXPECT_TRUE(testing::childProcesses().empty()) << "the panel that ended was left a zombie";
  EXPECT_EQ(log.entries("Opened settings panel").size(), 1u);
}

// Trace: the user's hidden gnome-universal-access-panel stops that id before the system copy is
// reached. gnome-accessibility-panel exists nowhere. kcm_access fails to start. The xfce4 file
// does not parse. That leaves the help page.
TEST_F(SystemSettingsOpenerTest, FallsBackToTheHelpPageWhenNoPanelCanStart) {
  // The user's hidden copy hides the system's panel; another's program is missing.
  desktopFile(systemData.path(), "gnome-universal-access-panel", "Type=Application\nExec=" + quotedProgram() + " x\n");
  desktopFile(userData.path(), "gnome-universal-access-panel", "Type=Application\nHidden=true\n");
  desktopFile(systemData.path(), "kcm_access", "Type=Application\nExec=/nonexistent/systemsettings kcm_access\n");
  desktopFile(systemData.path(), "xfce4-accessibility-settings", "this is not a desktop file\n");
  SystemSettingsOpener opener(log.logger(), reactor,
                              {{userData.path(), systemData.path()}, dir.path() / "help page.html", program.string()});
  ASSERT_TRUE(opener.open(SystemSettingsOpener::kAccessibilityPane).has_value());
  EXPECT_EQ(startedWith(), "file://" + dir.path().string() + "/help%20page.html#Privacy_Accessibility|");
  opener.waitUntilProgramsCollected();
  EXPECT_TRUE(testing::childProcesses().empty()) << "the URL opener that ended was left a zombie";
  // Only kcm_access reached launch and failed, so exactly one start failure is logged.
  EXPECT_EQ(log.entries("Settings program could not start").size(), 1u);
  EXPECT_EQ(log.entries("Opening permissions help").size(), 1u);
}

// The help page is left empty, so it is derived from this test binary's own path through
// /proc/self/exe.
TEST_F(SystemSettingsOpenerTest, RunFromTheBuildFolderItOpensTheCheckoutsHelpPageAtThePanesPart) {
  // This program runs from the build folder, as murmurel does when started there, and
  // nothing is installed beside it: the page is the checkout's.
  SystemSettingsOpener opener(log.logger(), reactor, {{userData.path()}, {}, program.string()});
  ASSERT_TRUE(std::filesystem::is_regular_file(opener.helpPage())) << opener.helpPage();
  // The page must sit two levels below a folder named data.
  EXPECT_EQ(opener.helpPage().parent_path().parent_path().filename(), "data") << opener.helpPage();
  const std::string page = testing::readFile(opener.helpPage());
  for (const std::string_view pane : {SystemSettingsOpener::kMicrophonePane, SystemSettingsOpener::kAccessibilityPane,
                                      SystemSettingsOpener::kKeyboardPane}) {
    // Each pane needs an element whose id is the pane's name, so the URL's fragment lands on that
    // part of the page.
    EXPECT_NE(page.find("id=\"" + std::string(pane) + "\""), std::string::npos) << "the page has no part for " << pane;
  }
  ASSERT_TRUE(opener.open(SystemSettingsOpener::kAccessibilityPane).has_value());
  // The expected URL comes from the same fileUrl function that open uses.
  EXPECT_EQ(startedWith(), fileUrl(opener.helpPage(), SystemSettingsOpener::kAccessibilityPane) + "|");
  opener.waitUntilProgramsCollected();
}

TEST_F(SystemSettingsOpenerTest, AHelpPageNothingOpensIsReportedOnceWithTheReason) {
  // No panel on this desktop, and an opener that finds nothing to show the page with.
  const std::filesystem::path opener = dir.path() / "opener";
  // This opener starts but exits with status 3, which makes the failure arrive after open has
  // returned.
  std::ofstream(opener) << "#!/bin/sh\nexit 3\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  std::vector<std::string> reasons;
  {
    SystemSettingsOpener settings(log.logger(), reactor,
                                  {{userData.path()}, dir.path() / "help.html", opener.string()});
    // open still returns a pid, because the opener did start; the reason comes later, on the
    // reactor's thread.
    ASSERT_TRUE(settings.open(SystemSettingsOpener::kKeyboardPane, [&](const std::string& reason) {
      reasons.push_back(reason);
    }).has_value());
    // Waiting inside the scope lets the callback run before reasons is checked, and while the
    // opener object still exists.
    settings.waitUntilProgramsCollected();
  }
  EXPECT_EQ(reasons, std::vector<std::string>{"no application on this desktop opens it (" + opener.string() +
                                              " status 3)"});
  EXPECT_TRUE(log.entries("Opened permissions help").empty()) << "the log claims what did not happen";
}

TEST_F(SystemSettingsOpenerTest, NothingToOpenIsLoggedNotThrown) {
  // No desktop file is written and the URL opener does not exist, so nothing at all can start.
  SystemSettingsOpener opener(log.logger(), reactor,
                              {{userData.path()}, dir.path() / "help.html", "/nonexistent/xdg-open"});
  std::vector<std::string> reasons;
  // Privacy_Camera has no candidates; the opener's failure to start yields nullopt, and the
  // callback runs before open returns.
  EXPECT_EQ(opener.open("Privacy_Camera", [&](const std::string& reason) { reasons.push_back(reason); }), std::nullopt);
  EXPECT_EQ(reasons, std::vector<std::string>{"/nonexistent/xdg-open could not be started"});
  const auto entries = log.entries("Settings program could not start");
  ASSERT_EQ(entries.size(), 1u);
  // The log names the program that failed to start, here the URL opener.
  EXPECT_EQ(entries[0]["program"], "/nonexistent/xdg-open");
}

}  // namespace
}  // namespace murmurel
