/*
 * Tests opening the managed root for writing and for reading, mostly through a
 * FaultInjectingFileSystem that records every call with its path and flags and can fail one chosen
 * call. The recorded trace, with paths made relative to the application-support folder, is
 * compared step by step with the sequences built by firstOpenOfTheRoot and
 * firstOpenOfTheStateLayout. The fixtures share one ManagedRootFixture through RootHolder and
 * differ only in the volume they get. LocalModelStorageFaultInjector stops an open at named
 * points, and a table of failing calls checks each failed step's error text and that no descriptor
 * is left open.
 */
#include "local_model/storage/local_model_managed_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_model/storage/local_model_managed_storage_posix.h"
#include "local_model/storage/local_model_state_test_support.h"
#include "testing/fault_injecting_file_system.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using testing::FaultInjectingFileSystem;
using testing::FileSystemCall;
using testing::outcomeOf;
using testing::StorageVolume;
using Fault = LocalModelStorageFaultPoint;
using POSIX = LocalModelManagedStoragePOSIX;

using testing::concatenated;
using testing::kOtherUser;

// Every call that would change the disk or hold a lock: creations, writes, syncs,
// renames, removals, mode changes, truncations, locks, and opens for writing.
std::vector<std::string> changingCalls(const std::vector<testing::FileSystemEvent>& events) {
  std::vector<std::string> found;
  for (const auto& event : events) {
    bool changing = false;
    // An openAt counts only when its flags ask to create, write or truncate; O_RDONLY is zero, so
    // a plain O_RDONLY|O_DIRECTORY|O_NOFOLLOW open masks to 0 and is not counted.
    switch (event.call) {
      case FileSystemCall::openAt:
        changing = (event.flags & (O_CREAT | O_WRONLY | O_RDWR | O_TRUNC)) != 0;
        break;
      case FileSystemCall::write:
      case FileSystemCall::fsync:
      case FileSystemCall::ftruncate:
      case FileSystemCall::fchmod:
      case FileSystemCall::flock:
      case FileSystemCall::mkdirAt:
      case FileSystemCall::renameAt2:
      case FileSystemCall::unlinkAt:
        changing = true;
        break;
      // Other calls, such as statx, fstatfs, close and the close-on-exec duplicate, are not
      // counted.
      default:
        break;
    }
    // Events keep their order, so an empty result shows that no counted call was made at all.
    if (changing) found.push_back(std::string(testing::toString(event.call)) + " " + event.path);
  }
  return found;
}

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> found;
  // Only direct entries are listed, and they are sorted so comparisons do not depend on the
  // directory's order; fs::directory_iterator throws if the folder is missing.
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
  std::sort(found.begin(), found.end());
  return found;
}

// What the first writable open of an empty application-support folder does to the disk,
// in order, with paths below that folder. Every entry it makes is written, then synced,
// then its folder is synced, before the next step.
std::vector<std::string> firstOpenOfTheRoot() {
  // Thirteen steps; the fault-point table cuts this list by count, e.g. stepsDone 5 keeps
  // everything up to "fsync LocalModelsV1/.murmurel-model-root-v1" and stops before the root is
  // synced. The lease file is created and synced but never written, so it stays empty.
  return {
      "mkdir LocalModelsV1",
      "fsync .",
      "create LocalModelsV1/.murmurel-model-root-v1",
      "write LocalModelsV1/.murmurel-model-root-v1",
      "fsync LocalModelsV1/.murmurel-model-root-v1",
      "fsync LocalModelsV1",
      "create LocalModelsV1/.mutation.lock",
      "fsync LocalModelsV1/.mutation.lock",
      "fsync LocalModelsV1",
      "mkdir LocalModelsV1/state",
      "fsync LocalModelsV1",
      "mkdir LocalModelsV1/blobs",
      "fsync LocalModelsV1",
  };
}

