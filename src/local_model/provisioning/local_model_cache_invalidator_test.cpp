/*
 * Exercises the cache invalidator against a real temporary tree, caches/MURMUREL/LiteRTLM plus a
 * sibling outside folder, which the fixture rebuilds for every test. Each run builds a fresh
 * invalidator through `run`, which turns a thrown storage error into a returned value. Results are
 * judged by the sorted names left in the application folder and by the outside file's content. The
 * tests cover removal, the environment switch, refusals, leftover quarantines, predecessors, a
 * swap before the rename, depth, and the quarantine-name format. Cases that hand entries to
 * another user need privilege: they either skip or report that they cannot be arranged.
 */
#include "local_model/provisioning/local_model_cache_invalidator.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_system.h"
#include "local_model/storage/local_model_managed_storage_error.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {

// Failures name the error, not its bytes.
inline void PrintTo(const LocalModelManagedStorageError& error, std::ostream* out) { *out << error.description(); }

namespace {

namespace fs = std::filesystem;
using StorageError = LocalModelManagedStorageError;
using Invalidator = LocalModelCacheInvalidator;

// Owner and group that giveAway hands entries to; the tests only need it to differ from the
// effective user.
constexpr uid_t kOtherUser = 65534;
// Lower-case on purpose: names built from an upper-case parse must still come out with this exact
// text (see the last test).
constexpr const char* kUuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// ASSERT failures here return only from this helper, so the calling test carries on after
// reporting.
void makeFolder(const fs::path& path, mode_t mode = 0700) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;  // whatever the umask
}

// lstat reports a link itself, not its target; on failure the EXPECT records it and a zeroed
// status is returned.
struct stat statusOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// Sorted so results compare against literal vectors in any order; dot-names such as quarantines
// are listed, "." and ".." are not.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Matches current-form names, predecessor names and strangers alike, so a count of zero means no
// quarantine of any kind remains.
bool isQuarantineName(const std::string& name) { return name.starts_with(".LiteRTLM.repair"); }

// Gives the entry to another user; false when this process may not (not root).
bool giveAway(const fs::path& path) { return ::lchown(path.c_str(), kOtherUser, kOtherUser) == 0; }

// Unlinking this pipe is harmless, but opening it for reading would block until a writer appears.
void makeFifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

// bind creates the socket's entry on disk, and closing the descriptor leaves that entry behind as
// the leftover to be removed.
void makeSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path is copied without a terminator, so it must be shorter than sun_path and rely on the
  // zeroed address for the final NUL.
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::copy_n(path.c_str(), path.string().size(), address.sun_path);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

// A cache with something of every kind the engine or a user could leave in it.
void fillCache(const fs::path& cache, const fs::path& outside) {
  // Builds each kind at some depth, so removal has to descend at least two levels.
  testing::writeFile(cache / "model.bin", "compiled");
  makeFolder(cache / "sub");
  makeFolder(cache / "sub" / "deeper");
  testing::writeFile(cache / "sub" / "deeper" / "weights", "w");
  // A link to the outside file; following it would destroy "keep me".
  fs::create_symlink(outside, cache / "sub" / "outside-link");
  // A link to the outside folder itself; descending into it would empty that folder.
  fs::create_directory_symlink(outside.parent_path(), cache / "folder-link");
  makeFifo(cache / "sub" / "pipe");
  // A socket's path has to fit its address.
  if ((cache / "socket").string().size() < sizeof(sockaddr_un::sun_path)) makeSocket(cache / "socket");
}

// Every folder is made 0700, owned by the test user, so the unmodified tree passes all of the
// invalidator's checks.
class LocalModelCacheInvalidatorTest : public ::testing::Test {
 protected:
  LocalModelCacheInvalidatorTest() {
    makeFolder(caches_);
    makeFolder(app_);
    makeFolder(live_);
    makeFolder(outsideFolder_);
    testing::writeFile(outside_, "keep me");
    testing::writeFile(app_ / "other.txt", "not the cache");
  }

