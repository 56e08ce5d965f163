/*
 * Tests the autostart entry against a real temporary folder through a fault-injecting file system.
 * The cases cover registering and unregistering for awkward program paths, status read back from
 * entries written by hand, refusing an autostart folder that is a link, rename and unlink failures
 * injected into the file system, and refusing paths an Exec line cannot carry. Each written entry
 * is judged twice: by desktop-file-validate run as a child process, and by reading its Exec value
 * back the way a desktop would.
 */
#include "platform/linux/xdg_autostart_login_item.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/file_system.h"
#include "platform/linux/system_settings_helper.h"
#include "testing/child_process.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// desktop-file-validate's verdict: empty when the file passes, else what it said.
std::string validate(const fs::path& file) {
  // The path reaches the shell as $0, so it is never parsed as part of the command; 2>&1 folds
  // warnings into the output, so any message at all fails the check.
  testing::ChildProcess validator({"/bin/sh", "-c", "desktop-file-validate \"$0\" 2>&1", file.string()});
  const std::string output = validator.readUntil();
  const int status = validator.wait();
  // 127 is the shell's status for a command it could not find, turned into a hint instead of a
  // puzzling mismatch.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    return "desktop-file-validate is missing (scripts/bootstrap installs desktop-file-utils)";
  }
  // A zero status with warnings still fails, because the output is not empty.
  if (status != 0 || !output.empty()) return output.empty() ? "failed without a word" : output;
  return {};
}

// The Exec value as a desktop reads it: the string escapes undone, then the quoting.
std::optional<std::vector<std::string>> execOf(const std::string& entry) {
  // The search includes the newline so that only a line starting with Exec= matches; the 6 skips
  // "\nExec=".
  const auto start = entry.find("\nExec=");
  if (start == std::string::npos) return std::nullopt;
  const auto end = entry.find('\n', start + 1);
  const std::string raw = entry.substr(start + 6, end - start - 6);
  std::string value;
  // Undoes only the desktop-file string escape of a doubled backslash: four written backslashes
  // become two, which the Exec quoting read by execArguments then turns into one.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '\\') {
      value += '\\';
      ++i;
    } else {
      value += raw[i];
    }
  }
  // The expectation is a single word equal to the program path, so the quoting must survive both
  // layers.
  return SystemSettingsOpener::execArguments(value);
}

class XdgAutostartLoginItemTest : public ::testing::Test {
 protected:
  // Each call builds a fresh item over the same folder, so a status read by one item reflects what
  // another wrote on disk.
  XdgAutostartLoginItem item(fs::path executable = "/usr/bin/murmurel") {
    return XdgAutostartLoginItem(files_, {home_.path() / "autostart", std::move(executable)});
  }
  fs::path entry() const { return home_.path() / "autostart" / "murmurel.desktop"; }

  testing::TempDir home_;
  testing::FaultInjectingFileSystem files_;
};

