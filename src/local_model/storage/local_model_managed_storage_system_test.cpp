// The managed root as other processes see it: the tree a first open leaves, the lease
// against a second process (ours or flock(1)), the system calls of both opens as strace
// records them, and an open made by an unprivileged user.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_state_test_support.h"
#include "local_model/storage/local_model_storage_process_test_support.h"
#include "testing/temp_home.h"
#include "testing/tied_child.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using testing::quoted;
using testing::run;
using testing::StorageVolume;

using testing::kOtherUser;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) found.push_back(line);
  return found;
}

// find's view of the folder: mode, link count, owner and path of everything below it.
std::vector<std::string> tree(const fs::path& folder, const std::string& format = "%m %n %U %P\\n") {
  auto listed = lines(run("find " + quoted(folder.string()) + " -mindepth 1 -printf " + quoted(format)).value_or(""));
  std::sort(listed.begin(), listed.end());
  return listed;
}

std::string probe(const std::string& mode, const fs::path& appSupport) {
  return run(quoted(testing::storageProbe()) + " " + mode + " " + quoted(appSupport.string())).value_or("probe failed");
}

// Whether flock(1) gets the folder's lock without waiting.
bool flockGets(const fs::path& folder) { return run("flock -n " + quoted(folder.string()) + " true").has_value(); }

// The store opens "/" and then only names relative to a folder it holds; an absolute
// path other than "/" is a library's own file (OpenSSL reads its configuration when it
// first hashes).
bool isStoreOpen(const std::string& line) {
  return line.find("(AT_FDCWD, \"/\"") != std::string::npos || line.find("(AT_FDCWD, \"/") == std::string::npos;
}

class ManagedStorageProcesses : public ::testing::TestWithParam<StorageVolume> {
 protected:
  void SetUp() override {
    std::string reason;
    fixture_ = testing::ManagedRootFixture::on(GetParam(), &reason);
    if (!fixture_) GTEST_SKIP() << reason;
  }
  const fs::path& appSupport() const { return fixture_->appSupport(); }

  std::optional<testing::ManagedRootFixture> fixture_;
};

TEST_P(ManagedStorageProcesses, AFirstOpenMakesExactlyThisTreeAndASecondOneNothing) {
  ASSERT_NE(LocalModelManagedStorage::open(appSupport(), nullptr, FileSystem::standard()), nullptr);
  const std::string me = std::to_string(::geteuid());
  // Folders count a link for each folder in them; files have exactly one.
  std::vector<std::string> expected{
      "700 4 " + me + " LocalModelsV1",
      "600 1 " + me + " LocalModelsV1/.murmurel-model-root-v1",
      "600 1 " + me + " LocalModelsV1/.mutation.lock",
      "700 2 " + me + " LocalModelsV1/blobs",
      "700 8 " + me + " LocalModelsV1/state",
      "600 1 " + me + " LocalModelsV1/state/.murmurel-state-layout-v4.initializing",
      "600 1 " + me + " LocalModelsV1/state/.murmurel-state-layout-v4.ready",
  };
  for (const char* envelope : {".activation-proof.json.active", ".activation-proof.json.inactive",
                               ".artifact-repository.json.active", ".artifact-repository.json.inactive",
                               ".generation.json.active", ".generation.json.inactive"}) {
    const std::string folder = std::string("LocalModelsV1/state/") + envelope;
    expected.insert(expected.end(), {"700 2 " + me + " " + folder, "600 1 " + me + " " + folder + "/manifest.json",
                                     "600 1 " + me + " " + folder + "/payload"});
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree(appSupport()), expected);
  EXPECT_EQ(testing::readFile(appSupport() / "LocalModelsV1/.murmurel-model-root-v1"),
            "MURMUREL Local Model Root v1\n");
  EXPECT_EQ(fs::file_size(appSupport() / "LocalModelsV1/.mutation.lock"), 0u);

  const auto identities = tree(appSupport(), "%i %s %P\\n");
  EXPECT_EQ(probe("open", appSupport()), "ok");
  EXPECT_EQ(tree(appSupport()), expected);
  EXPECT_EQ(tree(appSupport(), "%i %s %P\\n"), identities) << "nothing made, replaced or rewritten";
}

