/*
 * Checks the store's primitives from outside the process by running the storage probe executable
 * and comparing the text it prints. One test runs a probe "tour" under strace and checks the flags
 * of every open and the rename it made. The other, run only as root, prepares files and folders
 * owned by root and by kOtherUser, then runs the probe as kOtherUser through setpriv. It checks
 * that ownership and access are judged for the effective user.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_model/storage/local_model_storage_process_test_support.h"
#include "local_model/storage/local_model_storage_test_support.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

using testing::kOtherUser;
using testing::quoted;
using testing::run;
// Resolved once; every probe command below runs this executable.
const std::string& kProbe = testing::storageProbe();

TEST(LocalModelStoragePrimitivesTraced, EveryOpenOfThePrimitivesIsNoFollowAndCloseOnExec) {
  // Skipped, not failed, where strace cannot trace here.
  if (const auto reason = testing::straceUnavailable()) GTEST_SKIP() << *reason;
  testing::TempDir dir;
  fs::create_directory(dir.path() / "root");
  const fs::path trace = dir.path() / "trace";
  const auto result = testing::traceProbe(trace.string(), "open,openat,openat2,creat,mkdir,mkdirat,rename,renameat,renameat2,write",
                                          "tour " + quoted((dir.path() / "root").string()));
  // The trace is inspected only after the probe reported ok.
  ASSERT_EQ(result, "ok");

  std::vector<std::string> opens;
  std::vector<std::string> renames;
  for (const auto& line : testing::probeCalls(trace.string())) {
    const std::string call = testing::callOf(line);
    if (call == "open" || call == "openat" || call == "openat2" || call == "creat") opens.push_back(line);
    if (call == "rename" || call == "renameat" || call == "renameat2") renames.push_back(line);
  }
  // The tour opens folders, reads, read-write slots and exclusive creations.
  EXPECT_GE(opens.size(), 12u);
  std::size_t folders = 0;
  std::size_t creations = 0;
  for (const auto& line : opens) {
    // Every traced open, whatever it opens, must carry both flags.
    EXPECT_NE(line.find("O_NOFOLLOW"), std::string::npos) << line;
    EXPECT_NE(line.find("O_CLOEXEC"), std::string::npos) << line;
    if (line.find("O_DIRECTORY") != std::string::npos) ++folders;
    // A creating open must be exclusive and create mode 0600, as strace renders it in the call's
    // arguments.
    if (line.find("O_CREAT") != std::string::npos) {
      ++creations;
      EXPECT_NE(line.find("O_EXCL"), std::string::npos) << line;
      EXPECT_NE(line.find("0600"), std::string::npos) << line;
    }
  }
  EXPECT_GE(folders, 5u);
  // The tour's creations are counted exactly, so one creating open more or fewer fails here.
  EXPECT_EQ(creations, 2u);
  ASSERT_EQ(renames.size(), 1u);
  // The tour's single rename must refuse to replace an existing name.
  EXPECT_NE(renames[0].find("RENAME_NOREPLACE"), std::string::npos) << renames[0];
}

// Root passes every permission check, so what an unprivileged user meets is shown by
// running the subject as one.
class LocalModelStoragePrimitivesUnprivileged : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three skips come first: without root, files of two users cannot be made; without
    // setpriv, the probe cannot drop to kOtherUser; and a probe that does not answer "version"
    // with ok cannot run as that user here.
    if (::geteuid() != 0) GTEST_SKIP() << "preparing files of two users needs root";
    if (!run("command -v setpriv")) GTEST_SKIP() << "setpriv is not installed";
    if (run(asNobody("version")) != "ok") {
      GTEST_SKIP() << "the probe cannot be run as an unprivileged user here (" << kProbe << ")";
    }
    // Let the other user through the private temporary folder to its own folder.
    fs::permissions(dir_.path(), fs::perms(0711));
    home_ = dir_.path() / "home";
    fs::create_directory(home_);
    // A 0700 folder owned by kOtherUser: the probe's own private folder.
    fs::permissions(home_, fs::perms(0700));
    ASSERT_EQ(::chown(home_.c_str(), kOtherUser, kOtherUser), 0);
  }

  std::string asNobody(const std::string& arguments) const {
    // Sets real and effective uid and gid to kOtherUser and clears supplementary groups, so the
    // probe's geteuid() is that user.
    return "setpriv --reuid=" + std::to_string(kOtherUser) + " --regid=" + std::to_string(kOtherUser) +
           " --clear-groups " + quoted(kProbe) + " " + arguments;
  }

  std::string probe(const std::string& mode, const std::string& name) const {
    // A probe that fails to run yields "probe failed", which matches no expected outcome.
    return run(asNobody(mode + " " + quoted(home_.string()) + " " + quoted(name))).value_or("probe failed");
  }

  void makeFile(const std::string& name, uid_t owner, mode_t mode) const {
    // Written by root with the given mode, then handed to owner; the content is the name itself,
    // which is why a successful read prints ok:own.
    testing::writeFile(home_ / name, name, mode);
    ASSERT_EQ(::chown((home_ / name).c_str(), owner, owner), 0);
  }

  testing::TempDir dir_;
  fs::path home_;
};

TEST_F(LocalModelStoragePrimitivesUnprivileged, OwnershipAndAccessAreCheckedForTheEffectiveUser) {
  makeFile("own", kOtherUser, 0600);
  makeFile("rootReadable", 0, 0644);
  makeFile("rootPrivate", 0, 0600);
  fs::create_directory(home_ / "rootFolder");
  fs::permissions(home_ / "rootFolder", fs::perms(0700));
  fs::create_directory(home_ / "ownFolder");
  fs::permissions(home_ / "ownFolder", fs::perms(0700));
  ASSERT_EQ(::chown((home_ / "ownFolder").c_str(), kOtherUser, kOtherUser), 0);

  // Both readers accept the user's own 0600 file.
  EXPECT_EQ(probe("read", "own"), "ok:own");
  EXPECT_EQ(probe("read-only", "own"), "ok:own");
  // Readable, but not the effective user's own.
  EXPECT_EQ(probe("read", "rootReadable"), "ownershipMismatch");
  EXPECT_EQ(probe("read-only", "rootReadable"), "ownershipMismatch");
  // Not even openable: the errno reaches the caller with the step's label.
  EXPECT_EQ(probe("read", "rootPrivate"), R"(posixFailure(operation: "open_regular_file", code: 13))");
  // Same EACCES, but the read-only reader labels its open open_managed_marker.
  EXPECT_EQ(probe("read-only", "rootPrivate"), R"(posixFailure(operation: "open_managed_marker", code: 13))");
  // rootFolder is 0700 and owned by root, so kOtherUser's open fails with EACCES.
  EXPECT_EQ(probe("open-private", "rootFolder"), R"(posixFailure(operation: "open_private_directory", code: 13))");
  EXPECT_EQ(probe("open-private", "ownFolder"), "ok");
}

}  // namespace
}  // namespace murmurel
