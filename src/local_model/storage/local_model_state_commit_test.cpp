/*
 * Drives state-file writes through the managed storage's transaction and checks on disk what each
 * step leaves behind. Writes alternate between the two envelopes of a state file, each manifest
 * chains to the one before it by sequence, digest and envelope identity, and each change of the
 * staging envelope is fsynced in a fixed order. The cases cover permit refusals and permits of
 * another scope, and fault points before and after publishing; the later ones, and tampering found
 * once staging is done, poison the storage until it is reopened. They also cover the transaction's
 * thread and scope, envelopes changed between steps, and a read-only reader meeting a protected
 * change. Cases that dirty the root rebuild it with fixture_.reset() and SetUp().
 */
#include "local_model/storage/local_model_state_commit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/task_pool.h"
#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_managed_storage_transaction.h"
#include "local_model/storage/local_model_state_commit_test_support.h"
#include "local_model/storage/local_model_state_test_support.h"
#include "testing/fault_injecting_file_system.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using testing::commitStateFile;
using testing::FaultInjectingFileSystem;
using testing::liveOperation;
using testing::outcomeOf;
using testing::readInTransaction;
using testing::resultOf;
using Fault = LocalModelStorageFaultPoint;
using File = LocalModelManagedStateFile;
using Transaction = LocalModelManagedStorageTransaction;

// Fixture whose helpers open the built root writable, optionally with a fault injector and a
// recording file system.
class StateCommit : public testing::BuiltManagedRootTest {
 protected:
  // With no arguments, no fault is injected and the standard file system is used. Tests pass a
  // FaultInjectingFileSystem to record the calls a write makes, or an injector to fail or block at
  // a fault point.
  std::shared_ptr<LocalModelManagedStorage> open(std::shared_ptr<LocalModelStorageFaultInjector> injector = nullptr,
                                                 FileSystem& fileSystem = FileSystem::standard()) const {
    return LocalModelManagedStorage::open(f().appSupport(), std::move(injector), fileSystem);
  }

  // The value a fresh writable open reads, after its reconciliation.
  std::string valueAfterReopen(File file) const {
    // The handle opened here is a temporary, released once the read returns. Tests drop their own
    // writable handle first, with the reset just before each call.
    return resultOf([&] { return readInTransaction(open(), file); });
  }
};

// ---------------------------------------------------------------------------------------
// The write protocol

TEST_F(StateCommit, TwoWritesAlternateTheEnvelopesAndChainOntoEachOther) {
  auto storage = open();
  // active and inactive are the folder names as the fixture first lays them out, not the roles
  // they hold after each write. The first write lands in inactive and the second goes back into
  // active, as the manifests read below show.
  const auto active = f().active(File::artifactRepository);
  const auto inactive = f().inactive(File::artifactRepository);
  // Read before any write so its digest can be checked as the first write's predecessor.
  const auto initial = testing::readManifest(active);

  ASSERT_EQ(commitStateFile(storage, File::artifactRepository, "{\"first\":1}"), "published");
  const auto first = testing::readManifest(inactive);
  // The first manifest has sequence 1 and a digest equal to localModelStateDigest of its own body.
  // Its body names the initial manifest's digest and the identity of the folder that held it.
  EXPECT_EQ(first.body.sequence, 1u);
  EXPECT_EQ(first.digest, localModelStateDigest(first.body));
  EXPECT_EQ(first.body.predecessorDigest, initial.digest);
  EXPECT_EQ(first.body.predecessorEnvelopeIdentity, testing::envelopeIdentityOf(active));
  EXPECT_EQ(first.body.catalogFingerprint, std::string(64, 'c'));
  EXPECT_EQ(readInTransaction(storage, File::artifactRepository), "value:{\"first\":1}");

  ASSERT_EQ(commitStateFile(storage, File::artifactRepository, "{\"second\":2}"), "published");
  // The second write chains onto the first: sequence 2, predecessorDigest equal to the first
  // digest, and a predecessor identity of the inactive folder that the first write filled.
  const auto second = testing::readManifest(active);
  EXPECT_EQ(second.body.sequence, 2u);
  EXPECT_EQ(second.body.predecessorDigest, first.digest);
  EXPECT_EQ(second.body.predecessorEnvelopeIdentity, testing::envelopeIdentityOf(inactive));
  EXPECT_EQ(readInTransaction(storage, File::artifactRepository), "value:{\"second\":2}");

  // Every folder is back at 0700 and the other state files are untouched.
  EXPECT_EQ(testing::permissionsOf(active), 0700u);
  EXPECT_EQ(testing::permissionsOf(inactive), 0700u);
  // A state file that has never been written reads as "nothing", unlike an empty value, which
  // reads as "value:" in the next test.
  EXPECT_EQ(readInTransaction(storage, File::generation), "nothing");
  // What the next writable open selects is what was published.
  storage.reset();
  // The fresh open reconciles on its own and must select the second manifest.
  EXPECT_EQ(valueAfterReopen(File::artifactRepository), "value:{\"second\":2}");
}

