/*
 * Tests of the repository state store over a real managed root built by the fixture. Each test
 * opens storage in SetUp, then publishes or loads through a store. It checks both the decoded
 * state and the raw payload that a fresh reader sees through stored(). The tests cover a root
 * never written to, round trips and byte-stable rewrites, refused versions and shapes, publishes
 * refused by the operation's permit, and writes that fail before staging. Each time they check
 * that the previous document survives.
 */
#include "local_model/repository/local_model_artifact_repository_state_store.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/task_pool.h"
#include "base/cancellation.h"
#include "base/json.h"
#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_state_commit_test_support.h"
#include "local_model/storage/local_model_state_test_support.h"
#include "local_model/storage/local_model_storage_test_support.h"

namespace murmurel {
namespace {

using testing::liveOperation;
using testing::resultOf;
using File = LocalModelManagedStateFile;

using testing::hashOf;

// The device near the 64-bit limit and the large trailing fields check that extreme values
// round-trip unchanged. legacyRetirement is left empty here.
LocalModelRepositoryState sampleState() {
  LocalModelRepositoryState state;
  LocalModelGenerationManifest active;
  active.generationID = Uuid::random();
  active.catalogFingerprint = hashOf('f');
  active.artifacts["speech"] = {hashOf('a'), 0xFFFF'FFFF'FFFF'FFF0u, 7, 1234, 1'700'000'000, 999'999'999};
  active.artifacts["vad"] = {hashOf('b'), 1, 8, 56, 1, 0};
  active.artifacts["polish"] = {hashOf('c'), 1, 9, 78, 2, 3};
  state.active = active;
  state.pending = LocalModelPendingCandidate{2, Uuid::random(), hashOf('e'), {hashOf('1'), hashOf('2')}};
  state.retiredArtifactSHA256 = {hashOf('9')};
  return state;
}

class RepositoryStateStore : public testing::BuiltManagedRootTest {
 protected:
  void SetUp() override {
    BuiltManagedRootTest::SetUp();
    // When the base fixture has skipped the test, no storage is opened.
    if (IsSkipped()) return;
    storage_ = openStorage();
  }

  // The payload as a fresh reader of the root sees it.
  std::string stored() const { return fixture_->readOutcome(File::artifactRepository); }