// After the root, the layout opens with the initializing marker, then every envelope, then the
// ready marker, then the reconciliation syncs.
std::vector<std::string> firstOpenOfTheStateLayout() {
  const std::string state = "LocalModelsV1/state/";
  const std::string initializing = state + ".murmurel-state-layout-v4.initializing";
  const std::string candidate = state + ".murmurel-state-layout-v4.ready.candidate";
  const std::string ready = state + ".murmurel-state-layout-v4.ready";
  std::vector<std::string> lines{
      "create " + initializing, "ftruncate " + initializing, "write " + initializing,
      "fsync " + initializing,  "fsync LocalModelsV1/state",
  };
  // Each state file gets its active envelope and then its inactive one, in the order
  // kAllLocalModelManagedStateFiles lists them.
  for (const auto file : kAllLocalModelManagedStateFiles) {
    for (const auto& entry : {LocalModelStateEntryID::activeEnvelope(file), LocalModelStateEntryID::inactiveEnvelope(file)}) {
      const std::string folder = state + entry.fileName;
      // The payload starts empty: truncated, nothing written.
      lines.insert(lines.end(), {"mkdir " + folder, "create " + folder + "/payload", "create " + folder + "/manifest.json",
                                 "ftruncate " + folder + "/payload", "ftruncate " + folder + "/manifest.json",
                                 "write " + folder + "/manifest.json", "fsync " + folder + "/payload",
                                 "fsync " + folder + "/manifest.json", "fsync " + folder});
    }
  }
  // Once every envelope is durable the state folder is synced again; only then is the ready marker
  // written under a candidate name and renamed into place, so the ready name appears only with its
  // full content.
  lines.insert(lines.end(), {"fsync LocalModelsV1/state", "create " + candidate, "ftruncate " + candidate,
                             "write " + candidate, "fsync " + candidate, "rename " + candidate + " -> " + ready,
                             "fsync LocalModelsV1/state"});
  // The reconciliation makes each state file's canonical envelope durable.
  for (const auto file : kAllLocalModelManagedStateFiles) {
    // Only the active envelope is synced again here; the inactive one is not touched.
    const std::string folder = state + LocalModelStateEntryID::activeEnvelope(file).fileName;
    lines.insert(lines.end(), {"fsync " + folder + "/payload", "fsync " + folder + "/manifest.json", "fsync " + folder});
  }
  return lines;
}

// Holds the fixture for both kinds of test class; each subclass fills fixture_ in SetUp, so f()
// may be used only after SetUp has not skipped.
class RootHolder {
 protected:
  const testing::ManagedRootFixture& f() const { return *fixture_; }
  std::vector<std::string> traceOf(const FaultInjectingFileSystem& recorder) const {
    // Paths in the trace are relative to the application-support folder, which is why expected
    // lines read "LocalModelsV1/..." and "." for the folder itself.
    return recorder.trace(f().appSupport());
  }

  std::optional<testing::ManagedRootFixture> fixture_;
};

// What depends on the volume (its syncs, its rename capability, its locks) runs on both
// kinds.
class ManagedStorage : public RootHolder, public ::testing::TestWithParam<StorageVolume> {
 protected:
  void SetUp() override {
    std::string reason;
    // An empty fixture means this kind of volume cannot be had here, and the test is skipped with
    // the reason it gave.
    fixture_ = testing::ManagedRootFixture::on(GetParam(), &reason);
    if (!fixture_) GTEST_SKIP() << reason;
  }
};

// Tables of many opens run where syncing is cheap.
class ManagedRoot : public RootHolder, public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    fixture_ = testing::ManagedRootFixture::onFastVolume(&reason);
    if (!fixture_) GTEST_SKIP() << reason;
  }
};

TEST_P(ManagedStorage, TheFirstOpenMakesEveryEntryDurableBeforeTheNextStep) {
  FaultInjectingFileSystem recorder;
  const auto storage = LocalModelManagedStorage::open(f().appSupport(), nullptr, recorder);
  // The expected trace has no lock line, so flock is not part of the trace; it is looked up in the
  // raw events below.
  EXPECT_EQ(traceOf(recorder), concatenated(firstOpenOfTheRoot(), firstOpenOfTheStateLayout()));

  ASSERT_TRUE(storage->allowsMutation());
  ASSERT_TRUE(storage->leaseDescriptor());
  EXPECT_FALSE(storage->stateIsPoisoned());
  // The lease is an exclusive, non-waiting lock on the application-support folder.
  const auto events = recorder.events();
  const auto lock = std::find_if(events.begin(), events.end(),
                                 [](const auto& event) { return event.call == FileSystemCall::flock; });
  ASSERT_NE(lock, events.end());
  EXPECT_EQ(lock->flags, LOCK_EX | LOCK_NB);
  EXPECT_EQ(lock->path, f().appSupport().string());
  // Opening /proc/self/fd/N/. reaches the directory the descriptor refers to, so equal identities
  // show that the lease is held on the application-support folder itself.
  EXPECT_EQ(testing::identityOf(fs::path("/proc/self/fd") / std::to_string(storage->leaseDescriptor()->rawValue()) / "."),
            testing::identityOf(f().appSupport()));

  // A freshly laid-out state holds no data, so every read reports "nothing".
  for (const auto file : kAllLocalModelManagedStateFiles) EXPECT_EQ(f().readOutcome(file), "nothing");
}