  // The run's error; nothing when it succeeded.
  std::optional<StorageError> run(Invalidator::Environment environment = {}, std::function<void()> before = {},
                           FileSystem& files = FileSystem::standard()) {
    // The default token is enough because the invalidator never consults it.
    try {
      Invalidator(files, app_, std::move(environment), std::move(before)).invalidateForRepair({});
      return std::nullopt;
    } catch (const StorageError& error) {
      return error;
    }
  }

  // Computed from the entry's own lstat identity before any rename; a rename within the same file
  // system keeps device and inode, so the quarantine then matches its name.
  std::string quarantineOf(const fs::path& entry, const char* uuid = kUuid) {
    return Invalidator::repairQuarantineName(statusOf(entry), *Uuid::parse(uuid));
  }

  // Declared first because the path members below are derived from it, and members initialize in
  // declaration order.
  testing::TempDir dir_;
  fs::path caches_ = dir_.path() / "caches";
  fs::path app_ = caches_ / "MURMUREL";
  fs::path live_ = app_ / "LiteRTLM";
  fs::path outsideFolder_ = dir_.path() / "outside";
  fs::path outside_ = outsideFolder_ / "file";
};

// The neighbour shares the "LiteRTLM" prefix, which shows that removal picks the exact name only.
TEST_F(LocalModelCacheInvalidatorTest, RemovesTheWholeCacheTreeAndNothingBesideIt) {
  fillCache(live_, outside_);
  testing::writeFile(app_ / "LiteRTLM-notes", "a neighbour");

  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(namesIn(app_), (std::vector<std::string>{"LiteRTLM-notes", "other.txt"}));
  // Links were removed, not followed.
  EXPECT_EQ(testing::readFile(outside_), "keep me");
  EXPECT_EQ(namesIn(outsideFolder_), std::vector<std::string>{"file"});

  // A second run has nothing left to do.
  EXPECT_EQ(run(), std::nullopt);
}

TEST_F(LocalModelCacheInvalidatorTest, ACacheMovedByTheEnvironmentIsNeverTouched) {
  // Each value is paired with whether the cache is removed: any value with non-blank text moves
  // the cache elsewhere, while blank, whitespace-only or unset values leave the default in force.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"/somewhere/else", false}, {"~/cache", false}, {" \n/x\t", false},
      {"", true},                 {" \n\t ", true},   {std::nullopt, true},
  };
  for (const auto& [value, removed] : cases) {
    // A case that removed the cache leaves it absent for the next case, so it is recreated first.
    if (!fs::exists(live_)) makeFolder(live_);
    testing::writeFile(live_ / "model.bin", "compiled");
    // The map replaces the process environment entirely, so only HOME and the switch are visible
    // to the run.
    Invalidator::Environment environment{{"HOME", "/root"}};
    if (value) environment[std::string(Invalidator::kCacheDirectoryVariable)] = *value;
    EXPECT_EQ(run(environment), std::nullopt) << value.value_or("unset");
    EXPECT_EQ(fs::exists(live_), !removed) << value.value_or("unset");
  }
}

// Each missing level, from the cache up to the caches folder, is a successful run with nothing to
// do.
TEST_F(LocalModelCacheInvalidatorTest, AbsentFoldersAreNothingToDo) {
  fs::remove_all(live_);
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(namesIn(app_), std::vector<std::string>{"other.txt"});

  fs::remove_all(app_);
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_TRUE(namesIn(caches_).empty());

  fs::remove_all(caches_);  // a fresh account without a caches folder
  EXPECT_EQ(run(), std::nullopt);
}

