/*
 * Tests the install record and the installation assessment against installs that test_support lays
 * down through the real install rule. The record tests check the recorded prefix and files for a
 * direct and a staged install, and that records which could name paths outside the prefix are
 * refused. The assessment test runs a table of setups, each clearing the temporary home and
 * outside folders before laying down its own files; it checks the kind and the folder reported,
 * the latter compared with links resolved.
 */
#include "application/uninstall/install_record.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "application/uninstall/test_support/test_install.h"
#include "base/file_system.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

TEST(InstallRecord, TheInstallRuleRecordsThePrefixAndEveryFileBelowIt) {
  testing::TempDir root;
  // A quote and a space in the prefix, so the install rule must record the path exactly as it is.
  const fs::path prefix = root.path() / "Mur's apps" / "murmurel";
  testing::installInto(prefix);

  const std::optional<InstallRecord> record = readInstallRecord(FileSystem::standard(), prefix / kInstallRecordPath);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->prefix, prefix);
  // The record lists itself among the files laid down.
  EXPECT_EQ(record->files, (std::vector<std::string>{"bin/murmurel", "bin/murmurel-worker",
                                                     "share/murmurel/help/permissions.html",
                                                     "share/murmurel/install-record.json"}));
}

// A package build stages the files below DESTDIR; the record names where they will be.
TEST(InstallRecord, AStagedInstallRecordsTheFinalPrefix) {
  testing::TempDir staging;
  // The files go below the staging folder, but the record must hold the prefix the package will be
  // installed to, not where it was staged.
  testing::installInto("/opt/murmurel", testing::kInstalledFiles, staging.path());

  const std::optional<InstallRecord> record =
      readInstallRecord(FileSystem::standard(), staging.path() / "opt/murmurel" / kInstallRecordPath);
  ASSERT_TRUE(record.has_value());
  // readInstallRecord does not check that the prefix exists, so the staged record reads as it will
  // on the target system.
  EXPECT_EQ(record->prefix, "/opt/murmurel");
  EXPECT_EQ(record->files.size(), 4u);
  EXPECT_EQ(record->files.front(), "bin/murmurel");
}

TEST(InstallRecord, RefusesRecordsThatCouldNameAnythingOutsideThePrefix) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"not JSON", "prefix=/opt/murmurel"},
      {"a relative prefix", R"({"prefix": "opt/murmurel", "files": ["bin/murmurel"]})"},
      {"an empty prefix", R"({"prefix": "", "files": ["bin/murmurel"]})"},
      {"a file above the prefix", R"({"prefix": "/opt/murmurel", "files": ["bin/../../etc/passwd"]})"},
      {"an absolute file", R"({"prefix": "/opt/murmurel", "files": ["/etc/passwd"]})"},
      {"an empty file name", R"({"prefix": "/opt/murmurel", "files": [""]})"},
      {"a file that is not text", R"({"prefix": "/opt/murmurel", "files": [7]})"},
      {"no file list", R"({"prefix": "/opt/murmurel"})"},
      {"over a mebibyte", R"({"prefix": "/opt/murmurel", "files": [")" + std::string(1100 * 1024, 'a') + "\"]}"},
  };
  testing::TempDir folder;
  for (const Case& testCase : cases) {
    const fs::path file = folder.path() / "install-record.json";
    testing::writeFile(file, testCase.text);
    EXPECT_FALSE(readInstallRecord(FileSystem::standard(), file).has_value()) << testCase.name;
  }
  // A file that does not exist gives nothing, like a malformed one.
  EXPECT_FALSE(readInstallRecord(FileSystem::standard(), folder.path() / "missing.json").has_value());
}

class InstallationAssessmentTest : public ::testing::Test {
 public:
  fs::path home() const { return home_.path(); }
  // Inside the home folder, with a quote and spaces in its path.
  fs::path ownPrefix() const { return home() / "Mur's apps" / "murmurel"; }

  testing::TempHome home_;
  testing::TempDir elsewhere_;
};