TEST_P(ManagedStorage, ASecondOpenCreatesNothingAndOnlySyncsWhatItChecked) {
  f().build();
  FaultInjectingFileSystem recorder;
  EXPECT_EQ(f().openOutcome(nullptr, recorder), "ok");
  // On a built root the open makes nothing: it syncs the folders it walked, the ready marker and
  // the state folder, then reconciles each active envelope.
  std::vector<std::string> expected{
      "fsync .",
      "fsync LocalModelsV1",
      "fsync LocalModelsV1",
      "fsync LocalModelsV1/state/.murmurel-state-layout-v4.ready",
      "fsync LocalModelsV1/state",
  };
  for (const auto file : kAllLocalModelManagedStateFiles) {
    const std::string folder = "LocalModelsV1/state/" + LocalModelStateEntryID::activeEnvelope(file).fileName;
    expected.insert(expected.end(), {"fsync " + folder + "/payload", "fsync " + folder + "/manifest.json", "fsync " + folder});
  }
  EXPECT_EQ(traceOf(recorder), expected);

  // None of the root's fault points is consulted when nothing is created.
  auto injector = std::make_shared<LocalModelStorageFaultInjector>();
  for (const auto point : {Fault::managedRootParentSync, Fault::ownershipMarkerParentSync,
                           Fault::mutationLeaseParentSync, Fault::stateDirectoryParentSync}) {
    injector->queueFailure(point);
  }
  EXPECT_EQ(f().openOutcome(injector), "ok");
  for (const auto point : {Fault::managedRootParentSync, Fault::ownershipMarkerParentSync,
                           Fault::mutationLeaseParentSync, Fault::stateDirectoryParentSync}) {
    EXPECT_EQ(outcomeOf([&] { injector->check(point); }), LocalModelManagedStorageError::injectedFailure(point).description())
        << "still queued: " << toString(point);
  }
}

TEST_P(ManagedStorage, TheLeaseAdmitsOneWriterAndLetsGoWithTheHandle) {
  // holder keeps the lease for as long as it lives.
  auto holder = LocalModelManagedStorage::open(f().appSupport(), nullptr, FileSystem::standard());

  FaultInjectingFileSystem recorder;
  EXPECT_EQ(f().openOutcome(nullptr, recorder), "mutationLeaseUnavailable");
  // The refusal comes before any creation or sync, so the trace stays empty.
  EXPECT_EQ(traceOf(recorder), std::vector<std::string>{}) << "refused before anything is made or synced";
  // Readers take no lock and may look while the writer holds the lease.
  const auto reader = LocalModelManagedStorage::openReadOnly(f().appSupport(), FileSystem::standard());
  ASSERT_NE(reader, nullptr);
  EXPECT_FALSE(reader->allowsMutation());

  // Dropping the handle releases the lease, and the next writable open gets it.
  holder.reset();
  EXPECT_EQ(f().openOutcome(), "ok");
}

TEST_P(ManagedStorage, WithoutExclusiveRenameNothingIsMadeOrLocked) {
  // The real test volume reports both rename capabilities, so the refusal below comes only from
  // the override.
  EXPECT_EQ(POSIX::atomicRenameSupport(testing::openTestFolder(f().appSupport())),
            (LocalModelAtomicRenameSupport{true, true}));

  auto refusing = std::make_shared<LocalModelStorageFaultInjector>();
  refusing->setExclusiveRenameSupportOverride(false);
  FaultInjectingFileSystem recorder;
  EXPECT_EQ(f().openOutcome(refusing, recorder), "exclusiveRenameUnsupported");
  // Rename support is checked before anything is created or locked, so a refused open leaves the
  // folder empty.
  EXPECT_EQ(changingCalls(recorder.events()), std::vector<std::string>{});
  EXPECT_EQ(names(f().appSupport()), std::vector<std::string>{});

  auto admitting = std::make_shared<LocalModelStorageFaultInjector>();
  admitting->setExclusiveRenameSupportOverride(true);
  EXPECT_EQ(f().openOutcome(admitting), "ok");
}

