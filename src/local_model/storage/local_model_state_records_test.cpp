/*
 * Tests two rules of the staged-state records: LocalModelManagedStorageSerial::next hands out
 * distinct values even when several threads draw at once, and a LocalModelStagedStateFile answers
 * isStagedBy only for the serial it was built with. The second test also checks the flags a staged
 * file starts with: it is neither published nor uncertain, and markUncertain sets uncertain
 * without setting published.
 */
#include "local_model/storage/local_model_state_records.h"

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "local_model/storage/local_model_storage_test_support.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

TEST(LocalModelManagedStorageSerial, NoTwoStorageObjectsOfAProcessShareOne) {
  // Each thread fills only its own vector, so next() is the only thing the threads contend on.
  std::vector<std::vector<std::uint64_t>> perThread(4);
  std::vector<std::thread> threads;
  for (auto& values : perThread) {
    threads.emplace_back([&values] {
      for (int i = 0; i < 1000; ++i) values.push_back(LocalModelManagedStorageSerial::next().value());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& values : perThread) all.insert(values.begin(), values.end());
  // 4 threads × 1000 draws = 4000 values; the set drops duplicates, so any value handed out twice
  // leaves it smaller than 4000.
  EXPECT_EQ(all.size(), 4000u);
}

TEST(LocalModelStagedStateFile, BelongsOnlyToTheStorageThatStagedIt) {
  testing::TempDir dir;
  const auto folder = testing::openTestFolder(dir.path());
  // The same opened folder fills all three descriptors, because this test reads only the serial
  // and the flags.
  const LocalModelStateEnvelopeDescriptors envelope{folder, folder, folder};
  const auto staging = LocalModelManagedStorageSerial::next();
  LocalModelStagedStateFile::Fields fields{LocalModelManagedStateFile::activationProof,
                                           {Uuid::random()},
                                           {{Uuid::random(), 1}, "fingerprint"},
                                           {},
                                           LocalModelStateEntryID::activeEnvelope(LocalModelManagedStateFile::activationProof),
                                           LocalModelStateEntryID::inactiveEnvelope(LocalModelManagedStateFile::activationProof),
                                           envelope,
                                           envelope,
                                           {},
                                           {}};
  // The file is tied to `staging`, the serial drawn just before it.
  auto staged = std::make_unique<LocalModelStagedStateFile>(std::move(fields), staging);
  EXPECT_TRUE(staged->isStagedBy(staging));
  // A storage object made after the first one is gone, even at the same address, has a
  // serial of its own.
  EXPECT_FALSE(staged->isStagedBy(LocalModelManagedStorageSerial::next()));
  EXPECT_FALSE(staged->published());
  EXPECT_FALSE(staged->uncertain());
  // Uncertain and published are separate flags: setting one leaves the other as it was.
  staged->markUncertain();
  EXPECT_TRUE(staged->uncertain());
  EXPECT_FALSE(staged->published());
}

}  // namespace
}  // namespace murmurel