TEST_F(XdgAutostartLoginItemTest, RegisteringWritesAValidEntryThatStartsTheProgramAndUnregisteringRemovesIt) {
  // The paths cover a space, each character quotedExecWord escapes (quote, dollar, backquote,
  // backslash), and non-ASCII UTF-8.
  const std::vector<std::string> programs = {
      "/usr/bin/murmurel",
      "/opt/My Apps/murmurel",
      "/home/ada/odd \"quoted\" $HOME `x` back\\slash/murmurel",
      "/home/ada/ünïcödé/مرحبا/murmurel",
  };
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    auto login = item(program);
    EXPECT_EQ(login.status(), LoginItemStatus::notRegistered);
    login.registerItem();
    EXPECT_EQ(login.status(), LoginItemStatus::enabled);
    struct stat info {};
    ASSERT_EQ(::stat(entry().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(validate(entry()), "");
    EXPECT_EQ(execOf(readText(entry())), std::vector<std::string>{program});

    login.unregisterItem();
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(login.status(), LoginItemStatus::notRegistered);
    // The second call meets ENOENT from unlinkAt and returns without throwing.
    login.unregisterItem();  // nothing left to remove is no failure
  }
  // A percent sign must not read as a field code.
  auto login = item("/opt/100%/murmurel");
  login.registerItem();
  EXPECT_EQ(validate(entry()), "");
  // The entry must carry 100%% in the Exec value, so that the % is not taken as the start of a
  // field code.
  EXPECT_NE(readText(entry()).find("Exec=\"/opt/100%%/murmurel\""), std::string::npos) << readText(entry());
  // The first file in the folder must be the entry itself, so no temporary file from the atomic
  // write is left behind.
  EXPECT_EQ(fs::directory_iterator(entry().parent_path())->path().filename(), "murmurel.desktop")
      << "a temporary file was left beside the entry";
}

TEST_F(XdgAutostartLoginItemTest, StatusFollowsTheEntryOnDisk) {
  struct Case {
    const char* what;
    std::string text;
    LoginItemStatus status;
  };
  const std::string good = "[Desktop Entry]\nType=Application\nName=Murmurel\nExec=/usr/bin/murmurel\n";
  // The last case is 70 KiB, above kMaxEntryBytes (64 KiB), so readFileWithin gives up and the
  // status is notFound even though the text would parse. An explicit Hidden=false counts as
  // enabled.
  const Case cases[] = {
      {"ours", good, LoginItemStatus::enabled},
      {"switched off by the desktop", good + "Hidden=true\n", LoginItemStatus::disabled},
      {"Hidden=false", good + "Hidden=false\n", LoginItemStatus::enabled},
      {"not a desktop file", "garbage\n", LoginItemStatus::notFound},
      {"too large to be ours", good + "Comment=" + std::string(70 * 1024, 'x') + "\n", LoginItemStatus::notFound},
  };
  fs::create_directories(entry().parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(entry()) << c.text;
    EXPECT_EQ(item().status(), c.status);
  }
  // Registering again over an entry the desktop switched off switches it on.
  std::ofstream(entry()) << good + "Hidden=true\n";
  auto login = item();
  login.registerItem();
  EXPECT_EQ(login.status(), LoginItemStatus::enabled);
}

TEST_F(XdgAutostartLoginItemTest, AnAutostartFolderThatIsALinkIsRefusedAndNothingLandsWhereItPoints) {
  testing::TempDir elsewhere;
  // checkFolder uses lstat, so it sees the link itself, and register and unregister both throw
  // before anything is opened or written.
  fs::create_directory_symlink(elsewhere.path(), home_.path() / "autostart");
  std::ofstream(elsewhere.path() / "murmurel.desktop") << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true\n";
  auto login = item();
  try {
    login.registerItem();
    ADD_FAILURE() << "registered through a link";
  } catch (const LoginItemError& error) {
    EXPECT_NE(std::string(error.what()).find("symbolic link"), std::string::npos) << error.what();
  }
  EXPECT_THROW(login.unregisterItem(), LoginItemError);
  EXPECT_EQ(readText(elsewhere.path() / "murmurel.desktop"),
            "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true\n");
  // Exactly one file remains where the link points: the original, untouched.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);
}

TEST_F(XdgAutostartLoginItemTest, AFolderThatCannotBeWrittenGivesAClearErrorAndKeepsWhatWasThere) {
  fs::create_directories(entry().parent_path());
  const std::string before = "[Desktop Entry]\nType=Application\nName=Murmurel\nExec=/old/murmurel\nHidden=true\n";
  std::ofstream(entry()) << before;
  // The rename that would put the new entry in place fails with EACCES. The old, switched-off
  // entry must survive, and the error must name the entry path and carry the errno text.
  files_.failOn({testing::FileSystemCall::renameAt2, EACCES, "murmurel.desktop", 1, true});
  auto login = item();
  try {
    login.registerItem();
    ADD_FAILURE() << "registered";
  } catch (const LoginItemError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find(entry().string()), std::string::npos) << text;
    EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
  }
  // Only the entry remains, so the temporary file is removed after the failed rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1)
      << "a temporary file was left behind";
  // A failing unlinkAt makes unregisterItem throw. The entry stays, and its Hidden=true still
  // reads as disabled.
  files_.failOn({testing::FileSystemCall::unlinkAt, EACCES, "murmurel.desktop", 1, true});
  EXPECT_THROW(login.unregisterItem(), LoginItemError);
  EXPECT_EQ(readText(entry()), before);
  EXPECT_EQ(login.status(), LoginItemStatus::disabled);
}

TEST_F(XdgAutostartLoginItemTest, AProgramPathAnExecLineCannotCarryIsRefusedBeforeAnythingIsWritten) {
  // The three paths break one rule each: relative, with a newline, and not UTF-8. desktopEntry
  // runs before checkFolder and the write, so the autostart folder is never created.
  for (const char* program : {"murmurel", "/opt/bad\nline/murmurel", "/opt/\xff/murmurel"}) {
    SCOPED_TRACE(program);
    EXPECT_THROW(item(program).registerItem(), LoginItemError);
    EXPECT_FALSE(fs::exists(home_.path() / "autostart"));
  }
}

}  // namespace
}  // namespace murmurel
