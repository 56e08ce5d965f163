/*
 * Tests parseDesktopEntry against a table of texts, checking the entry and the problem text
 * together. It also tests DesktopFileMailApplications against real files written into two
 * temporary data folders, home and then system. The fixture's write helper moves the applications
 * folder's time stamp on after each change, so every following isMailApplication call rescans. The
 * tests cover each way a window name can match and how a home file hides a system file of the same
 * id. They also check that bad files are logged once per scan and do not stop other files from
 * being found.
 */
#include "platform/linux/desktop_file_mail_applications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "diagnostics/test_support/test_log.h"

namespace murmurel {
namespace {

TEST(DesktopEntryParseTest, ReadsTheDesktopEntryGroupAndRejectsWhatIsNoDesktopFile) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<DesktopEntry> expected;
    std::string problem;
  };
  // In the first case, the [Desktop Action compose] keys are ignored and the spaces around '=' are
  // trimmed. The "binary" case holds only ASCII control and NUL bytes, which are valid UTF-8, so
  // it fails on the key rule instead.
  const Case cases[] = {
      {"mail client",
       "# comment\n[Desktop Entry]\nType=Application\nExec=thunderbird %u\nStartupWMClass = thunderbird\n"
       "MimeType=message/rfc822;x-scheme-handler/mailto;\n\n[Desktop Action compose]\nExec=other\nMimeType=a/b\n",
       DesktopEntry{"Application", "thunderbird %u", "thunderbird", {"message/rfc822", "x-scheme-handler/mailto"}, false},
       ""},
      {"hidden, CRLF, no trailing newline", "[Desktop Entry]\r\nType=Application\r\nHidden=true",
       DesktopEntry{"Application", "", "", {}, true}, ""},
      {"localized keys and other groups pass", "[Desktop Entry]\nName[de]=Post\nType=Link\n",
       DesktopEntry{"Link", "", "", {}, false}, ""},
      {"empty", "", std::nullopt, "no [Desktop Entry] group"},
      {"other group first", "[Other]\nA=b\n[Desktop Entry]\nType=Application\n", std::nullopt,
       "[Desktop Entry] is not the first group"},
      {"two entry groups", "[Desktop Entry]\nType=Application\n[Desktop Entry]\n", std::nullopt,
       "two [Desktop Entry] groups"},
      {"key before any group", "Type=Application\n[Desktop Entry]\n", std::nullopt, "line 1: not a key"},
      {"garbage line", "[Desktop Entry]\nType=Application\nthis is not a key\n", std::nullopt, "line 3: not a key"},
      {"unterminated group", "[Desktop Entry\nType=Application\n", std::nullopt, "line 1: unterminated group header"},
      {"not UTF-8", "[Desktop Entry]\nName=\xff\xfe\n", std::nullopt, "not UTF-8"},
      {"binary", std::string("\x7f" "ELF\0\0\0", 7), std::nullopt, "line 1: not a key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string problem;
    const std::optional<DesktopEntry> entry = parseDesktopEntry(c.text, problem);
    // On success problem must stay empty, because the parser writes it only when it returns
    // nullopt.
    EXPECT_EQ(entry, c.expected);
    EXPECT_EQ(problem, c.problem);
  }
}

class DesktopFileMailApplicationsTest : public ::testing::Test {
 protected:
  void write(const std::filesystem::path& folder, const std::string& relative, const std::string& text) {
    const std::filesystem::path path = folder / "applications" / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    // Stamping after each write makes the next isMailApplication see a changed folder even when
    // the write fell within the same clock tick.
    stamp(folder);
  }
  // File systems stamp folders with a coarse clock: two changes within one tick can
  // leave the same time, so each change here moves the folder's time on explicitly.
  void stamp(const std::filesystem::path& folder) {
    // The static value is shared by every test in the run, so each stamp lies one second beyond
    // the last one given, whichever folder receives it.
    static auto next = std::filesystem::file_time_type::clock::now();
    next += std::chrono::seconds(1);
    std::filesystem::last_write_time(folder / "applications", next);
  }
  static std::string mailClient(const std::string& extra) {
    return "[Desktop Entry]\nType=Application\nMimeType=text/html;X-Scheme-Handler/MailTo;\n" + extra;
  }
  static FrontmostApplication window(std::optional<std::string> className, std::optional<std::string> instance = {}) {
    FrontmostApplication application;
    application.className = std::move(className);
    application.instanceName = std::move(instance);
    return application;
  }