TEST_P(ManagedStorageProcesses, AnotherProcessIsRefusedTheLeaseUntilTheHandleLetsGo) {
  if (!run("command -v flock")) GTEST_SKIP() << "flock(1) is not installed";
  auto holder = LocalModelManagedStorage::open(appSupport(), nullptr, FileSystem::standard());
  ASSERT_NE(holder, nullptr);

  EXPECT_EQ(probe("open", appSupport()), "mutationLeaseUnavailable");
  EXPECT_FALSE(flockGets(appSupport()));
  // A reader takes no lock: it coexists with the writer.
  EXPECT_EQ(probe("open-read-only", appSupport()), "ok:nothing");

  // A process started while the lease is held (as the worker is) must not carry the
  // lease on after the handle is gone.
  const pid_t child = testing::spawnTiedChild({{"sleep", "600"}});
  holder.reset();
  EXPECT_TRUE(flockGets(appSupport())) << "the lease outlived its handle in a child process";
  EXPECT_EQ(probe("open", appSupport()), "ok");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_P(ManagedStorageProcesses, AReadOnlyOpenNeitherCreatesNorWritesNorLocksNorSyncs) {
  if (const auto reason = testing::straceUnavailable()) GTEST_SKIP() << *reason;
  testing::TempDir dir;
  const std::string calls =
      "open,openat,openat2,creat,mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,rmdir,write,pwrite64,"
      "writev,fsync,fdatasync,syncfs,flock,fcntl,ftruncate,fchmod,fchmodat,chmod,link,linkat,symlink,symlinkat,"
      "pipe,pipe2";
  const auto check = [&](const std::string& expected) {
    const std::string trace = (dir.path() / "trace").string();
    ASSERT_EQ(testing::traceProbe(trace, calls, "open-read-only " + quoted(appSupport().string())), expected);
    const auto traced = testing::probeCalls(trace);
    EXPECT_FALSE(traced.empty());
    // A sanitizer's runtime probes memory by writing into a pipe of its own.
    std::set<std::string> pipes;
    for (const auto& line : traced) {
      const std::string call = testing::callOf(line);
      if (call == "pipe" || call == "pipe2") {
        const auto open = line.find('[');
        const auto comma = line.find(", ", open);
        const auto close = line.find(']', comma);
        if (open == std::string::npos || comma == std::string::npos || close == std::string::npos) continue;
        pipes.insert(line.substr(open + 1, comma - open - 1));
        pipes.insert(line.substr(comma + 2, close - comma - 2));
        continue;
      }
      if (call == "write") {
        const auto open = line.find('(');
        if (pipes.contains(line.substr(open + 1, line.find(',', open) - open - 1))) continue;
      }
      if (call == "open" || call == "openat" || call == "openat2") {
        for (const char* flag : {"O_CREAT", "O_WRONLY", "O_RDWR", "O_TRUNC"}) {
          EXPECT_EQ(line.find(flag), std::string::npos) << line;
        }
        if (isStoreOpen(line)) {
          EXPECT_NE(line.find("O_NOFOLLOW"), std::string::npos) << line;
        }
      } else if (call == "fcntl") {
        // The directory stream asks for the descriptor's flags; nothing else is asked.
        EXPECT_NE(line.find("F_GETF"), std::string::npos) << line;
      } else {
        ADD_FAILURE() << "a read-only open made this call: " << line;
      }
    }
  };
  check("absent");
  EXPECT_EQ(tree(appSupport()), std::vector<std::string>{});
  fixture_->build();
  check("ok:nothing");
}

TEST_P(ManagedStorageProcesses, AWritableOpenNeverFollowsALinkAndLeavesNothingToAChild) {
  if (const auto reason = testing::straceUnavailable()) GTEST_SKIP() << *reason;
  testing::TempDir dir;
  const std::string trace = (dir.path() / "trace").string();
  ASSERT_EQ(testing::traceProbe(trace, "open,openat,openat2,creat,mkdir,mkdirat,rename,renameat,renameat2,fcntl,flock,write",
                                "open " + quoted(appSupport().string())),
            "ok");
  std::size_t opens = 0;
  std::vector<std::string> locks;
  std::vector<std::string> duplicates;
  for (const auto& line : testing::probeCalls(trace)) {
    const std::string call = testing::callOf(line);
    if (call == "open" || call == "openat" || call == "openat2" || call == "creat") {
      if (!isStoreOpen(line)) continue;
      ++opens;
      EXPECT_NE(line.find("O_NOFOLLOW"), std::string::npos) << line;
      EXPECT_NE(line.find("O_CLOEXEC"), std::string::npos) << line;
      if (line.find("O_CREAT") != std::string::npos) {
        EXPECT_NE(line.find("O_EXCL"), std::string::npos) << line;
        EXPECT_NE(line.find("0600"), std::string::npos) << line;
      }
    } else if (call == "mkdir" || call == "mkdirat") {
      EXPECT_NE(line.find("0700"), std::string::npos) << line;
    } else if (call == "rename" || call == "renameat" || call == "renameat2") {
      EXPECT_NE(line.find("RENAME_NOREPLACE"), std::string::npos) << line;
    } else if (call == "flock") {
      locks.push_back(line);
    } else if (call == "fcntl" && line.find("F_DUP") != std::string::npos) {
      duplicates.push_back(line);
    }
  }
  EXPECT_GE(opens, 30u);
  ASSERT_EQ(duplicates.size(), 1u);
  EXPECT_NE(duplicates[0].find("F_DUPFD_CLOEXEC"), std::string::npos) << duplicates[0];
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_NE(locks[0].find("LOCK_EX|LOCK_NB"), std::string::npos) << locks[0];
}

INSTANTIATE_TEST_SUITE_P(Volumes, ManagedStorageProcesses,
                         ::testing::Values(StorageVolume::ext4, StorageVolume::tmpfs),
                         [](const auto& info) { return std::string(testing::toString(info.param)); });

// Root passes every permission check, so what an unprivileged user meets is shown by
// running the open as one.
TEST(ManagedStorageUnprivileged, AUserOpensARootOfTheirOwnAndNoOtherOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "preparing folders of two users needs root";
  if (!run("command -v setpriv")) GTEST_SKIP() << "setpriv is not installed";
  testing::TempDir dir;
  // The other user may pass through the test's folder but not list it: the walk to the
  // application-support folder needs no more than that.
  fs::permissions(dir.path(), fs::perms(0711));
  const auto asNobody = [](const std::string& mode, const fs::path& appSupport) {
    return run("setpriv --reuid=" + std::to_string(kOtherUser) + " --regid=" + std::to_string(kOtherUser) +
               " --clear-groups " + quoted(testing::storageProbe()) + " " + mode + " " + quoted(appSupport.string()))
        .value_or("probe failed");
  };
  if (asNobody("version", "") != "ok") {
    GTEST_SKIP() << "the probe cannot be run as an unprivileged user here (" << testing::storageProbe() << ")";
  }
  const auto folderOf = [&](const std::string& name, uid_t owner, mode_t mode) {
    const fs::path folder = dir.path() / name;
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(mode));
    EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
    return folder;
  };

  const fs::path own = folderOf("own", kOtherUser, 0700);
  EXPECT_EQ(asNobody("open", own), "ok");
  EXPECT_EQ(asNobody("open-read-only", own), "ok:nothing");
  for (const auto& line : tree(own, "%U %P\\n")) EXPECT_EQ(line.substr(0, line.find(' ')), std::to_string(kOtherUser)) << line;

  // The application-support folder of another user, even one the user may enter.
  const fs::path foreign = folderOf("foreign", 0, 0755);
  EXPECT_EQ(asNobody("open", foreign), "ownershipMismatch");
  EXPECT_EQ(asNobody("open-read-only", foreign), "ownershipMismatch");

  // A root made by another user inside the user's own folder is not taken over.
  const fs::path planted = folderOf("planted", 0, 0700);
  ASSERT_NE(LocalModelManagedStorage::open(planted, nullptr, FileSystem::standard()), nullptr);
  ASSERT_EQ(::chown(planted.c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(asNobody("open", planted), R"(posixFailure(operation: "open_private_directory", code: 13))");
  EXPECT_EQ(asNobody("open-read-only", planted), R"(posixFailure(operation: "open_private_directory", code: 13))");
}

}  // namespace
}  // namespace murmurel