TEST_P(ManagedStorage, ReadOnlyOpensChangeNothingAndFindNothingOnAFreshFolder) {
  FaultInjectingFileSystem fresh;
  // On a fresh folder the reader returns null rather than an error, and it creates nothing.
  EXPECT_EQ(LocalModelManagedStorage::openReadOnly(f().appSupport(), fresh), nullptr);
  EXPECT_EQ(changingCalls(fresh.events()), std::vector<std::string>{});
  EXPECT_EQ(names(f().appSupport()), std::vector<std::string>{});

  f().build();
  FaultInjectingFileSystem built;
  const auto storage = LocalModelManagedStorage::openReadOnly(f().appSupport(), built);
  ASSERT_NE(storage, nullptr);
  EXPECT_FALSE(storage->allowsMutation());
  EXPECT_FALSE(storage->leaseDescriptor());
  // A read through it opens every file for reading only.
  EXPECT_EQ(POSIX::readStateFile(LocalModelManagedStateFile::activationProof, storage->stateDescriptor(),
                                 LocalModelStateEnvelopeAccess::readOnly),
            std::nullopt);
  // Opening and reading the built state adds no call that creates, writes or locks anything.
  EXPECT_EQ(changingCalls(built.events()), std::vector<std::string>{});
}

// Each volume kind gets its own test name through toString, e.g. ext4 and tmpfs.
INSTANTIATE_TEST_SUITE_P(Volumes, ManagedStorage, ::testing::Values(StorageVolume::ext4, StorageVolume::tmpfs),
                         [](const auto& info) { return std::string(testing::toString(info.param)); });

// Each of the root's fault points stands right before the sync of the entry just made:
// an open failed there has done exactly the steps before it, and the next open finishes
// the root from what it finds.
TEST_F(ManagedRoot, EachFaultPointOfTheRootStopsRightBeforeItsSync) {
  struct Case {
    Fault point;
    // stepsDone is how many leading entries of firstOpenOfTheRoot the failed open performed;
    // rootNames is what it leaves in LocalModelsV1.
    std::size_t stepsDone;
    std::vector<std::string> rootNames;
  };
  const std::vector<Case> cases{
      {Fault::managedRootParentSync, 1, {}},
      {Fault::ownershipMarkerParentSync, 5, {".murmurel-model-root-v1"}},
      {Fault::mutationLeaseParentSync, 8, {".murmurel-model-root-v1", ".mutation.lock"}},
      {Fault::stateDirectoryParentSync, 10, {".murmurel-model-root-v1", ".mutation.lock", "state"}},
  };
  const auto all = firstOpenOfTheRoot();
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.point));
    // Every case starts with no managed root; remove_all is a no-op when the root is already
    // missing.
    fs::remove_all(f().root());
    auto injector = std::make_shared<LocalModelStorageFaultInjector>();
    injector->queueFailure(c.point);
    FaultInjectingFileSystem recorder;
    EXPECT_EQ(f().openOutcome(injector, recorder), LocalModelManagedStorageError::injectedFailure(c.point).description());
    // For mutationLeaseParentSync this is the first 8 steps, ending with "fsync
    // LocalModelsV1/.mutation.lock", with the root's own sync not yet done.
    EXPECT_EQ(traceOf(recorder), std::vector<std::string>(all.begin(), all.begin() + c.stepsDone));
    EXPECT_EQ(names(f().root()), c.rootNames);

    // An open without faults finishes from the partial root and produces the full set of names and
    // an empty state.
    EXPECT_EQ(f().openOutcome(), "ok");
    EXPECT_EQ(names(f().root()), (std::vector<std::string>{".murmurel-model-root-v1", ".mutation.lock", "blobs", "state"}));
    EXPECT_EQ(f().readOutcome(LocalModelManagedStateFile::generation), "nothing");
  }
}

TEST_F(ManagedRoot, AnOpenThatFailsInTheLayoutLetsGoOfTheLease) {
  auto injector = std::make_shared<LocalModelStorageFaultInjector>();
  injector->queueFailure(Fault::layoutReadyParentSync);
  // The failure comes after the ready marker was renamed into place; the open that follows can
  // succeed only if the failed one released its lease.
  EXPECT_EQ(f().openOutcome(injector), LocalModelManagedStorageError::injectedFailure(Fault::layoutReadyParentSync).description());
  // The ready layout was renamed into place before the failure; this open validates and
  // syncs it, which it can do only with the lease.
  EXPECT_EQ(f().openOutcome(), "ok");
}