TEST_F(InstallationAssessmentTest, TellsHowThisCopyWasInstalled) {
  struct Case {
    const char* name;
    // Lays the install down; returns the running program.
    std::function<fs::path(InstallationAssessmentTest&)> install;
    InstallationKind kind;
    // The folder the assessment names, relative to the home folder ("" for elsewhere).
    std::function<fs::path(InstallationAssessmentTest&)> folder;
  };
  const auto ownProgram = [](InstallationAssessmentTest& test) { return test.ownPrefix() / "bin/murmurel"; };
  const auto ownFolder = [](InstallationAssessmentTest& test) { return test.ownPrefix(); };
  const Case cases[] = {
      {"a folder of its own with a quote and spaces in its path",
       [&](InstallationAssessmentTest& test) {
         testing::installInto(test.ownPrefix());
         return ownProgram(test);
       },
       InstallationKind::ownFolderInHome, ownFolder},
      {"a folder of its own reached through a link",
       [&](InstallationAssessmentTest& test) {
         testing::installInto(test.ownPrefix());
         // The program is reached through a link to the apps folder; the prefix resolves to the
         // real folder and still matches the record.
         fs::create_directory_symlink(test.home() / "Mur's apps", test.home() / "apps");
         return test.home() / "apps/murmurel/bin/murmurel";
       },
       InstallationKind::ownFolderInHome, ownFolder},
      {"a file the install did not lay down",
       [&](InstallationAssessmentTest& test) {
         testing::installInto(test.ownPrefix());
         testing::writeFile(test.ownPrefix() / "share/notes.txt", "mine");
         return ownProgram(test);
       },
       InstallationKind::sharedFolderInHome, ownFolder},
      {"a folder the install did not make",
       [&](InstallationAssessmentTest& test) {
         testing::installInto(test.ownPrefix());
         fs::create_directories(test.ownPrefix() / "projects");
         return ownProgram(test);
       },
       InstallationKind::sharedFolderInHome, ownFolder},
      {"a link the install did not lay down",
       [&](InstallationAssessmentTest& test) {
         testing::installInto(test.ownPrefix());
         // A link below the prefix counts as an entry that must be listed, and its target is never
         // walked.
         fs::create_symlink("/etc", test.ownPrefix() / "bin/etc");
         return ownProgram(test);
       },
       InstallationKind::sharedFolderInHome, ownFolder},
      {"~/.local beside other programs",
       [&](InstallationAssessmentTest& test) {
         // The other program in ~/.local/bin makes the prefix more than the install laid down.
         testing::writeFile(test.home() / ".local/bin/other-tool", "#!/bin/sh\n");
         testing::installInto(test.home() / ".local");
         return test.home() / ".local/bin/murmurel";
       },
       InstallationKind::sharedFolderInHome, [](InstallationAssessmentTest& test) { return test.home() / ".local"; }},
      {"the home folder itself",
       [&](InstallationAssessmentTest& test) {
         // A prefix equal to the home folder is always shared, without walking it.
         testing::installInto(test.home());
         return test.home() / "bin/murmurel";
       },
       InstallationKind::sharedFolderInHome, [](InstallationAssessmentTest& test) { return test.home(); }},
      {"outside the home folder",
       [&](InstallationAssessmentTest& test) {
         testing::installInto(test.elsewhere_.path() / "opt");
         return test.elsewhere_.path() / "opt/bin/murmurel";
       },
       InstallationKind::outsideHome, [](InstallationAssessmentTest& test) { return test.elsewhere_.path() / "opt"; }},
      {"a build folder in the home folder",
       [&](InstallationAssessmentTest& test) {
         testing::writeFile(test.home() / "src/murmurel/build/apps/murmurel/murmurel", "built");
         return test.home() / "src/murmurel/build/apps/murmurel/murmurel";
       },
       InstallationKind::notInstalled,
       [](InstallationAssessmentTest& test) { return test.home() / "src/murmurel/build/apps/murmurel"; }},
      {"a system package without a record",
       [&](InstallationAssessmentTest& test) {
         testing::writeFile(test.elsewhere_.path() / "usr/bin/murmurel", "packaged");
         return test.elsewhere_.path() / "usr/bin/murmurel";
       },
       InstallationKind::outsideHome, [](InstallationAssessmentTest& test) { return test.elsewhere_.path() / "usr/bin"; }},
      {"a record copied from another install",
       [&](InstallationAssessmentTest& test) {
         testing::installInto(test.home() / "first");
         // The copied record names home/first as its prefix, which is not this program's
         // grandparent, so the record is rejected and the program below the home folder counts as
         // not installed.
         testing::writeFile(test.ownPrefix() / "bin/murmurel", "copied");
         fs::create_directories(test.ownPrefix() / "share/murmurel");
         fs::copy_file(test.home() / "first" / kInstallRecordPath, test.ownPrefix() / kInstallRecordPath);
         return ownProgram(test);
       },
       InstallationKind::notInstalled, [](InstallationAssessmentTest& test) { return test.ownPrefix() / "bin"; }},
      {"a record that does not name the running program",
       [&](InstallationAssessmentTest& test) {
         // The record lists only the worker, so the program beside it is not one the record laid
         // down.
         testing::installInto(test.ownPrefix(), {"bin/murmurel-worker"});
         testing::writeFile(test.ownPrefix() / "bin/murmurel", "not installed by it");
         return ownProgram(test);
       },
       InstallationKind::notInstalled, [](InstallationAssessmentTest& test) { return test.ownPrefix() / "bin"; }},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    for (const fs::path& entry : {home(), elsewhere_.path()}) {
      // Empties both folders, so each case starts from nothing that an earlier case left.
      for (const auto& child : fs::directory_iterator(entry)) fs::remove_all(child.path());
    }
    const fs::path program = testCase.install(*this);
    // An install that failed fatally leaves nothing worth assessing, so the loop stops here.
    if (::testing::Test::HasFatalFailure()) return;
    const InstallationAssessment assessment = assessInstallation(FileSystem::standard(), program, home());
    EXPECT_EQ(installationKindName(assessment.kind), installationKindName(testCase.kind));
    // Compared with links resolved, as the assessment reports it.
    EXPECT_EQ(assessment.folder, fs::canonical(testCase.folder(*this)));
  }
}

}  // namespace
}  // namespace murmurel