// An empty string is stored as a value: hasValue is true with a byteCount of 0, and the read gives
// "value:" rather than the "nothing" of a file never written.
TEST_F(StateCommit, AnEmptyValueIsAValueOfZeroBytes) {
  const auto storage = open();
  ASSERT_EQ(commitStateFile(storage, File::generation, ""), "published");
  const auto manifest = testing::readManifest(f().inactive(File::generation));
  EXPECT_TRUE(manifest.body.hasValue);
  EXPECT_EQ(manifest.body.byteCount, 0);
  EXPECT_EQ(readInTransaction(storage, File::generation), "value:");
}

TEST_F(StateCommit, AValueOverTheLimitIsRefusedBeforeAnyFaultPointOrFileAccess) {
  FaultInjectingFileSystem recorder;
  auto injector = std::make_shared<LocalModelStorageFaultInjector>();
  const auto storage = open(injector, recorder);
  // Queued before the refused write so the test can tell whether the refusal reached the fault
  // points; a failure consulted there would have been used up.
  injector->queueFailure(Fault::stagedWrite);
  // Drops the calls made while opening, so only the refused write's own calls could remain.
  recorder.clearEvents();

  // This value is one byte over the limit and is refused as malformedState before the file system
  // sees any call. A value of exactly the limit, below, is published, so the bound is inclusive.
  const std::string tooLong(kLocalModelStatePayloadByteLimit + 1, 'x');
  EXPECT_EQ(commitStateFile(storage, File::generation, tooLong), "malformedState");
  EXPECT_TRUE(recorder.events().empty());
  // The queued fault was not consulted: the next write meets it.
  EXPECT_EQ(commitStateFile(storage, File::generation, "x"), "injectedFailure(stagedWrite)");

  const std::string atTheLimit(kLocalModelStatePayloadByteLimit, 'y');
  EXPECT_EQ(commitStateFile(storage, File::generation, atTheLimit), "published");
  EXPECT_EQ(readInTransaction(storage, File::generation), "value:" + atTheLimit);
}

TEST_F(StateCommit, OneWriteSyncsEachChangeOfTheStagingEnvelopeInOrder) {
  FaultInjectingFileSystem recorder;
  const auto storage = open(nullptr, recorder);
  recorder.clearEvents();
  ASSERT_EQ(commitStateFile(storage, File::activationProof, "proof"), "published");

  // activationProof has not been written before, so its first write stages into the inactive
  // envelope. The path is relative to appSupport, as trace reports it.
  const std::string staging = "LocalModelsV1/state/.activation-proof.json.inactive";
  std::vector<std::string> changes;
  for (const auto& line : recorder.trace(f().appSupport())) {
    // rfind(prefix, 0) == 0 is a prefix test. Only writes, fsyncs and fchmods are kept, so reads
    // and opens do not affect the order compared.
    if (line.rfind("fsync", 0) == 0 || line.rfind("fchmod", 0) == 0 || line.rfind("write", 0) == 0) {
      changes.push_back(line);
    }
  }
  // Each fchmod is followed by an fsync of the folder before any file inside it changes. Each file
  // write is fsynced before the next write, and the folder is fsynced after the manifest and again
  // after its mode is restored, so the prepared and canonical manifests are durable before the
  // folder returns to 0700.
  const std::vector<std::string> expected{
      // Staging: the folder protected, the payload, the prepared manifest, unprotected.
      "fchmod " + staging, "fsync " + staging, "write " + staging + "/payload",
      "fsync " + staging + "/payload", "write " + staging + "/manifest.json", "fsync " + staging + "/manifest.json",
      "fsync " + staging, "fchmod " + staging, "fsync " + staging,
      // Publishing: protected again, the canonical manifest, unprotected.
      "fchmod " + staging, "fsync " + staging, "write " + staging + "/manifest.json",
      "fsync " + staging + "/manifest.json", "fsync " + staging, "fchmod " + staging, "fsync " + staging};
  EXPECT_EQ(changes, expected);
}