TEST_F(ManagedRoot, AnUnfinishedRootIsNotTakenOverNorCompletedByAReader) {
  struct Case {
    const char* name;
    // onBuiltRoot starts the case from a fully built root before make damages it; writable and
    // readOnly are the outcomes expected from each kind of open.
    bool onBuiltRoot;
    std::function<void(const testing::ManagedRootFixture&)> make;
    const char* writable;
    const char* readOnly;
  };
  // A missing lease file, blobs or state is completed by a writer ("ok"), but a reader only
  // reports incompleteTransaction. A marker with the wrong content is refused by both kinds of
  // open.
  const std::vector<Case> cases{
      {"only blobs, no marker", false,
       [](const auto& f) {
         fs::create_directories(f.root() / "blobs");
         fs::permissions(f.root(), fs::perms(0700));
         fs::permissions(f.root() / "blobs", fs::perms(0700));
       },
       "unmanagedExistingRoot", "incompleteTransaction"},
      {"marker without its line feed", true,
       [](const auto& f) { testing::writeFile(f.root() / ".murmurel-model-root-v1", "MURMUREL Local Model Root v1", 0600); },
       "unmanagedExistingRoot", "unmanagedExistingRoot"},
      {"empty marker left by a crash", true,
       [](const auto& f) { testing::writeFile(f.root() / ".murmurel-model-root-v1", "", 0600); },
       "unmanagedExistingRoot", "unmanagedExistingRoot"},
      {"marker of 4097 bytes", true, [](const auto& f) { testing::resize(f.root() / ".murmurel-model-root-v1", 4097); },
       "malformedState", "malformedState"},
      {"no lease marker", true, [](const auto& f) { fs::remove(f.root() / ".mutation.lock"); }, "ok", "incompleteTransaction"},
      {"no blobs", true, [](const auto& f) { fs::remove(f.root() / "blobs"); }, "ok", "incompleteTransaction"},
      {"no state", true, [](const auto& f) { fs::remove_all(f.state()); }, "ok", "incompleteTransaction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(f().root());
    if (c.onBuiltRoot) f().build();
    c.make(f());
    const auto before = f().stateListing();
    // A null handle is turned into the outcome "absent" by throwing, so a reader that finds
    // nothing cannot pass as one that succeeded.
    EXPECT_EQ(testing::outcomeOf([&] {
                if (!LocalModelManagedStorage::openReadOnly(f().appSupport(), FileSystem::standard()))
                  throw std::runtime_error("absent");
              }),
              c.readOnly);
    // The reader runs first and the writer after, so the writer's repair cannot hide a change made
    // by the reader.
    EXPECT_EQ(f().stateListing(), before) << "a reader completes nothing";
    EXPECT_EQ(f().openOutcome(), c.writable);
  }
}

// --- The way to the application-support folder --------------------------------------

class ApplicationSupportPath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    fixture_ = testing::ManagedRootFixture::onFastVolume(&reason);
    if (!fixture_) GTEST_SKIP() << reason;
  }
  std::optional<testing::ManagedRootFixture> fixture_;
};

