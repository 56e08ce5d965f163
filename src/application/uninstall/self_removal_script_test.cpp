/*
 * Tests the self-removal script's helpers against a golden file, a real bash and the filesystem.
 * The golden test pins the exact script text for one content. The quoting test runs each quoted
 * string through bash and compares what comes back. The runtime-folder test builds private,
 * shared, linked and other-user folders under a temporary root. The script-file test creates two
 * files for the same pid and checks their names, modes and contents.
 */
#include "application/uninstall/self_removal_script.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

TEST(SelfRemovalScript, MatchesTheGoldenScript) {
  SelfRemovalScriptContent content;
  content.dataFolders = {"/home/u/.local/share/MURMUREL", "/home/u/.local/state/MURMUREL", "/home/u/.cache/MURMUREL",
                         "/home/u/.config/MURMUREL"};
  // The apostrophe in the install folder makes the golden script show quoteForShell's quote,
  // backslash, quote, quote sequence.
  content.installFolder = "/home/u/Mur's apps/murmurel";
  // privateFolder stays unset, so the golden script is the one with no private folder to remove
  // last.
  content.scriptPath = "/run/user/1000/murmurel_cleanup_4242_Ab12Cd.sh";
  EXPECT_EQ(selfRemovalScriptText(content), testing::readFile(MURMUREL_UNINSTALL_GOLDEN_SCRIPT));
}

// What bash makes of the quoted form is the text itself, whatever the text holds.
TEST(SelfRemovalScript, BashReadsEveryQuotedPathBackUnchanged) {
  // The cases cover lone quotes, expansions and command substitution, backslashes before a quote,
  // a line feed, glob characters, an option-like word and shell operators.
  const std::string texts[] = {
      "/home/u/plain",
      "/home/u/with spaces/and  two",
      "/home/u/Mur's apps",
      "'",
      "''",
      "/home/u/$HOME `id` $(id) ${PATH}",
      "/home/u/back\\slash\\'",
      "/home/u/new\nline",
      "/home/u/*?[a]",
      "-rf",
      "/home/u/\"double\" ;& | > <",
  };
  for (const std::string& text : texts) {
    // printf %s adds no line feed and joins several arguments without spaces, so the output equals
    // the text only when bash read the quoted form as one word with nothing expanded.
    testing::ChildProcess bash({"/bin/bash", "-c", "printf %s " + quoteForShell(text)});
    EXPECT_EQ(bash.readUntil(), text);
    EXPECT_EQ(bash.wait(), 0);
  }
}

TEST(SelfRemovalScript, UsesOnlyARuntimeFolderThatIsPrivateToThisUser) {
  testing::TempDir root;
  const fs::path privateFolder = root.path() / "private";
  // chmod sets the exact mode whatever the umask left on the new folder.
  fs::create_directory(privateFolder);
  ::chmod(privateFolder.c_str(), 0700);
  const fs::path sharedFolder = root.path() / "shared";
  fs::create_directory(sharedFolder);
  ::chmod(sharedFolder.c_str(), 0755);
  const fs::path otherUsersFolder = root.path() / "other";
  fs::create_directory(otherUsersFolder);
  ::chmod(otherUsersFolder.c_str(), 0700);
  // Only root can hand the folder to another user id; elsewhere that case is skipped further down.
  const bool canGiveAway = ::geteuid() == 0 && ::chown(otherUsersFolder.c_str(), 65534, 65534) == 0;
  // The link points at a folder that passes on its own, so refusing it shows the link itself is
  // what is refused.
  fs::create_directory_symlink(privateFolder, root.path() / "link");
  std::ofstream(root.path() / "file") << "x";

  EXPECT_EQ(usableRuntimeDirectory(privateFolder.string()), privateFolder);
  struct Case {
    const char* name;
    std::optional<std::string> variable;
  };
  const Case refused[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"relative", "run/user/1000"},
      {"missing", (root.path() / "missing").string()},
      {"a file", (root.path() / "file").string()},
      {"open to others", sharedFolder.string()},
      {"a link to a private folder", (root.path() / "link").string()},
  };
  for (const Case& testCase : refused) {
    EXPECT_EQ(usableRuntimeDirectory(testCase.variable), std::nullopt) << testCase.name;
  }
  if (canGiveAway) {
    EXPECT_EQ(usableRuntimeDirectory(otherUsersFolder.string()), std::nullopt) << "another user's";
  }
}

TEST(SelfRemovalScript, EachScriptIsANewPrivateFileNamedAfterTheProcess) {
  testing::TempDir folder;
  ScriptFile first = createScriptFile(folder.path(), 4242);
  // The same pid twice: only mkstemps' random suffix can make the two names differ.
  ScriptFile second = createScriptFile(folder.path(), 4242);
  writeScriptFile(first, "#!/bin/bash\ntrue");
  writeScriptFile(second, "#!/bin/bash\nfalse");

  EXPECT_NE(first.path, second.path);
  for (const ScriptFile& file : {first, second}) {
    // writeScriptFile closes the descriptor and leaves -1 behind.
    EXPECT_EQ(file.fd, -1);
    EXPECT_EQ(file.path.parent_path(), folder.path());
    const std::string name = file.path.filename().string();
    EXPECT_TRUE(name.starts_with("murmurel_cleanup_4242_") && name.ends_with(".sh")) << name;
    // Same length as the template: the six random characters take the place of XXXXXX and nothing
    // else changes.
    EXPECT_EQ(name.size(), std::string("murmurel_cleanup_4242_XXXXXX.sh").size()) << name;
    struct stat info {};
    // lstat rather than stat, so a link in the file's place would not pass as a regular file.
    ASSERT_EQ(::lstat(file.path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The 07777 mask keeps the setuid, setgid and sticky bits, so the mode must be exactly 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
  EXPECT_EQ(testing::readFile(first.path), "#!/bin/bash\ntrue");
  // mkstemps cannot create a file in a folder that does not exist, and that failure surfaces as
  // std::system_error.
  EXPECT_THROW(createScriptFile(folder.path() / "missing", 4242), std::system_error);
}

}  // namespace
}  // namespace murmurel