// ---------------------------------------------------------------------------------------
// Permits

TEST_F(StateCommit, WithoutAPermitTheWriteIsDiscardedAndTheOldValueStays) {
  const auto storage = open();
  ASSERT_EQ(commitStateFile(storage, File::generation, "old"), "published");

  // Three ways an operation loses its right to a permit. Each must end in "refused", with no
  // poison and the old value still read.
  const std::vector<std::pair<std::string, std::function<void(LocalModelOperationHandle&)>>> refusals{
      {"cancelled", [](LocalModelOperationHandle& operation) { operation.cancel(); }},
      {"quiescent", [](LocalModelOperationHandle& operation) { operation.markQuiescent(); }},
      {"fence invalidated", [](LocalModelOperationHandle& operation) { operation.generationFence()->invalidate(); }},
  };
  for (const auto& [name, refuse] : refusals) {
    SCOPED_TRACE(name);
    // A fresh live operation per case, so one refusal does not carry into the next.
    const auto operation = liveOperation();
    refuse(*operation);
    EXPECT_EQ(commitStateFile(storage, File::generation, "new", operation), "refused");
    EXPECT_FALSE(storage->stateIsPoisoned());
    EXPECT_EQ(readInTransaction(storage, File::generation), "value:old");
  }
  // A permit is issued once per operation.
  const auto operation = liveOperation();
  // The same operation gets a permit for one write only: its second commit is refused and the
  // first value stays.
  ASSERT_EQ(commitStateFile(storage, File::generation, "newer", operation), "published");
  EXPECT_EQ(commitStateFile(storage, File::generation, "newest", operation), "refused");
  EXPECT_EQ(readInTransaction(storage, File::generation), "value:newer");
}