TEST_F(ApplicationSupportPath, IsWalkedFromTheTopWithoutFollowingALink) {
  // Beside the folder: a private real folder, a relative link to MURMUREL, a link from inside real
  // back to the parent, a plain file, and a folder that is handed to another user when the test
  // runs as root.
  const fs::path appSupport = fixture_->appSupport();
  const fs::path parent = appSupport.parent_path();
  fs::create_directory(parent / "real");
  fs::permissions(parent / "real", fs::perms(0700));
  fs::create_directory_symlink("MURMUREL", parent / "linkedFolder");
  fs::create_directory_symlink(parent, parent / "real" / "linkedParent");
  testing::writeFile(parent / "file", "x", 0600);
  fs::create_directory(parent / "foreign");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((parent / "foreign").c_str(), kOtherUser, kOtherUser), 0);
  }

  struct Case {
    std::string path;
    std::string writable;
    std::string readOnly;
  };
  // Paths containing "." or ".." are refused as not absolute. Codes 2 and 20 are ENOENT and
  // ENOTDIR, met while the path is walked one component at a time.
  std::vector<Case> cases{
      {"relative/MURMUREL", "pathMustBeAbsolute", "pathMustBeAbsolute"},
      {"", "pathMustBeAbsolute", "pathMustBeAbsolute"},
      {parent.string() + "/./MURMUREL", "pathMustBeAbsolute", "pathMustBeAbsolute"},
      {parent.string() + "/real/../MURMUREL", "pathMustBeAbsolute", "pathMustBeAbsolute"},
      {(parent / "linkedFolder").string(), "symbolicLinkDetected", "symbolicLinkDetected"},
      {(parent / "real" / "linkedParent" / "MURMUREL").string(), "symbolicLinkDetected", "symbolicLinkDetected"},
      {(parent / "missing").string(), R"(posixFailure(operation: "stat_directory_component", code: 2))",
       R"(posixFailure(operation: "stat_directory_component", code: 2))"},
      {(parent / "file").string(), R"(posixFailure(operation: "open_directory_component", code: 20))",
       R"(posixFailure(operation: "open_directory_component", code: 20))"},
      // A trailing or doubled separator names no folder of its own.
      {appSupport.string() + "/", "ok", "ok"},
      {parent.string() + "//MURMUREL", "ok", "ok"},
  };
  // Only root can give a folder to another user, so this case exists only then.
  if (::geteuid() == 0) cases.push_back({(parent / "foreign").string(), "ownershipMismatch", "ownershipMismatch"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The reader is tried before the writer, and both must give the same outcome for every path.
    EXPECT_EQ(outcomeOf([&] { (void)LocalModelManagedStorage::openReadOnly(c.path, FileSystem::standard()); }),
              c.readOnly);
    EXPECT_EQ(outcomeOf([&] { (void)LocalModelManagedStorage::open(c.path, nullptr, FileSystem::standard()); }),
              c.writable);
    // A walk that was refused creates nothing where a followed link or another user's folder would
    // have led.
    EXPECT_FALSE(fs::exists(parent / "real" / "LocalModelsV1"));
    EXPECT_FALSE(fs::exists(parent / "foreign" / "LocalModelsV1"));
  }
}

// --- Failed calls ------------------------------------------------------------------------

enum class Scenario { fresh, built, protectedFolder };

// One row of the table: the call to fail, where and when to fail it, and the error text the open
// must report.
struct StorageFailingCall {
  const char* name;
  Scenario scenario;
  FileSystemCall call;
  // The call fails on the `nth` time it is made on exactly this path below the
  // application-support folder ("." for the folder itself).
  const char* path;
  // nth counts only calls on exactly path; the test turns it into the recorder's occurrence count.
  int nth;
  // The errno injected, which the expected text repeats unless that errno is turned into a named
  // error.
  int error;
  std::string expected;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const StorageFailingCall& call, std::ostream* out) { *out << call.name; }

std::string posix(const char* label, int code) {
  // Builds the same text a failed step reports, e.g. posix("fsync_managed_root", 5) gives
  // posixFailure(operation: "fsync_managed_root", code: 5).
  return std::string("posixFailure(operation: \"") + label + "\", code: " + std::to_string(code) + ")";
}

