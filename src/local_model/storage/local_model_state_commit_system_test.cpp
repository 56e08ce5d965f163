// A state-file write killed at each of its steps, in a process of its own: what the next
// open finds must be the old value or the new one, as the step decides, never a mixture.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_state_commit_test_support.h"
#include "local_model/storage/local_model_storage_process_test_support.h"
#include "local_model/storage/local_model_state_test_support.h"

namespace murmurel {
namespace {

using testing::commitStateFile;
using testing::ProbeProcess;
using testing::readInTransaction;
using Fault = LocalModelStorageFaultPoint;
using File = LocalModelManagedStateFile;

struct KilledWrite {
  const char* name;
  Fault point;
  int arrival;                // which time the write reaches the point
  mode_t stagingMode;         // the staging folder as the kill leaves it
  const char* readOnlyValue;  // what a read-only open reads before any writable open
  const char* value;          // what a writable open reads afterwards
};

void PrintTo(const KilledWrite& write, std::ostream* out) { *out << write.name; }

class KilledStateWrite : public ::testing::TestWithParam<KilledWrite> {};

TEST_P(KilledStateWrite, TheNextOpenFindsTheOldOrTheNewValueAsTheStepDecides) {
  const KilledWrite& expected = GetParam();
  std::string reason;
  auto fixture = testing::ManagedRootFixture::onFastVolume(&reason);
  if (!fixture) GTEST_SKIP() << reason;
  const auto& f = *fixture;
  f.build();
  ASSERT_EQ(commitStateFile(LocalModelManagedStorage::open(f.appSupport(), nullptr, FileSystem::standard()),
                            File::generation, "old"),
            "published");

  ProbeProcess probe({MURMUREL_LOCAL_MODEL_STATE_COMMIT_PROBE, f.appSupport().string(), "generation",
                      std::to_string(static_cast<int>(expected.point)), std::to_string(expected.arrival), "new"});
  ASSERT_EQ(probe.readLine(), "reached");
  ASSERT_TRUE(probe.killAndReap());

  // The old value sits in the inactive envelope; the write went into the active one.
  const auto staging = f.active(File::generation);
  EXPECT_EQ(testing::permissionsOf(staging), expected.stagingMode);

  const auto readOnly = LocalModelManagedStorage::openReadOnly(f.appSupport(), FileSystem::standard());
  ASSERT_TRUE(readOnly);
  EXPECT_EQ(readInTransaction(readOnly, File::generation), expected.readOnlyValue);

  {
    // The lease died with the probe.
    const auto storage = LocalModelManagedStorage::open(f.appSupport(), nullptr, FileSystem::standard());
    EXPECT_EQ(readInTransaction(storage, File::generation), expected.value);
    EXPECT_EQ(testing::permissionsOf(staging), 0700u);
    // Every other state file is as it was, and the store goes on writing.
    EXPECT_EQ(readInTransaction(storage, File::activationProof), "nothing");
    EXPECT_EQ(commitStateFile(storage, File::generation, "after"), "published");
  }
  // A read-only handle opened earlier now reads the new write.
  EXPECT_EQ(readInTransaction(readOnly, File::generation), "value:after");
}

INSTANTIATE_TEST_SUITE_P(
    AtEachStep, KilledStateWrite,
    ::testing::Values(
        KilledWrite{"stagedWrite", Fault::stagedWrite, 1, 0700, "value:old", "value:old"},
        KilledWrite{"inactiveEnvelopeProtection", Fault::inactiveEnvelopeProtection, 1, 0700, "value:old",
                    "value:old"},
        // The new payload written, the staging folder still protected.
        KilledWrite{"stagedFileSync", Fault::stagedFileSync, 1, 0400, "unsafePermissions", "value:old"},
        KilledWrite{"stagingRestoreSync", Fault::mutationEnvelopeRestoreSync, 1, 0700, "value:old", "value:old"},
        KilledWrite{"commitPreparation", Fault::commitPreparation, 1, 0700, "value:old", "value:old"},
        KilledWrite{"commitPermitConsumption", Fault::commitPermitConsumption, 1, 0700, "value:old", "value:old"},
        // The canonical manifest written, not yet synced, the folder still protected.
        KilledWrite{"authorizedEnvelopeSync", Fault::authorizedEnvelopeSync, 1, 0400, "unsafePermissions",
                    "value:new"},
        KilledWrite{"publishRestoreSync", Fault::mutationEnvelopeRestoreSync, 2, 0700, "value:new", "value:new"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace murmurel