TEST_F(StateCommit, APermitForAnotherScopeMakesThePublishReturnFalseWithoutPoison) {
  auto storage = open();
  ASSERT_EQ(commitStateFile(storage, File::activationProof, "old"), "published");

  // Each permit differs from the staged write's scope in one field.
  const std::vector<std::pair<std::string, std::function<void(LocalModelCommitPermitScope&)>>> cases{
      {"operation", [](auto& scope) { scope.operationID = {Uuid::random()}; }},
      {"generation", [](auto& scope) { scope.generation.epoch += 1; }},
      {"fingerprint", [](auto& scope) { scope.catalogFingerprint = std::string(64, 'd'); }},
      {"no fingerprint", [](auto& scope) { scope.catalogFingerprint.reset(); }},
      {"state file", [](auto& scope) { scope.destination = File::generation; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    const auto outcome = resultOf([&] {
      return withStateTransaction(storage, [&](Transaction& transaction) {
        const auto operation = liveOperation();
        const auto staged = transaction.stageStateFile(File::activationProof, "new", {Uuid::random()},
                                                       testing::authorityOf(*operation));
        transaction.prepareStateFilePublish(*staged);
        // Starts from the staged write's own scope and changes exactly one field, so the permit is
        // valid yet names a different write.
        auto scope = LocalModelStateCommitPOSIX::permitScope(*staged);
        change(scope);
        // A handle issues permits for its own generation only.
        const auto issuer =
            LocalModelOperationHandle::make(TaskPool::shared(), LocalModelGenerationFence::make(scope.generation));
        const auto permit = issuer->issueCommitPermit(scope);
        if (!permit) return std::string("no permit");
        const bool published = transaction.publishStateFile(*staged, *permit);
        transaction.discardStateFile(*staged);
        return std::string(published ? "published" : "false");
      });
    });
    EXPECT_EQ(outcome, "false");
    EXPECT_FALSE(storage->stateIsPoisoned());
    EXPECT_EQ(readInTransaction(storage, File::activationProof), "value:old");
  }
  // A later write with a proper permit still publishes and survives a reopen, so the refused
  // publishes left nothing behind that blocks the store.
  EXPECT_EQ(commitStateFile(storage, File::activationProof, "later"), "published");
  storage.reset();
  EXPECT_EQ(valueAfterReopen(File::activationProof), "value:later");
}

TEST_F(StateCommit, APublishedFileTakesNoPermitAndItsDiscardDoesNothing) {
  const auto storage = open();
  const auto operation = liveOperation();
  const auto outcome = resultOf([&] {
    return withStateTransaction(storage, [&](Transaction& transaction) {
      const auto staged = transaction.stageStateFile(File::generation, "v", {Uuid::random()},
                                                     testing::authorityOf(*operation));
      // Prepared but not yet published. The test expects the permit and publish that follow to
      // succeed, so the two discards must leave the write publishable.
      transaction.prepareStateFilePublish(*staged);
      // Discarding a prepared write twice proves twice that nothing happened.
      transaction.discardStateFile(*staged);
      transaction.discardStateFile(*staged);
      const auto permit = transaction.issueCommitPermit(*staged, *operation);
      if (!permit || !transaction.publishStateFile(*staged, *permit)) return std::string("not published");
      transaction.validatePublishedStateFile(*staged);
      // Once the write is published, a discard does nothing: the read afterwards still gives "v".
      transaction.discardStateFile(*staged);
      // After publishing, issuing another permit and preparing again both fail as malformedState,
      // so the published write cannot be permitted or prepared a second time.
      return outcomeOf([&] { (void)transaction.issueCommitPermit(*staged, *liveOperation()); }) + " " +
             outcomeOf([&] { transaction.prepareStateFilePublish(*staged); });
    });
  });
  EXPECT_EQ(outcome, "malformedState malformedState");
  EXPECT_EQ(readInTransaction(storage, File::generation), "value:v");
}

// ---------------------------------------------------------------------------------------
// Fault points and poisoning

TEST_F(StateCommit, AFailureWhilePublishingPoisonsTheStorageUntilTheRootIsOpenedAgain) {
  struct Case {
    Fault point;
    std::string afterReopen;
  };
  // 24 comes before the permit is consumed; 25 after the canonical manifest is written.
  for (const auto& [point, afterReopen] : {Case{Fault::commitPermitConsumption, "value:old"},
                                           Case{Fault::authorizedEnvelopeSync, "value:new"}}) {
    SCOPED_TRACE(toString(point));
    // Rebuilt for each case so the second case starts from a fresh root, not from the first case's
    // writes.
    fixture_.reset();
    SetUp();
    auto injector = std::make_shared<LocalModelStorageFaultInjector>();
    {
      // Scoped so this handle is gone before valueAfterReopen opens the root again; that reopen is
      // what ends the poison.
      const auto storage = open(injector);
      ASSERT_EQ(commitStateFile(storage, File::generation, "old"), "published");
      injector->queueFailure(point);
      EXPECT_EQ(commitStateFile(storage, File::generation, "new"),
                "injectedFailure(" + std::string(toString(point)) + ")");
      // Once the storage is poisoned, reads and writes of any state file answer
      // incompleteTransaction.
      EXPECT_TRUE(storage->stateIsPoisoned());
      EXPECT_EQ(readInTransaction(storage, File::generation), "incompleteTransaction");
      EXPECT_EQ(commitStateFile(storage, File::activationProof, "other"), "incompleteTransaction");
    }
    EXPECT_EQ(valueAfterReopen(File::generation), afterReopen);
    EXPECT_EQ(testing::permissionsOf(f().active(File::generation)), 0700u);
  }
}

TEST_F(StateCommit, AnUncertainWriteRefusesItsDiscardAfterProvingItIsIntact) {
  auto injector = std::make_shared<LocalModelStorageFaultInjector>();
  const auto storage = open(injector);
  const auto operation = liveOperation();
  const auto outcome = resultOf([&] {
    return withStateTransaction(storage, [&](Transaction& transaction) {
      const auto staged = transaction.stageStateFile(File::generation, "new", {Uuid::random()},
                                                     testing::authorityOf(*operation));
      transaction.prepareStateFilePublish(*staged);
      // The permit is issued before the failure is queued, so it is the publish that meets
      // commitPermitConsumption.
      const auto permit = transaction.issueCommitPermit(*staged, *operation);
      injector->queueFailure(Fault::commitPermitConsumption);
      const auto publish = outcomeOf([&] { (void)transaction.publishStateFile(*staged, *permit); });
      // uncertain() reads 1 after the failed publish, and the discard that follows is refused with
      // incompleteTransaction.
      return publish + " uncertain=" + std::to_string(staged->uncertain()) + " " +
             outcomeOf([&] { transaction.discardStateFile(*staged); });
    });
  });
  EXPECT_EQ(outcome, "injectedFailure(commitPermitConsumption) uncertain=1 incompleteTransaction");
}

TEST_F(StateCommit, AFailureBeforePublishingLeavesTheOldValueAndNoPoison) {
  struct Case {
    Fault point;
    mode_t stagingMode;        // the staging folder afterwards
    bool payloadIsNew;         // the staging envelope's payload afterwards
  };
  // stagingMode is 0700 in every case, even at stagedFileSync, where a killed process leaves 0400,
  // because withProtectedEnvelopeMutation restores the mode as the failure unwinds. The first two
  // points come before the payload is written, so the staging payload is still the earlier one.
  const std::vector<Case> cases{
      {Fault::stagedWrite, 0700, false},
      {Fault::inactiveEnvelopeProtection, 0700, false},
      {Fault::stagedFileSync, 0700, true},
      // Set back to 0700, that change not yet synced.
      {Fault::mutationEnvelopeRestoreSync, 0700, true},
      {Fault::commitPreparation, 0700, true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(toString(testCase.point));
    auto injector = std::make_shared<LocalModelStorageFaultInjector>();
    const auto storage = open(injector);
    ASSERT_EQ(commitStateFile(storage, File::generation, "old"), "published");
    const auto staging = f().active(File::generation);
    const auto manifestBefore = testing::readFile(staging / "manifest.json");

    injector->queueFailure(testCase.point);
    EXPECT_EQ(commitStateFile(storage, File::generation, "new"),
              "injectedFailure(" + std::string(toString(testCase.point)) + ")");
    // None of these points poisons the storage: the staging envelope never holds a digested
    // manifest at these points, so reads keep selecting the old value.
    EXPECT_FALSE(storage->stateIsPoisoned());
    EXPECT_EQ(testing::permissionsOf(staging), testCase.stagingMode);
    EXPECT_EQ(testing::readFile(staging / "payload") == "new", testCase.payloadIsNew);
    if (testCase.point == Fault::stagedFileSync) {
      // The payload is written; the manifest is still the initial one.
      EXPECT_EQ(testing::readFile(staging / "manifest.json"), manifestBefore);
    }
    EXPECT_EQ(readInTransaction(storage, File::generation), "value:old");
    // The same storage goes on writing.
    EXPECT_EQ(commitStateFile(storage, File::generation, "later"), "published");
    EXPECT_EQ(readInTransaction(storage, File::generation), "value:later");
    // Back to the starting point for the next case.
    fixture_.reset();
    // Rebuilt at the end of each case so the next one starts from a fresh root.
    SetUp();
  }
}

// ---------------------------------------------------------------------------------------
// The transaction's scope

TEST_F(StateCommit, ATransactionWorksOnlyOnItsThreadAndWithinItsScope) {
  const auto storage = open();
  std::shared_ptr<Transaction> kept;
  std::string fromAnotherThread;
  // The second thread runs and is joined inside the scope, so the transaction is still live when
  // that thread is refused; what is checked is the calling thread, not the scope.
  withStateTransaction(storage, [&](Transaction& transaction) {
    kept = transaction.shared_from_this();
    EXPECT_EQ(outcomeOf([&] { (void)transaction.readStateFile(File::generation); }), "ok");
    std::thread([&] {
      fromAnotherThread = outcomeOf([&] { (void)transaction.readStateFile(File::generation); }) + " " +
                          outcomeOf([&] {
                            (void)transaction.stageStateFile(File::generation, "x", {Uuid::random()},
                                                             testing::authorityOf(*liveOperation()));
                          });
    }).join();
  });
  EXPECT_EQ(fromAnotherThread, "inactiveTransaction inactiveTransaction");
  // kept outlives the scope through shared_from_this, and the same calls on it are refused once
  // the scope has ended.
  EXPECT_EQ(outcomeOf([&] { (void)kept->readStateFile(File::generation); }), "inactiveTransaction");
  EXPECT_EQ(outcomeOf([&] {
              (void)kept->stageStateFile(File::generation, "x", {Uuid::random()},
                                         testing::authorityOf(*liveOperation()));
            }),
            "inactiveTransaction");
  // The scope let go of the storage's lock.
  EXPECT_TRUE(storage->mutationLock().try_lock());
  storage->mutationLock().unlock();
}

TEST_F(StateCommit, AReadOnlyStorageReadsButNeverStages) {
  // The writable handle is a temporary here and is gone before the read-only open.
  ASSERT_EQ(commitStateFile(open(), File::generation, "value"), "published");
  const auto readOnly = LocalModelManagedStorage::openReadOnly(f().appSupport(), FileSystem::standard());
  ASSERT_TRUE(readOnly);
  EXPECT_EQ(readInTransaction(readOnly, File::generation), "value:value");
  EXPECT_EQ(commitStateFile(readOnly, File::generation, "other"), "mutationLeaseUnavailable");
}

// ---------------------------------------------------------------------------------------
// The state folder changed behind the store's back

// Which step of a write the staging envelope changes before.
enum class Moment { staging, preparing, publishing };

TEST_F(StateCommit, AStagingEnvelopeChangedBetweenStepsFailsTheWriteAndKeepsTheOldValue) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path& staging)>>> changes{
      {"folder swapped",
       [](const fs::path& staging) {
         // Moves the folder aside and copies its files, one level deep, into a new 0700 folder of
         // the same name. Names and contents stay the same while the identities are new.
         fs::rename(staging, staging.string() + ".moved");
         fs::create_directory(staging);
         fs::permissions(staging, fs::perms(0700));
         fs::copy(staging.string() + ".moved", staging);
       }},
      {"payload swapped", [](const fs::path& staging) { testing::replaceWithCopy(staging / "payload"); }},
      {"manifest rewritten", [](const fs::path& staging) { testing::rewriteInPlace(staging / "manifest.json", "{}"); }},
      {"mode changed", [](const fs::path& staging) { fs::permissions(staging, fs::perms(0755)); }},
      {"link planted",
       [](const fs::path& staging) {
         // The symlink target is relative to the state folder, so the staging name now resolves to
         // the moved folder through a link.
         fs::rename(staging, staging.string() + ".moved");
         fs::create_directory_symlink(staging.filename().string() + ".moved", staging);
       }},
  };
  // The step that fails and its error, and whether the storage is poisoned: a change
  // before staging is refused as it is; after staging the write's outcome is no longer
  // known.
  const std::map<std::pair<Moment, std::string>, std::string> expected{
      {{Moment::staging, "folder swapped"}, "stage malformedState"},
      {{Moment::staging, "payload swapped"}, "stage malformedState"},
      // The initial envelope it replaced was not the current one: the write goes on.
      {{Moment::staging, "manifest rewritten"}, "published"},
      {{Moment::staging, "mode changed"}, "stage unsafePermissions"},
      {{Moment::staging, "link planted"}, "stage symbolicLinkDetected"},
      {{Moment::preparing, "folder swapped"}, "prepare malformedState poisoned"},
      // The open payload has no name left.
      {{Moment::preparing, "payload swapped"}, "prepare pathIdentityChanged poisoned"},
      {{Moment::preparing, "manifest rewritten"}, "prepare malformedState poisoned"},
      {{Moment::preparing, "mode changed"}, "prepare unsafePermissions poisoned"},
      {{Moment::preparing, "link planted"}, "prepare symbolicLinkDetected poisoned"},
      {{Moment::publishing, "folder swapped"}, "publish unsafePermissions poisoned"},
      {{Moment::publishing, "payload swapped"}, "publish pathIdentityChanged poisoned"},
      {{Moment::publishing, "manifest rewritten"}, "publish malformedState poisoned"},
      {{Moment::publishing, "mode changed"}, "publish unsafePermissions poisoned"},
      {{Moment::publishing, "link planted"}, "publish symbolicLinkDetected poisoned"},
  };
  // Each of the five changes is tried before each of the three steps, which makes fifteen cases,
  // each on a fresh root.
  for (const auto moment : {Moment::staging, Moment::preparing, Moment::publishing}) {
    for (const auto& [name, change] : changes) {
      SCOPED_TRACE(name + " before step " + std::to_string(static_cast<int>(moment)));
      {
        const auto storage = open();
        ASSERT_EQ(commitStateFile(storage, File::generation, "old"), "published");
        const auto operation = liveOperation();
        // Applies the case's change only when the write reaches the chosen moment. The staging
        // envelope is the active folder, since the write of "old" went into inactive.
        const auto at = [&](Moment now) {
          if (now == moment) change(f().active(File::generation));
        };
        std::string outcome = resultOf([&] {
          return withStateTransaction(storage, [&](Transaction& transaction) {
            at(Moment::staging);
            std::shared_ptr<LocalModelStagedStateFile> staged;
            std::string failed = "stage " + outcomeOf([&] {
              staged = transaction.stageStateFile(File::generation, "new", {Uuid::random()},
                                                  testing::authorityOf(*operation));
            });
            // A throw from staging leaves staged null, so the outcome is "stage" followed by the
            // error name.
            if (!staged) return failed;
            at(Moment::preparing);
            failed = "prepare " + outcomeOf([&] { transaction.prepareStateFilePublish(*staged); });
            // outcomeOf gives "ok" when nothing was thrown, so any other text stops the write at
            // that step.
            if (failed != "prepare ok") return failed;
            const auto permit = transaction.issueCommitPermit(*staged, *operation);
            at(Moment::publishing);
            failed = "publish " + outcomeOf([&] { (void)transaction.publishStateFile(*staged, *permit); });
            if (failed != "publish ok") return failed;
            transaction.validatePublishedStateFile(*staged);
            return std::string("published");
          });
        });
        // Poison is appended here so the expected table can tell staging failures, which leave
        // none, from the later ones.
        if (storage->stateIsPoisoned()) outcome += " poisoned";
        // at() throws on a missing pair, so the table must list all fifteen cases.
        EXPECT_EQ(outcome, expected.at({moment, name}));
      }
      // The old value is still on disk in the envelope that held it.
      const auto current = f().inactive(File::generation);
      // Checked after the handle is gone. Whatever the change did to the staging side, the
      // inactive folder still holds "old" with sequence 1.
      EXPECT_EQ(testing::readFile(current / "payload"), "old");
      EXPECT_EQ(testing::readManifest(current).body.sequence, 1u);
      fixture_.reset();
      SetUp();
    }
  }
}

// ---------------------------------------------------------------------------------------
// A read-only handle in the same process as a writer

TEST_F(StateCommit, AReadOnlyReaderNeverMeetsAWriteInTheMiddleOfAProtectedChange) {
  auto injector = std::make_shared<LocalModelStorageFaultInjector>();
  const auto writer = open(injector);
  ASSERT_EQ(commitStateFile(writer, File::generation, "old"), "published");
  const auto reader = LocalModelManagedStorage::openReadOnly(f().appSupport(), FileSystem::standard());
  ASSERT_TRUE(reader);

  // While staging and while publishing, the staging folder is at 0400.
  struct Case {
    Fault point;
    std::string value;
  };
  // Each case blocks at a point inside a protected change. The first blocks at the payload fsync
  // while staging "new", the second at the canonical manifest fsync while publishing "newer".
  for (const auto& [point, value] : {Case{Fault::stagedFileSync, "value:new"},
                                     Case{Fault::authorizedEnvelopeSync, "value:newer"}}) {
    SCOPED_TRACE(toString(point));
    // blockAt makes the writer wait at the point, with the staging folder at 0400, until release()
    // is called.
    const auto blocked = injector->blockAt(point);
    auto write = std::async(std::launch::async, [&] {
      return commitStateFile(writer, File::generation, point == Fault::stagedFileSync ? "new" : "newer");
    });
    blocked->waitUntilReached();
    // The staging side changes between cases. "new" stages into active, since "old" sits in
    // inactive; once "new" is published there, "newer" stages into inactive.
    const auto staging = point == Fault::stagedFileSync ? f().active(File::generation) : f().inactive(File::generation);
    ASSERT_EQ(testing::permissionsOf(staging), 0400u);
    // Started while the folder is protected, so the read's first attempt meets the 0400 folder.
    auto read = std::async(std::launch::async, [&] { return readInTransaction(reader, File::generation); });
    // The reader waits for the writer to put the folder back; it does not fail on it.
    // (Without that wait it would answer at once.)
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    injector->clearBlockingFault();
    blocked->release();
    EXPECT_EQ(write.get(), "published");
    // Whichever side the read fell on, it saw a value, never the protected folder.
    const auto seen = read.get();
    // The read may finish at any point once the folder is back at 0700, so the old value, the
    // first new one or this case's value are all accepted; "unsafePermissions" is not.
    EXPECT_TRUE(seen == "value:old" || seen == "value:new" || seen == value) << seen;
    // A read made after the write has returned must see this case's value.
    EXPECT_EQ(readInTransaction(reader, File::generation), value);
  }
}

}  // namespace
}  // namespace murmurel