std::vector<StorageFailingCall> storageFailingCalls() {
  using C = FileSystemCall;
  const auto fresh = Scenario::fresh;
  const auto built = Scenario::built;
  const char* active = "LocalModelsV1/state/.generation.json.active";
  const char* activePayload = "LocalModelsV1/state/.generation.json.active/payload";
  const char* activeManifest = "LocalModelsV1/state/.generation.json.active/manifest.json";
  const char* state = "LocalModelsV1/state";
  // nth follows the order of a real open: fsyncManagedRootForState is the third fsync of
  // LocalModelsV1, after the syncs for the marker and the lease. EWOULDBLOCK on flock is reported
  // as mutationLeaseUnavailable and EINVAL on the claiming rename as exclusiveRenameUnsupported;
  // both openAt calls on the lease file report open_mutation_lease.
  return {
      {"openFilesystemRoot", fresh, C::openAt, "/", 1, EMFILE, posix("open_filesystem_root", EMFILE)},
      {"statDirectoryComponent", fresh, C::statx, ".", 1, EACCES, posix("stat_directory_component", EACCES)},
      {"openDirectoryComponent", fresh, C::openAt, ".", 1, EACCES, posix("open_directory_component", EACCES)},
      {"statDirectory", fresh, C::statx, ".", 2, EIO, posix("stat_directory", EIO)},
      {"readVolumeRenameCapabilities", fresh, C::fstatfs, ".", 1, EIO, posix("read_volume_rename_capabilities", EIO)},
      {"dupAppSupportForMutationLease", fresh, C::duplicateCloseOnExec, ".", 1, EMFILE,
       posix("dup_app_support_for_mutation_lease", EMFILE)},
      {"lockMutationLease", fresh, C::flock, ".", 1, ENOLCK, posix("lock_mutation_lease", ENOLCK)},
      {"lockMutationLeaseHeld", fresh, C::flock, ".", 1, EWOULDBLOCK, "mutationLeaseUnavailable"},
      {"fsyncAppSupportForManagedRoot", fresh, C::fsync, ".", 1, EIO, posix("fsync_app_support_for_managed_root", EIO)},
      {"fsyncOwnershipMarker", fresh, C::fsync, "LocalModelsV1/.murmurel-model-root-v1", 1, EIO,
       posix("fsync_ownership_marker", EIO)},
      {"fsyncManagedRoot", fresh, C::fsync, "LocalModelsV1", 1, EIO, posix("fsync_managed_root", EIO)},
      {"openMutationLease", fresh, C::openAt, "LocalModelsV1/.mutation.lock", 1, EACCES, posix("open_mutation_lease", EACCES)},
      {"createMutationLease", fresh, C::openAt, "LocalModelsV1/.mutation.lock", 2, ENOSPC, posix("open_mutation_lease", ENOSPC)},
      {"fsyncMutationLease", fresh, C::fsync, "LocalModelsV1/.mutation.lock", 1, EIO, posix("fsync_mutation_lease", EIO)},
      {"fsyncManagedRootForLease", fresh, C::fsync, "LocalModelsV1", 2, EIO, posix("fsync_managed_root_for_lease", EIO)},
      {"fsyncManagedRootForState", fresh, C::fsync, "LocalModelsV1", 3, EIO, posix("fsync_managed_root_for_state", EIO)},
      {"fsyncManagedRootForBlobs", fresh, C::fsync, "LocalModelsV1", 4, EIO, posix("fsync_managed_root_for_blobs", EIO)},
      {"fsyncStateLayoutInitializing", fresh, C::fsync, "LocalModelsV1/state/.murmurel-state-layout-v4.initializing", 1,
       EIO, posix("fsync_state_layout_initializing", EIO)},
      {"fsyncStateLayoutInitializingParent", fresh, C::fsync, state, 1, EIO,
       posix("fsync_state_layout_initializing_parent", EIO)},
      {"fsyncInitializedEnvelopePayload", fresh, C::fsync, activePayload, 1, EIO,
       posix("fsync_initialized_envelope_payload", EIO)},
      {"fsyncInitializedEnvelopeManifest", fresh, C::fsync, activeManifest, 1, EIO,
       posix("fsync_initialized_envelope_manifest", EIO)},
      {"fsyncInitializedEnvelopeDirectory", fresh, C::fsync, active, 1, EIO,
       posix("fsync_initialized_envelope_directory", EIO)},
      {"fsyncInitializedStateEnvelopes", fresh, C::fsync, state, 2, EIO, posix("fsync_initialized_state_envelopes", EIO)},
      {"fsyncStateLayoutReadyCandidate", fresh, C::fsync, "LocalModelsV1/state/.murmurel-state-layout-v4.ready.candidate",
       1, EIO, posix("fsync_state_layout_ready_candidate", EIO)},
      {"claimStateEntry", fresh, C::renameAt2, "LocalModelsV1/state/.murmurel-state-layout-v4.ready.candidate", 1, EXDEV,
       posix("claim_state_entry", EXDEV)},
      {"claimUnsupported", fresh, C::renameAt2, "LocalModelsV1/state/.murmurel-state-layout-v4.ready.candidate", 1,
       EINVAL, "exclusiveRenameUnsupported"},
      {"fsyncReadyStateLayout", fresh, C::fsync, state, 3, EIO, posix("fsync_ready_state_layout", EIO)},
      {"fsyncReconciledStatePayloadAtFirstOpen", fresh, C::fsync, activePayload, 2, EIO,
       posix("fsync_reconciled_state_payload", EIO)},
      {"fsyncReopenedStateLayoutReady", built, C::fsync, "LocalModelsV1/state/.murmurel-state-layout-v4.ready", 1, EIO,
       posix("fsync_reopened_state_layout_ready", EIO)},
      {"fsyncReopenedReadyStateLayout", built, C::fsync, state, 1, EIO, posix("fsync_reopened_ready_state_layout", EIO)},
      {"fsyncReconciledStatePayload", built, C::fsync, activePayload, 1, EIO, posix("fsync_reconciled_state_payload", EIO)},
      {"fsyncReconciledStateManifest", built, C::fsync, activeManifest, 1, EIO,
       posix("fsync_reconciled_state_manifest", EIO)},
      {"fsyncReconciledStateEnvelope", built, C::fsync, active, 1, EIO, posix("fsync_reconciled_state_envelope", EIO)},
      {"chmodStateEnvelope", Scenario::protectedFolder, C::fchmod, "LocalModelsV1/state/.generation.json.inactive", 1,
       EPERM, posix("chmod_state_envelope", EPERM)},
      {"fsyncStateEnvelopePermissions", Scenario::protectedFolder, C::fsync,
       "LocalModelsV1/state/.generation.json.inactive", 1, EIO, posix("fsync_state_envelope_permissions", EIO)},
  };
}