// An unsafe or unexpected live cache or application folder stops the run before
// anything is moved.
TEST_F(LocalModelCacheInvalidatorTest, RefusesUnsafeFoldersWithoutMovingAnything) {
  struct Case {
    const char* name;
    // A case whose arrange returns false is reported as a failure, not skipped, so an unprivileged
    // run shows what went untested.
    std::function<bool()> arrange;  // false: cannot be arranged by this user
    StorageError expected;
  };
  const Case cases[] = {
      {"the cache is a link to a folder",
       [&] {
         fs::rename(live_, dir_.path() / "target");
         fs::create_directory_symlink(dir_.path() / "target", live_);
         return true;
       },
       StorageError::symbolicLinkDetected()},
      {"the cache is group-writable", [&] { return ::chmod(live_.c_str(), 0770) == 0; }, StorageError::unsafePermissions()},
      {"the cache is writable by others", [&] { return ::chmod(live_.c_str(), 0703) == 0; },
       StorageError::unsafePermissions()},
      {"the cache belongs to another user", [&] { return giveAway(live_); }, StorageError::ownershipMismatch()},
      {"the cache is a file",
       [&] {
         fs::remove_all(live_);
         testing::writeFile(live_, "x");
         return true;
       },
       StorageError::unexpectedFileType()},
      {"the application folder is group-writable", [&] { return ::chmod(app_.c_str(), 0770) == 0; },
       StorageError::unsafePermissions()},
      {"the application folder is a link",
       [&] {
         fs::rename(app_, dir_.path() / "real-app");
         fs::create_directory_symlink(dir_.path() / "real-app", app_);
         return true;
       },
       StorageError::symbolicLinkDetected()},
      {"the caches folder is writable by others", [&] { return ::chmod(caches_.c_str(), 0777) == 0; },
       StorageError::unsafePermissions()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh tree, and leftover link targets from earlier cases are
    // cleared too.
    fs::remove_all(caches_);
    fs::remove_all(dir_.path() / "target");
    fs::remove_all(dir_.path() / "real-app");
    makeFolder(caches_);
    makeFolder(app_);
    makeFolder(live_);
    testing::writeFile(live_ / "model.bin", "compiled");
    if (!c.arrange()) {
      ADD_FAILURE() << "cannot arrange: " << c.name;
      continue;
    }
    // Snapshot taken after arranging, so it includes the planted link or file, which must survive
    // the refused run.
    const auto before = namesIn(app_);
    EXPECT_EQ(run(), c.expected);
    EXPECT_EQ(namesIn(app_), before);
    // For the link case this reads through the link into its target, which must still hold the
    // model.
    if (fs::is_directory(live_)) {
      EXPECT_EQ(testing::readFile(live_ / "model.bin"), "compiled");
    }
  }
}

// Quarantines left by an interrupted run (or by an older version) are finished first;
// only names of exactly the form we write count as ours.
TEST_F(LocalModelCacheInvalidatorTest, FinishesLeftoverQuarantinesFirst) {
  const fs::path interruptedFolder = app_ / "interrupted";
  makeFolder(interruptedFolder);
  fillCache(interruptedFolder, outside_);
  // The name is taken before the rename, so it records the folder's own identity and counts as a
  // genuine leftover.
  const std::string interrupted = quarantineOf(interruptedFolder);
  fs::rename(interruptedFolder, app_ / interrupted);
  const fs::path interruptedFile = app_ / "file";
  testing::writeFile(interruptedFile, "x");
  const std::string interruptedFileName = quarantineOf(interruptedFile, "11111111-2222-4333-8444-555555555555");
  fs::rename(interruptedFile, app_ / interruptedFileName);

  const std::string predecessor = std::string(".LiteRTLM.repair-") + kUuid;
  makeFolder(app_ / predecessor);
  fillCache(app_ / predecessor, outside_);
  const std::string predecessorFile = ".LiteRTLM.repair-21111111-2222-4333-8444-555555555555";
  // Left in place: only a folder with a predecessor name is finished, and a file under that name
  // stays.
  testing::writeFile(app_ / predecessorFile, "not a folder: not ours to judge");

  // Names that are not quarantine names of ours, whatever they hold.
  std::string upperUuid = quarantineOf(live_, kUuid);
  // The last 36 characters are the UUID; upper-casing them alone must be enough to make the name a
  // stranger.
  std::transform(upperUuid.end() - 36, upperUuid.end(), upperUuid.end() - 36, ::toupper);
  // The current-form prefix is 20 characters long, so the device field runs from there to the next
  // dash.
  const std::string device = quarantineOf(live_).substr(20, quarantineOf(live_).find('-', 20) - 20);
  const std::vector<std::string> strangers = {
      upperUuid,
      ".LiteRTLM.repair-v2-0" + quarantineOf(live_).substr(20),  // a leading zero
      ".LiteRTLM.repair-v2-" + device + "-" + device + "-x-" + kUuid,
      ".LiteRTLM.repair-v2--" + quarantineOf(live_).substr(20),
      ".LiteRTLM.repair-v2-" + std::string(180, 'a'),
      ".LiteRTLM.repair-" + std::string(kUuid).substr(0, 35),
      ".LiteRTLM.repair-v3-" + std::string(kUuid),
  };
  // Each stranger is a non-empty folder, so leaving it untouched shows the run did not remove it
  // as a quarantine.
  for (const auto& name : strangers) {
    makeFolder(app_ / name);
    testing::writeFile(app_ / name / "kept", "x");
  }

  EXPECT_EQ(run(), std::nullopt);
  std::vector<std::string> expected = strangers;
  expected.push_back(predecessorFile);
  expected.push_back("other.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(app_), expected);
  EXPECT_EQ(testing::readFile(outside_), "keep me");
}

// The name records the live cache's device and inode while the entry is another folder: the
// mismatch stops the run before the live cache is touched.
TEST_F(LocalModelCacheInvalidatorTest, AQuarantineThatIsNotWhatItsNameSaysStopsTheRun) {
  // Named after the live cache, but holding another folder.
  const fs::path impostor = app_ / "impostor";
  makeFolder(impostor);
  const std::string name = quarantineOf(live_);
  fs::rename(impostor, app_ / name);
  testing::writeFile(live_ / "model.bin", "compiled");

  EXPECT_EQ(run(), StorageError::pathIdentityChanged());
  EXPECT_TRUE(fs::exists(app_ / name));
  EXPECT_EQ(testing::readFile(live_ / "model.bin"), "compiled");

  // Named after itself but another user's.
  fs::remove(app_ / name);
  const fs::path foreign = app_ / "foreign";
  makeFolder(foreign);
  const std::string foreignName = quarantineOf(foreign);
  fs::rename(foreign, app_ / foreignName);
  if (!giveAway(app_ / foreignName)) GTEST_SKIP() << "cannot give a folder to another user";
  // A current-form quarantine that belongs to another user fails the run, although a predecessor
  // of another user (next test) is passed over.
  EXPECT_EQ(run(), StorageError::ownershipMismatch());
  EXPECT_TRUE(fs::exists(app_ / foreignName));
  EXPECT_TRUE(fs::exists(live_ / "model.bin"));
}

TEST_F(LocalModelCacheInvalidatorTest, AnotherUsersPredecessorIsLeftAlone) {
  const std::string predecessor = std::string(".LiteRTLM.repair-") + kUuid;
  makeFolder(app_ / predecessor);
  testing::writeFile(app_ / predecessor / "kept", "x");
  if (!giveAway(app_ / predecessor)) GTEST_SKIP() << "cannot give a folder to another user";
  EXPECT_EQ(run(), std::nullopt);
  // The run succeeds and the live cache is removed, but the foreign predecessor stays under its
  // name.
  EXPECT_EQ(namesIn(app_), (std::vector<std::string>{predecessor, "other.txt"}));
}

// A predecessor whose removal fails goes back under its old name, to be tried again.
TEST_F(LocalModelCacheInvalidatorTest, APredecessorThatCannotBeRemovedReturnsToItsName) {
  const std::string predecessor = std::string(".LiteRTLM.repair-") + kUuid;
  makeFolder(app_ / predecessor);
  testing::FaultInjectingFileSystem files;
  // The failure is tied to the current-form prefix, which the predecessor carries only while it is
  // being removed.
  files.failOn({testing::FileSystemCall::unlinkAt, EBUSY, ".LiteRTLM.repair-v2-"});

  EXPECT_EQ(run({}, {}, files), StorageError::posixFailure(LocalModelStorageOperation::removePredecessorPolishRepair, EBUSY));
  // The live cache is still there: the failure with a leftover ends the run before the live cache
  // is reached.
  EXPECT_EQ(namesIn(app_), (std::vector<std::string>{predecessor, "LiteRTLM", "other.txt"}));

  // With the standard file system, the restored predecessor is finished on this second run.
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(namesIn(app_), std::vector<std::string>{"other.txt"});
}

// A pipe is unlinked like a file: it neither blocks the run nor, left behind, every
// later one.
TEST_F(LocalModelCacheInvalidatorTest, PipesAndSocketsInsideTheTreeAreUnlinkedUnopened) {
  const fs::path leftover = app_ / "leftover";
  makeFolder(leftover);
  makeFifo(leftover / "pipe");
  // A leftover quarantine holding a pipe; if the pipe were opened, this and every later run would
  // hang on it.
  const std::string name = quarantineOf(leftover);
  fs::rename(leftover, app_ / name);
  makeFifo(live_ / "pipe");
  makeSocket(live_ / "socket");

  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(namesIn(app_), std::vector<std::string>{"other.txt"});
}

// The live cache is swapped for another folder between the check and the rename: the
// rename took the wrong folder, which goes back untouched under the live name.
TEST_F(LocalModelCacheInvalidatorTest, AFolderSwappedBeforeTheRenameIsPutBack) {
  // The swap runs through beforeQuarantineRename, after the cache was examined and just before it
  // is renamed.
  testing::writeFile(live_ / "model.bin", "compiled");
  const std::pair<const char*, std::function<void()>> swaps[] = {
      {"another folder",
       [&] {
         // The examined folder moves out of the application folder, so the rename takes the
         // replacement.
         fs::rename(live_, dir_.path() / "examined");
         makeFolder(live_);
         testing::writeFile(live_ / "new.bin", "newer");
       }},
      {"a link",
       [&] {
         fs::rename(live_, dir_.path() / "examined");
         fs::create_directory_symlink(outsideFolder_, live_);
       }},
  };
  for (const auto& [name, swap] : swaps) {
    SCOPED_TRACE(name);
    // The rename caught the replacement; the mismatch is detected and the replacement returns
    // under the live name, so no quarantine is left.
    EXPECT_EQ(run({}, swap), StorageError::pathIdentityChanged());
    const auto names = namesIn(app_);
    EXPECT_EQ(std::count_if(names.begin(), names.end(), isQuarantineName), 0);
    EXPECT_EQ(testing::readFile(dir_.path() / "examined" / "model.bin"), "compiled");
    EXPECT_EQ(testing::readFile(outside_), "keep me");
    // remove_all removes a link without following it, so the outside folder stays while each case
    // restores the examined cache.
    fs::remove_all(live_);
    fs::rename(dir_.path() / "examined", live_);
  }
  EXPECT_EQ(namesIn(app_), (std::vector<std::string>{"LiteRTLM", "other.txt"}));
}

// Removal keeps its own stack: a tree far deeper than any call stack or descriptor
// limit would allow is removed.
TEST_F(LocalModelCacheInvalidatorTest, RemovesATenThousandFoldersDeepTree) {
  // Built with openat, one descriptor at a time, since a path ten thousand levels long could not
  // be passed to mkdir.
  int fd = ::open(live_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int depth = 0; depth < 10000; ++depth) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << depth;
    // Ten files spread through the chain, so removal must unlink entries at many depths, not only
    // folders.
    if (depth % 1000 == 0) {
      const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(file, 0);
      ::close(file);
    }
    // The old descriptor is closed before the check, so a failed open leaks nothing.
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << depth;
    fd = next;
  }
  ::close(fd);

  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(namesIn(app_), std::vector<std::string>{"other.txt"});
}

TEST(LocalModelCacheQuarantineNameTest, NamesRecordTheIdentityInTheOneFormReadBack) {
  struct stat status {};
  status.st_dev = 0x803;
  status.st_ino = 0x1a2b3c;
  // Parsed from upper case; the name must still carry the lower-case UUID.
  const std::string name = Invalidator::repairQuarantineName(status, *Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));
  EXPECT_EQ(name, std::string(".LiteRTLM.repair-v2-803-1a2b3c-") + kUuid);
  EXPECT_EQ(Invalidator::repairQuarantineIdentity(name), (LocalModelCacheQuarantineIdentity{0x803, 0x1a2b3c}));
  // Zero must be written as the single digit "0", and the largest inode as sixteen f's; both must
  // read back exactly.
  status.st_dev = 0;
  status.st_ino = ~ino_t{0};
  const std::string extremes = Invalidator::repairQuarantineName(status, *Uuid::parse(kUuid));
  EXPECT_EQ(extremes, std::string(".LiteRTLM.repair-v2-0-ffffffffffffffff-") + kUuid);
  EXPECT_EQ(Invalidator::repairQuarantineIdentity(extremes), (LocalModelCacheQuarantineIdentity{0, ~std::uint64_t{0}}));

  const std::string uuid = kUuid;
  for (const std::string& stranger : std::vector<std::string>{
           ".LiteRTLM.repair-v2-0803-1a2b3c-" + uuid,          // leading zero
           ".LiteRTLM.repair-v2-803-01a2b3c-" + uuid,          // leading zero
           ".LiteRTLM.repair-v2-803-1A2B3C-" + uuid,           // upper-case digits
           ".LiteRTLM.repair-v2-803-1a2b3c-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
           ".LiteRTLM.repair-v2-803-1a2b3c-" + uuid + "0",
           ".LiteRTLM.repair-v2-803--1a2b3c-" + uuid,          // extra dash
           ".LiteRTLM.repair-v2--803-1a2b3c-" + uuid,
           ".LiteRTLM.repair-v2-803-1a2b3c" + uuid,
           ".LiteRTLM.repair-v2-+803-1a2b3c-" + uuid,          // a sign
           ".LiteRTLM.repair-v2-10000000000000000-1-" + uuid,  // above 64 bits
           ".LiteRTLM.repair-v2-803-1a2b3c-" + std::string(165, 'a'),
           ".LiteRTLM.repair-v2-" + std::string(180, '1'),
           ".LiteRTLM.repair-" + uuid,
           "LiteRTLM",
       }) {
    EXPECT_EQ(Invalidator::repairQuarantineIdentity(stranger), std::nullopt) << stranger;
  }
  // Predecessor names need the exact lower-case UUID with nothing after it and no "v2-" marker.
  EXPECT_TRUE(Invalidator::isPredecessorQuarantineName(".LiteRTLM.repair-" + uuid));
  EXPECT_FALSE(Invalidator::isPredecessorQuarantineName(".LiteRTLM.repair-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));
  EXPECT_FALSE(Invalidator::isPredecessorQuarantineName(".LiteRTLM.repair-v2-" + uuid));
  EXPECT_FALSE(Invalidator::isPredecessorQuarantineName(".LiteRTLM.repair-" + uuid + "-"));
}

}  // namespace
}  // namespace murmurel
