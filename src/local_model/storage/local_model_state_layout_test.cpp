/*
 * Tests for how opening the state folder builds, checks or refuses its layout frame: an
 * initialization file, a ready file, and an active and an inactive envelope folder for each state
 * file. Each case rebuilds the managed root through the fixture, then damages it by decoding and
 * re-encoding the layout documents or by moving files. It compares the outcome strings that the
 * open, read and load calls report. Refusals are also checked against a snapshot of the folder, to
 * show that nothing was changed. Fault injection stops a build at each named durable step, and a
 * recording file system checks the order of system calls.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_managed_storage_posix.h"
#include "local_model/storage/local_model_state_posix.h"
#include "local_model/storage/local_model_state_test_support.h"
#include "testing/fault_injecting_file_system.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using testing::ManagedRootFixture;
using testing::outcomeOf;
using Fault = LocalModelStorageFaultPoint;
using File = LocalModelManagedStateFile;
using POSIX = LocalModelManagedStoragePOSIX;

using testing::concatenated;

// The description an open reports when the injector stops it at `point`, so cases can compare it
// with openOutcome.
std::string injected(Fault point) { return LocalModelManagedStorageError::injectedFailure(point).description(); }

// Every file below the folder with its bytes, and every folder with its mode.
std::map<std::string, std::string> contentsOf(const fs::path& folder) {
  // Keys are paths relative to `folder`, so two snapshots of the same folder compare equal.
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    // A folder is recorded by its mode rather than its contents, so a chmod made by an open shows
    // up as a difference. A file is recorded by its bytes.
    contents[name] = entry.is_directory() ? "folder " + std::to_string(testing::permissionsOf(entry.path()))
                                          : testing::readFile(entry.path());
  }
  return contents;
}

LocalModelStateLayoutInitialization readInitialization(const ManagedRootFixture& f) {
  // Decodes with the same decoder the open uses, so a case can change one field and write the
  // document back.
  return decodeLocalModelStateDocument<LocalModelStateLayoutInitialization>(testing::readFile(f.initializing()));
}

LocalModelStateLayoutDocument readReady(const ManagedRootFixture& f) {
  return decodeLocalModelStateDocument<LocalModelStateLayoutDocument>(testing::readFile(f.ready()));
}

void writeInitialization(const ManagedRootFixture& f, const LocalModelStateLayoutInitialization& initialization) {
  // Rewrites the file in place from the edited document; no digest is recomputed here.
  testing::rewriteInPlace(f.initializing(), encodeLocalModelStateDocument(initialization));
}

// Rewrites the ready layout after `change`, with the digest taken over the changed body.
void rewriteReady(const ManagedRootFixture& f, const std::function<void(LocalModelStateLayoutBody&)>& change) {
  auto document = readReady(f);
  change(document.body);
  // The digest is recomputed over the changed body, so the open reacts to the change itself and
  // not to a digest mismatch.
  document.digest = localModelStateDigest(document.body);
  testing::rewriteInPlace(f.ready(), encodeLocalModelStateDocument(document));
}

void emptyStateFolder(const ManagedRootFixture& f) {
  // Removes every entry but keeps the state folder itself, so the next open starts from an empty
  // folder.
  for (const auto& entry : fs::directory_iterator(f.state())) fs::remove_all(entry.path());
}

using StateLayout = testing::ManagedRootTest;

// What a writable open does in each condition of the state folder. A frame that was
// begun and not finished, or that is damaged, is refused and left exactly as it was.
TEST_F(StateLayout, AWritableOpenBuildsValidatesOrRefusesButNeverRepairs) {
  // `make` damages a freshly built root, and `expected` is the outcome string every later open
  // must report.
  struct Case {
    const char* name;
    std::function<void(const ManagedRootFixture&)> make;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"complete layout", [](const auto&) {}, "ok"},
      {"a leftover ready candidate", [](const auto& f) { fs::copy_file(f.ready(), f.readyCandidate()); },
       "incompleteTransaction"},
      {"ready without its initialization", [](const auto& f) { fs::remove(f.initializing()); },
       "incompleteTransaction"},
      {"initialization undecodable", [](const auto& f) { testing::rewriteInPlace(f.initializing(), "{\"version\":"); },
       "malformedState"},
      {"ready undecodable", [](const auto& f) { testing::rewriteInPlace(f.ready(), "{}"); }, "malformedState"},
      {"initialization of version 3",
       [](const auto& f) {
         auto initialization = readInitialization(f);
         initialization.version = 3;
         writeInitialization(f, initialization);
       },
       "malformedState"},
      {"destinations in another order",
       [](const auto& f) {
         auto initialization = readInitialization(f);
         // Swapping the first and third destinations keeps the same set but changes their order,
         // and that alone is refused.
         std::swap(initialization.destinations[0], initialization.destinations[2]);
         writeInitialization(f, initialization);
       },
       "malformedState"},
      {"layout IDs that differ",
       [](const auto& f) {
         auto initialization = readInitialization(f);
         // A fresh random layout ID no longer matches the one in the ready file.
         initialization.layoutID = Uuid::random();
         writeInitialization(f, initialization);
       },
       "malformedState"},
      {"ready of version 5", [](const auto& f) { rewriteReady(f, [](auto& body) { body.version = 5; }); },
       "malformedState"},
      {"ready digest in upper case",
       [](const auto& f) {
         auto document = readReady(f);
         // Only the letter case of the digest changes, and the open still refuses, so the digest
         // must match exactly as it was written.
         for (auto& c : document.digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         testing::rewriteInPlace(f.ready(), encodeLocalModelStateDocument(document));
       },
       "malformedState"},
      {"a state file with one envelope",
       [](const auto& f) { rewriteReady(f, [](auto& body) { body.envelopeIdentities["generation"].pop_back(); }); },
       "malformedState"},
      {"empty ready and a candidate",
       [](const auto& f) {
         fs::copy_file(f.ready(), f.readyCandidate());
         // An empty ready file next to a candidate reads as an unfinished publish, not as a
         // damaged ready file.
         testing::rewriteInPlace(f.ready(), "");
       },
       "incompleteTransaction"},
      {"only a candidate", [](const auto& f) { fs::rename(f.ready(), f.readyCandidate()); }, "incompleteTransaction"},
      {"no ready, an empty initialization",
       [](const auto& f) {
         fs::remove(f.ready());
         // With no ready file, an empty initialization is a build that began and stopped, so it is
         // refused as incomplete.
         testing::rewriteInPlace(f.initializing(), "");
       },
       "incompleteTransaction"},
      {"no ready, a complete initialization", [](const auto& f) { fs::remove(f.ready()); }, "incompleteTransaction"},
      {"no ready, an initialization of another version",
       [](const auto& f) {
         fs::remove(f.ready());
         auto initialization = readInitialization(f);
         initialization.version = 5;
         // Even without a ready file, a wrong initialization version is reported as malformedState
         // rather than incompleteTransaction.
         writeInitialization(f, initialization);
       },
       "malformedState"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a root removed and built again, so no damage carries over from the
    // case before.
    fs::remove_all(f().root());
    f().build();
    c.make(f());
    // The snapshot is taken after the damage and before any open, so the comparison below shows
    // what the open itself changed.
    const auto before = contentsOf(f().state());
    EXPECT_EQ(f().openOutcome(), c.expected);
    // A second open must give the same answer, which shows the first open did not repair or roll
    // anything forward.
    EXPECT_EQ(f().openOutcome(), c.expected) << "every later open says the same";
    // The unchanged-folder check applies only to refusals.
    if (std::string(c.expected) != "ok") {
      EXPECT_EQ(contentsOf(f().state()), before) << "nothing rolled forward or back";
    }
  }
}

TEST_F(StateLayout, AnEmptyStateFolderGetsAWholeFrameAndStrayEnvelopesStopIt) {
  f().build();
  emptyStateFolder(f());
  EXPECT_EQ(f().openOutcome(), "ok");
  // A complete frame is the two layout files plus, for each state file, an active and an inactive
  // envelope, each holding manifest.json and payload.
  std::vector<std::string> frame{".murmurel-state-layout-v4.initializing", ".murmurel-state-layout-v4.ready"};
  for (const auto file : kAllLocalModelManagedStateFiles) {
    for (const auto& entry : {LocalModelStateEntryID::activeEnvelope(file), LocalModelStateEntryID::inactiveEnvelope(file)}) {
      frame.insert(frame.end(), {entry.fileName, entry.fileName + "/manifest.json", entry.fileName + "/payload"});
      // Each envelope folder is created with mode 0700.
      EXPECT_EQ(testing::permissionsOf(f().state() / entry.fileName), 0700u);
    }
  }
  // Sorted before the comparison with the listing.
  std::sort(frame.begin(), frame.end());
  EXPECT_EQ(f().stateListing(), frame);
  // Freshly built envelopes hold no value, so each read reports nothing.
  for (const auto file : kAllLocalModelManagedStateFiles) EXPECT_EQ(f().readOutcome(file), "nothing");

  // One envelope folder without any layout: the new, empty initialization file stays
  // behind and the open refuses, now and later.
  emptyStateFolder(f());
  fs::create_directory(f().inactive(File::generation));
  // A single envelope with no layout files around it.
  fs::permissions(f().inactive(File::generation), fs::perms(0700));
  EXPECT_EQ(f().openOutcome(), "incompleteTransaction");
  // The open has already created the empty initialization file when it finds the stray envelope,
  // and it leaves that file in place.
  EXPECT_EQ(f().stateListing(),
            (std::vector<std::string>{".generation.json.inactive", ".murmurel-state-layout-v4.initializing"}));
  EXPECT_EQ(testing::readFile(f().initializing()), "");
  // The empty initialization left behind keeps the refusal in place on the next open.
  EXPECT_EQ(f().openOutcome(), "incompleteTransaction");

  // An empty ready file counts as absent: the frame is built and its final exclusive
  // rename refuses to replace it.
  emptyStateFolder(f());
  testing::writeFile(f().ready(), "", 0600);
  // The open builds a full frame, but its final publish is the exclusive rename, which refuses to
  // replace the existing empty ready file.
  EXPECT_EQ(f().openOutcome(), R"(posixFailure(operation: "claim_state_entry", code: 17))");
  // The candidate stays behind after the refused rename.
  EXPECT_TRUE(fs::exists(f().readyCandidate()));
  EXPECT_EQ(testing::readFile(f().ready()), "");
  // The leftover candidate makes the next open refuse as incomplete.
  EXPECT_EQ(f().openOutcome(), "incompleteTransaction");
}

// Where a first build interrupted at each of its steps leaves the folder, and what the
// next open makes of it.
TEST_F(StateLayout, AFirstBuildInterruptedAtEachStepIsRefusedUntilReplaced) {
  // `stateNames` is the sorted top-level listing after the failed open, and `next` is what plain
  // opens then report.
  struct Case {
    Fault point;
    std::vector<std::string> stateNames;
    const char* next;
  };
  const std::string init = ".murmurel-state-layout-v4.initializing";
  const std::string candidate = ".murmurel-state-layout-v4.ready.candidate";
  const std::vector<std::string> allEnvelopes{".activation-proof.json.active", ".activation-proof.json.inactive",
                                              ".artifact-repository.json.active", ".artifact-repository.json.inactive",
                                              ".generation.json.active", ".generation.json.inactive"};
  // Adds the initialization name and sorts, to match the sorted listing built below.
  const auto withInit = [&](std::vector<std::string> names) {
    names.push_back(init);
    std::sort(names.begin(), names.end());
    return names;
  };
  // Taken in order, the cases follow the build. The initialization is written and synced first,
  // then the envelopes, with generation's active envelope first. Then the parent is synced, and
  // the ready candidate is written, synced and published. A failure after the publish leaves a
  // ready file, so the next open reports ok.
  const std::vector<Case> cases{
      {Fault::layoutInitializationWrite, {init}, "incompleteTransaction"},
      {Fault::layoutInitializationFileSync, {init}, "incompleteTransaction"},
      {Fault::layoutInitializationParentSync, {init}, "incompleteTransaction"},
      {Fault::envelopePayloadWrite, withInit({".generation.json.active"}), "incompleteTransaction"},
      {Fault::envelopePayloadSync, withInit({".generation.json.active"}), "incompleteTransaction"},
      {Fault::envelopeManifestWrite, withInit({".generation.json.active"}), "incompleteTransaction"},
      {Fault::envelopeManifestSync, withInit({".generation.json.active"}), "incompleteTransaction"},
      {Fault::envelopeDirectorySync, withInit({".generation.json.active"}), "incompleteTransaction"},
      {Fault::initializedEnvelopesParentSync, withInit(allEnvelopes), "incompleteTransaction"},
      {Fault::layoutReadyWrite, withInit(concatenated(allEnvelopes, {candidate})), "incompleteTransaction"},
      {Fault::layoutReadyFileSync, withInit(concatenated(allEnvelopes, {candidate})), "incompleteTransaction"},
      {Fault::layoutReadyPublish, withInit(concatenated(allEnvelopes, {candidate})), "incompleteTransaction"},
      {Fault::layoutReadyParentSync, withInit(concatenated(allEnvelopes, {".murmurel-state-layout-v4.ready"})), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.point));
    // The whole root is removed, so the injected open performs a first build.
    fs::remove_all(f().root());
    // A fresh injector for each case, with exactly one failure queued.
    auto injector = std::make_shared<LocalModelStorageFaultInjector>();
    injector->queueFailure(c.point);
    EXPECT_EQ(f().openOutcome(injector), injected(c.point));
    std::vector<std::string> top;
    // Only the top-level names are compared; what lies inside the envelope folders is not checked
    // here.
    for (const auto& entry : fs::directory_iterator(f().state())) top.push_back(entry.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, c.stateNames);
    // Both later opens run without an injector, and the second shows the first left the state as
    // it was.
    EXPECT_EQ(f().openOutcome(), c.next);
    EXPECT_EQ(f().openOutcome(), c.next);
  }
}

TEST_F(StateLayout, AReadOnlyFolderLeftByAWriteIsPutBackAtOpenAndNoOtherMode) {
  f().build();
  const fs::path folder = f().inactive(File::generation);
  // Mode 0400 is the one mode an open puts back to 0700.
  fs::permissions(folder, fs::perms(0400));
  EXPECT_EQ(f().readOutcome(File::generation), "unsafePermissions") << "reads refuse until an open repairs it";

  // The restore stops at its two fault points like every durable step.
  auto injector = std::make_shared<LocalModelStorageFaultInjector>();
  injector->queueFailure(Fault::protectedEnvelopeModeRestore);
  EXPECT_EQ(f().openOutcome(injector), injected(Fault::protectedEnvelopeModeRestore));
  // A failure at the restore point leaves the mode unchanged.
  EXPECT_EQ(testing::permissionsOf(folder), 0400u);
  injector->queueFailure(Fault::restoredEnvelopeModeSync);
  EXPECT_EQ(f().openOutcome(injector), injected(Fault::restoredEnvelopeModeSync));
  // A failure at the sync point comes after the mode was already changed, so the folder is at 0700
  // even though the open failed.
  EXPECT_EQ(testing::permissionsOf(folder), 0700u);

  fs::permissions(folder, fs::perms(0400));
  testing::FaultInjectingFileSystem recorder;
  // The recording file system lists the system calls made under the state folder.
  EXPECT_EQ(f().openOutcome(nullptr, recorder), "ok");
  EXPECT_EQ(testing::permissionsOf(folder), 0700u);
  const auto trace = recorder.trace(f().state());
  const auto chmod = std::find(trace.begin(), trace.end(), "fchmod .generation.json.inactive");
  ASSERT_NE(chmod, trace.end());
  ASSERT_NE(chmod + 1, trace.end());
  // The fchmod must be followed directly by an fsync of the same folder.
  EXPECT_EQ(*(chmod + 1), "fsync .generation.json.inactive") << "the new mode is made durable at once";
  EXPECT_EQ(f().readOutcome(File::generation), "nothing");

  // Any mode other than 0400, 0000 included, is refused and left exactly as found.
  for (const auto mode : {0750, 0500, 0755, 0000}) {
    SCOPED_TRACE(mode);
    fs::permissions(folder, fs::perms(mode));
    EXPECT_EQ(f().openOutcome(), "unsafePermissions");
    EXPECT_EQ(testing::permissionsOf(folder), static_cast<mode_t>(mode)) << "not ours to change";
  }
  fs::permissions(folder, fs::perms(0700));

  // A folder at 0700 is left alone: nothing written, nothing synced.
  recorder.clearEvents();
  // The identities the layout records for generation's two envelope folders, passed to the restore
  // as the folders it may touch.
  const auto layout = POSIX::loadStateLayout(state());
  std::set<LocalModelStateFileIdentity> folders;
  for (const auto& identity : layout.envelopeIdentities.at(File::generation)) folders.insert(identity.directory);
  const auto watched = testing::openTestFolder(f().state(), recorder);
  LocalModelStorageFaultInjector none;
  POSIX::restoreProtectedEnvelopeMode(LocalModelStateEntryID::inactiveEnvelope(File::generation), folders, watched, none);
  // With the folder already at 0700, the restore makes no call on it at all.
  EXPECT_EQ(recorder.trace(f().state()), std::vector<std::string>{});
}

TEST_F(StateLayout, TheLayoutRecordsFoldersByIdentityNotByName) {
  f().build();
  // A value in the inactive folder, then the two names swapped: the layout knows only
  // the set of the two, and the manifests decide which one is current.
  testing::writeSuccessor(f().inactive(File::generation), f().active(File::generation), File::generation, "first");
  // The two folder names are swapped through a temporary name; the layout keeps the same two
  // identities.
  fs::rename(f().active(File::generation), f().state() / "swap");
  fs::rename(f().inactive(File::generation), f().active(File::generation));
  fs::rename(f().state() / "swap", f().inactive(File::generation));
  EXPECT_EQ(f().openOutcome(), "ok");
  EXPECT_EQ(f().readOutcome(File::generation), "value:first");

  struct Case {
    const char* name;
    std::function<void(const ManagedRootFixture&)> make;
    const char* open;
    const char* read;
  };
  const std::vector<Case> cases{
      {"a payload replaced by another file",
       [](const auto& f) { testing::replaceWithCopy(f.active(File::activationProof) / "payload"); }, "malformedState",
       "malformedState"},
      {"a manifest replaced by another file",
       [](const auto& f) { testing::replaceWithCopy(f.inactive(File::activationProof) / "manifest.json"); },
       "malformedState", "malformedState"},
      {"a folder that is not the layout's",
       [](const auto& f) {
         // The new folder has the same name, mode and file contents but a different identity, so
         // the layout does not recognize it.
         const fs::path folder = f.inactive(File::activationProof);
         fs::rename(folder, f.state() / "old");
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms(0700));
         fs::copy_file(f.state() / "old" / "payload", folder / "payload");
         fs::copy_file(f.state() / "old" / "manifest.json", folder / "manifest.json");
       },
       "malformedState", "malformedState"},
      {"a folder removed", [](const auto& f) { fs::remove_all(f.active(File::artifactRepository)); },
       R"(posixFailure(operation: "stat_state_envelope", code: 2))",
       R"(posixFailure(operation: "open_state_envelope", code: 2))"},
      {"a payload removed", [](const auto& f) { fs::remove(f.active(File::artifactRepository) / "payload"); },
       R"(posixFailure(operation: "open_state_slot", code: 2))",
       R"(posixFailure(operation: "open_state_slot", code: 2))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(f().root());
    f().build();
    c.make(f());
    // Cases whose names contain "removed" damage artifactRepository, and the others damage
    // activationProof, so the read targets the damaged state file.
    const File file = std::string(c.name).find("removed") != std::string::npos ? File::artifactRepository
                                                                               : File::activationProof;
    // The read runs before the open. For a removed folder the two report different operations,
    // because they reach the folder in different ways.
    EXPECT_EQ(f().readOutcome(file), c.read);
    EXPECT_EQ(f().openOutcome(), c.open);
  }
}

// --- Loading ---------------------------------------------------------------------------

TEST_F(StateLayout, LoadingChecksBothFilesAndTwoDistinctEnvelopesPerStateFile) {
  // Each case runs loadStateLayout directly on a freshly built root.
  struct Case {
    const char* name;
    std::function<void(const ManagedRootFixture&)> make;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"a fourth, unknown key under the identities",
       [](const auto& f) {
         // An extra key is ignored, even though it holds generation's identities.
         rewriteReady(f, [](auto& body) { body.envelopeIdentities["future"] = body.envelopeIdentities["generation"]; });
       },
       "ok"},
      {"the same identity twice",
       [](const auto& f) {
         rewriteReady(f, [](auto& body) {
           auto& list = body.envelopeIdentities["activationProof"];
           // Two equal identities under one state file do not count as two envelopes.
           list[1] = list[0];
         });
       },
       "malformedState"},
      {"three identities",
       [](const auto& f) {
         rewriteReady(f, [](auto& body) {
           auto& list = body.envelopeIdentities["artifactRepository"];
           // A third identity, taken from another state file, is refused.
           list.push_back(body.envelopeIdentities["generation"][0]);
         });
       },
       "malformedState"},
      {"a state file missing",
       [](const auto& f) { rewriteReady(f, [](auto& body) { body.envelopeIdentities.erase("artifactRepository"); }); },
       "malformedState"},
      {"no identities at all", [](const auto& f) { rewriteReady(f, [](auto& body) { body.envelopeIdentities.clear(); }); },
       "malformedState"},
      {"an empty ready file", [](const auto& f) { testing::rewriteInPlace(f.ready(), ""); }, "malformedState"},
      {"no ready file", [](const auto& f) { fs::remove(f.ready()); }, "incompleteTransaction"},
      {"no initialization file", [](const auto& f) { fs::remove(f.initializing()); }, "incompleteTransaction"},
      {"an initialization of 4097 bytes", [](const auto& f) { testing::resize(f.initializing(), 4097); },
       "malformedState"},
      {"a ready file of 8193 bytes", [](const auto& f) { testing::resize(f.ready(), 8193); }, "malformedState"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(f().root());
    f().build();
    c.make(f());
    // outcomeOf turns a throw into its outcome string, or "ok" when nothing is thrown.
    EXPECT_EQ(outcomeOf([&] { (void)POSIX::loadStateLayout(state()); }), c.expected);
  }

  // A limit is a limit, not a guess: a layout file exactly at it still loads.
  fs::remove_all(f().root());
  f().build();
  const std::string initialization = testing::readFile(f().initializing());
  // Pads the initialization with trailing spaces to exactly 4096 bytes. For example, a 300-byte
  // document gets 3796 spaces, one byte short of the refused 4097.
  testing::rewriteInPlace(f().initializing(), initialization + std::string(4096 - initialization.size(), ' '));
  EXPECT_EQ(outcomeOf([&] { (void)POSIX::loadStateLayout(state()); }), "ok");
}

TEST_F(StateLayout, NothingIsCachedBetweenReads) {
  f().build();
  const auto folder = state();
  // A freshly built envelope holds no value, so the read returns nullopt rather than throwing.
  EXPECT_EQ(POSIX::readStateFile(File::generation, folder), std::nullopt);
  testing::writeSuccessor(f().inactive(File::generation), f().active(File::generation), File::generation, "{\"a\":1}");
  // A value written after the first read is seen at once.
  EXPECT_EQ(POSIX::readStateFile(File::generation, folder), "{\"a\":1}");
  rewriteReady(f(), [](auto& body) { body.version = 3; });
  // The same folder descriptor now fails, because each read loads and checks the layout again.
  EXPECT_EQ(outcomeOf([&] { (void)POSIX::readStateFile(File::generation, folder); }), "malformedState");
}

TEST_F(StateLayout, AnEnvelopesNamesMustStillLeadToItsOpenFiles) {
  f().build();
  const auto folder = state();
  // The layout and the envelopes are opened once, before any change, so the later checks use the
  // old open files.
  const auto layout = POSIX::loadStateLayout(folder);
  const auto envelopes = POSIX::openStateEnvelopes(File::generation, folder);
  const auto document = testing::readManifest(f().active(File::generation));
  // `requirePathMatches` decides whether the names inside the envelope must still lead to the
  // files that were opened.
  const auto validate = [&](bool requirePathMatches) {
    return outcomeOf([&] {
      (void)POSIX::validateEnvelope(document, LocalModelStateEnvelopeDigest::canonical, File::generation, layout,
                                    envelopes.active, 0700, requirePathMatches);
    });
  };
  EXPECT_EQ(validate(true), "ok");

  // The open payload moved aside and another file put under its name.
  const fs::path payload = f().active(File::generation) / "payload";
  // The open payload keeps its identity under a new name, and an unrelated empty file takes its
  // place.
  fs::rename(payload, f().state() / "aside");
  testing::writeFile(payload, "", 0600);
  // With the path check on, the file at the name differs from the open one, so the envelope is
  // refused.
  EXPECT_EQ(validate(true), "malformedState");
  EXPECT_EQ(validate(false), "ok") << "the open files themselves are intact";

  fs::remove(payload);
  // With nothing at the name, the path check fails with the stat_state_file posixFailure.
  EXPECT_EQ(validate(true), R"(posixFailure(operation: "stat_state_file", code: 2))");
}

}  // namespace
}  // namespace murmurel