class ManagedStorageFailingCalls : public ::testing::TestWithParam<StorageFailingCall> {};

TEST_P(ManagedStorageFailingCalls, NameTheirStepAndErrnoAndLetGoOfEverything) {
  const StorageFailingCall& c = GetParam();
  std::string reason;
  auto fixture = testing::ManagedRootFixture::onFastVolume(&reason);
  if (!fixture) GTEST_SKIP() << reason;
  if (c.scenario != Scenario::fresh) fixture->build();
  // The inactive generation envelope is set to 0400, so the open has to restore its mode, and the
  // chmod and its sync have calls that can fail.
  if (c.scenario == Scenario::protectedFolder) {
    fs::permissions(fixture->inactive(LocalModelManagedStateFile::generation), fs::perms(0400));
  }
  // "/" is the filesystem root itself, "." is the application-support folder, and any other path
  // is relative to that folder.
  const std::string path = std::string(c.path) == "/" ? "/"
                           : std::string(c.path) == "." ? fixture->appSupport().string()
                                                        : (fixture->appSupport() / c.path).string();

  // The recorder fails the n-th call whose path contains the given one; count the calls
  // on paths below it that come first in an undisturbed run.
  int occurrence = 0;
  {
    // A separate fixture, prepared the same way, is used for counting so that the undisturbed open
    // leaves the real fixture untouched.
    const auto scratch = testing::ManagedRootFixture::onFastVolume(&reason);
    ASSERT_TRUE(scratch);
    if (c.scenario != Scenario::fresh) scratch->build();
    if (c.scenario == Scenario::protectedFolder) {
      fs::permissions(scratch->inactive(LocalModelManagedStateFile::generation), fs::perms(0400));
    }
    FaultInjectingFileSystem undisturbed;
    ASSERT_EQ(scratch->openOutcome(nullptr, undisturbed), "ok");
    const std::string scratchPath = std::string(c.path) == "/" ? "/"
                                    : std::string(c.path) == "." ? scratch->appSupport().string()
                                                                 : (scratch->appSupport() / c.path).string();
    int exact = 0;
    for (const auto& event : undisturbed.events()) {
      // Matching is by substring, so calls on entries below the path count too. Example: for fsync
      // of LocalModelsV1 with nth 1, the marker's fsync counts first, so occurrence becomes 2.
      if (event.call != c.call || event.path.find(scratchPath) == std::string::npos) continue;
      ++occurrence;
      if (event.path == scratchPath && ++exact == c.nth) break;
    }
    // Fails the test when the table names a call that an undisturbed open never makes that many
    // times.
    ASSERT_EQ(exact, c.nth) << "no such call in an undisturbed open";
  }

  FaultInjectingFileSystem recorder;
  // The recorder fails the occurrence-th matching call with the table's errno.
  recorder.failOn({c.call, c.error, path, occurrence});
  EXPECT_EQ(fixture->openOutcome(nullptr, recorder), c.expected);

  // The failed open's handle is gone with every descriptor, the lease's among them.
  std::vector<std::string> open;
  // Each successful open or duplicate adds its path, and each close removes one entry for that
  // path; whatever is left was never closed.
  for (const auto& event : recorder.events()) {
    if ((event.call == FileSystemCall::openAt || event.call == FileSystemCall::duplicateCloseOnExec) &&
        event.result >= 0) {
      open.push_back(event.path);
    }
    if (event.call == FileSystemCall::close || event.call == FileSystemCall::closedir) {
      const auto found = std::find(open.begin(), open.end(), event.path);
      if (found != open.end()) open.erase(found);
    }
  }
  EXPECT_EQ(open, std::vector<std::string>{}) << "left open";
}

// Each step's test is named after the row's name, so a failure names the step.
INSTANTIATE_TEST_SUITE_P(Steps, ManagedStorageFailingCalls, ::testing::ValuesIn(storageFailingCalls()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace murmurel