  std::shared_ptr<LocalModelManagedStorage> storage_;
};

TEST_F(RepositoryStateStore, AFreshRootHoldsNoDocumentAndLoadingWritesNone) {
  const LocalModelArtifactRepositoryStateStore store(storage_);
  EXPECT_EQ(store.loadIfPresent(), std::nullopt);
  const auto empty = store.load();
  // Version 2 is the only version loadIfPresent accepts, so the empty state would itself load if
  // written.
  EXPECT_EQ(empty.version, 2);
  EXPECT_FALSE(empty.active);
  EXPECT_FALSE(empty.pending);
  EXPECT_TRUE(empty.retiredArtifactSHA256.empty());
  EXPECT_FALSE(empty.legacyRetirement);
  // "nothing" is how the reader reports an absent file, so neither load wrote anything.
  EXPECT_EQ(stored(), "nothing");
}

TEST_F(RepositoryStateStore, APublishedDocumentReadsBackEqualAndEqualDocumentsWriteEqualBytes) {
  auto store = std::make_unique<LocalModelArtifactRepositoryStateStore>(storage_);
  auto state = sampleState();
  // Positional fields: the root files, the generation files, then the folder identity {7, 8}.
  state.legacyRetirement = LocalModelLegacyRepositoryRetirement{
      {{"active.json", {1, 2, 3}}}, {{"0a1b2c3d-0000-4000-8000-000000000001.json", {4, 5, 6}}}, {{7, 8}}};

  store->publish(state, *liveOperation(), hashOf('f'));
  EXPECT_EQ(store->loadIfPresent(), state);
  EXPECT_EQ(store->load(), state);
  const auto first = stored();
  // The payload is exactly the encoder's output behind the reader's "value:" tag, so nothing else
  // goes into the file.
  EXPECT_EQ(first, "value:" + encodeLocalModelRepositoryDocument(state));

  store->publish(state, *liveOperation(), hashOf('f'));
  // Publishing an equal state again yields identical bytes.
  EXPECT_EQ(stored(), first);

  // A store over a reopened root (the lease let go first) sees the same document.
  store.reset();
  storage_.reset();
  const LocalModelArtifactRepositoryStateStore reopened(
      LocalModelManagedStorage::open(fixture_->appSupport(), nullptr, FileSystem::standard()));
  EXPECT_EQ(reopened.load(), state);
}

TEST_F(RepositoryStateStore, ADocumentOfAnotherVersionOrShapeIsRefusedByBothLoads) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
  };
  // Only the version differs from an empty document, so only the version rule can refuse these two
  // rows.
  auto versioned = [](std::int64_t version) {
    LocalModelRepositoryState state;
    state.version = version;
    return encodeLocalModelRepositoryDocument(state);
  };
  const std::vector<Case> cases = {
      {"version 1", versioned(1), "malformedState"},
      {"version 3", versioned(3), "malformedState"},
      {"not json", "{\"version\":", "shape"},
      {"version missing", "{\"retiredArtifactSHA256\":[]}", "shape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // commitStateFile writes raw bytes through the storage, bypassing the store's encoder, so
    // malformed payloads can be planted.
    ASSERT_EQ(testing::commitStateFile(storage_, File::artifactRepository, c.bytes), "published");
    const LocalModelArtifactRepositoryStateStore store(storage_);
    // Both loads must refuse: load() lets loadIfPresent's errors through rather than falling back
    // to the empty state.
    for (int call = 0; call < 2; ++call) {
      std::string outcome;
      try {
        if (call == 0) {
          (void)store.loadIfPresent();
        } else {
          (void)store.load();
        }
        outcome = "loaded";
      } catch (const LocalModelManagedStorageError& error) {
        outcome = error.description();
      } catch (const json::JsonShapeError&) {
        outcome = "shape";
      }
      EXPECT_EQ(outcome, c.expected) << "call " << call;
    }
  }
}

TEST_F(RepositoryStateStore, AnOperationWithoutItsPermitLeavesThePreviousDocument) {
  const LocalModelArtifactRepositoryStateStore store(storage_);
  const auto previous = sampleState();
  store.publish(previous, *liveOperation(), hashOf('f'));
  const auto previousBytes = stored();

  auto next = previous;
  // next differs only by having no pending record, so a later successful publish shows up through
  // load().
  next.pending.reset();

  struct Case {
    const char* name;
    std::function<std::shared_ptr<LocalModelOperationHandle>()> operation;
  };
  const std::vector<Case> cases = {
      {"cancelled before the call",
       [] {
         auto operation = liveOperation();
         operation->cancel();
         return operation;
       }},
      {"quiescent",
       [] {
         auto operation = liveOperation();
         operation->markQuiescent();
         return operation;
       }},
      {"its permit already used",
       [&] {
         auto operation = liveOperation();
         // This publish uses up the operation's commit permit, so the later publish with the same
         // operation is refused.
         store.publish(previous, *operation, hashOf('f'));
         return operation;
       }},
      {"its fence invalidated",
       [] {
         auto fence = LocalModelGenerationFence::make({Uuid::random(), 1});
         auto operation = LocalModelOperationHandle::make(TaskPool::shared(), fence);
         // The fence is invalidated after the operation is made from it, so the operation holds a
         // stale fence when publish asks for a permit.
         fence->invalidate();
         return operation;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto operation = c.operation();
    EXPECT_THROW(store.publish(next, *operation, hashOf('f')), CancellationError);
    EXPECT_EQ(store.load(), previous);
    EXPECT_EQ(stored(), previousBytes);
  }
  // The refusals left the storage usable.
  EXPECT_FALSE(storage_->stateIsPoisoned());
  store.publish(next, *liveOperation(), hashOf('f'));
  EXPECT_EQ(store.load(), next);
}

TEST_F(RepositoryStateStore, WritesThatCannotBeStagedChangeNothing) {
  const LocalModelArtifactRepositoryStateStore store(storage_);
  const auto previous = sampleState();
  store.publish(previous, *liveOperation(), hashOf('f'));
  const auto previousBytes = stored();
  const auto previousListing = fixture_->stateListing();

  // Just over the 1 MiB a state payload may hold.
  auto huge = previous;
  // 1'048'576 / 66 + 1 is 15888 copies. At 66 bytes or more each, that is at least 1'048'608
  // bytes, which the assertion confirms is over the limit.
  huge.retiredArtifactSHA256.assign(1'048'576 / 66 + 1, hashOf('d'));
  ASSERT_GT(encodeLocalModelRepositoryDocument(huge).size(), 1'048'576u);
  EXPECT_EQ(resultOf([&] {
              store.publish(huge, *liveOperation(), hashOf('f'));
              return std::string("published");
            }),
            "malformedState");

  // Read-only storage can load but has no mutation lease, so its publish is refused with
  // mutationLeaseUnavailable.
  const auto readOnly = LocalModelManagedStorage::openReadOnly(fixture_->appSupport(), FileSystem::standard());
  ASSERT_TRUE(readOnly);
  const LocalModelArtifactRepositoryStateStore readOnlyStore(readOnly);
  EXPECT_EQ(readOnlyStore.load(), previous);
  EXPECT_EQ(resultOf([&] {
              readOnlyStore.publish(sampleState(), *liveOperation(), hashOf('f'));
              return std::string("published");
            }),
            "mutationLeaseUnavailable");

  EXPECT_EQ(stored(), previousBytes);
  // The state folder listing is compared as well, so neither refusal left a staged file behind.
  EXPECT_EQ(fixture_->stateListing(), previousListing);
}

}  // namespace
}  // namespace murmurel