  testing::TempDir home;
  testing::TempDir system;
  testing::TestLog log;
  // Declared after home, system and log, so those already exist when the registry is built. home
  // comes first in dataFolders and therefore hides system.
  DesktopFileMailApplications registry{log.logger(), {{home.path(), system.path()}}};
};

TEST_F(DesktopFileMailApplicationsTest, MatchesWindowsToMailtoHandlersByClassIdAndProgram) {
  write(system.path(), "org.mozilla.Thunderbird.desktop", mailClient("Exec=/usr/bin/thunderbird %u\n"));
  write(system.path(), "evolution.desktop", mailClient("Exec=env GDK_BACKEND=x11 evolution %U\n"));
  write(system.path(), "kde/kmail2.desktop", mailClient("Exec=kmail %u\nStartupWMClass=KMail-Main\n"));
  write(system.path(), "firefox.desktop",
        "[Desktop Entry]\nType=Application\nExec=firefox %u\nMimeType=x-scheme-handler/https;\n");
  write(system.path(), "link.desktop", "[Desktop Entry]\nType=Link\nMimeType=x-scheme-handler/mailto;\n");

  struct Case {
    FrontmostApplication window;
    bool mail;
  };
  const Case cases[] = {
      {window("thunderbird", "Mail"), true},      // last part of a reverse-DNS id
      {window("Thunderbird"), true},              // ignoring case
      {window(std::nullopt, "evolution"), true},  // the program after "env VAR=..."
      {window("kmail-main"), true},               // StartupWMClass
      {window("kde-kmail2"), true},               // the id of a file in a subfolder
      {window("firefox", "Navigator"), false},    // handles no mailto
      {window("link"), false},                    // not an application
      {window(std::nullopt), false},
      {window("xterm"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registry.isMailApplication(c.window), c.mail)
        << c.window.className.value_or("-") << "/" << c.window.instanceName.value_or("-");
  }
}

TEST_F(DesktopFileMailApplicationsTest, EarlierFoldersHideLaterOnesAndChangesAreSeen) {
  write(system.path(), "geary.desktop", mailClient("Exec=geary %U\n"));
  EXPECT_TRUE(registry.isMailApplication(window("geary")));

  // The user's own copy hides the system's one.
  write(home.path(), "geary.desktop", "[Desktop Entry]\nType=Application\nHidden=true\n");
  EXPECT_FALSE(registry.isMailApplication(window("geary")));

  std::filesystem::remove(home.path() / "applications" / "geary.desktop");
  // Removing the file already changes the folder's time, but the explicit stamp guards against the
  // coarse clock leaving it equal.
  stamp(home.path());
  write(home.path(), "mutt-x.desktop", mailClient("Exec=xterm -e mutt\nStartupWMClass=mutt-x\n"));
  // geary matches again because the rescan no longer finds the id in home, so the system file is
  // read again.
  EXPECT_TRUE(registry.isMailApplication(window("geary")));
  EXPECT_TRUE(registry.isMailApplication(window("mutt-x")));
}

TEST_F(DesktopFileMailApplicationsTest, BadFilesAreSkippedWithALogEntryAndHideNothingElse) {
  write(system.path(), "broken.desktop", "this is no desktop file\n");
  write(system.path(), "latin1.desktop", "[Desktop Entry]\nName=K\xe4se\nMimeType=x-scheme-handler/mailto\n");
  write(system.path(), "huge.desktop",
        mailClient("Exec=huge\n") + "Comment=" + std::string(DesktopFileMailApplications::kMaxFileBytes, 'x') + "\n");
  // The dangling link is not a regular file, so it is passed over without a log entry; this keeps
  // the count of skipped files at three.
  std::filesystem::create_symlink(system.path() / "nowhere", system.path() / "applications" / "dangling.desktop");
  write(system.path(), "sylpheed.desktop", mailClient("Exec=sylpheed\n"));

  EXPECT_TRUE(registry.isMailApplication(window("sylpheed")));
  EXPECT_FALSE(registry.isMailApplication(window("huge")));
  const auto skipped = log.entries("Desktop file skipped");
  // Two isMailApplication calls but only three entries: the second call finds the same folder
  // stamps and does not rescan.
  ASSERT_EQ(skipped.size(), 3u) << "read once, until a folder changes";
  std::set<std::string> reasons;
  for (const auto& entry : skipped) reasons.insert(entry["reason"].get<std::string>());
  EXPECT_EQ(reasons, (std::set<std::string>{"line 1: not a key", "not UTF-8",
                                            "larger than " + std::to_string(DesktopFileMailApplications::kMaxFileBytes) +
                                                " bytes"}));
}

}  // namespace
}  // namespace murmurel
