/*
 * Pins the text, equality and naming vocabulary of managed-storage errors and operations, so that
 * logged descriptions stay stable. Each test builds values through the public factories and
 * compares them with literal expectations. The checks cover the description and what() of each
 * error case, and structural equality that includes nested restoration errors. They also check the
 * operation label list against a verb grammar and against snake-cased enumerator names, and the
 * state-file and directory names with their parse round trips. The tests share no state.
 */
#include "local_model/storage/local_model_managed_storage_error.h"

#include <cerrno>
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/enum_names.h"
#include "local_model/storage/local_model_managed_storage_types.h"

namespace murmurel {
namespace {

using Error = LocalModelManagedStorageError;
using Op = LocalModelStorageOperation;

TEST(LocalModelManagedStorageError, DescriptionsAreTheCodesTheLifecycleLogs) {
  // Each row pairs an error built by its factory with the exact text the lifecycle log expects;
  // four posixFailure rows share one error case, so the 20 rows cover the 16 cases counted below.
  const std::vector<std::pair<Error, std::string>> cases{
      {Error::posixFailure(Op::lockMutationLease, EAGAIN), R"(posixFailure(operation: "lock_mutation_lease", code: 11))"},
      {Error::posixFailure(Op::claimStateEntry, EEXIST), R"(posixFailure(operation: "claim_state_entry", code: 17))"},
      {Error::posixFailure(Op::openRegularFile, ELOOP), R"(posixFailure(operation: "open_regular_file", code: 40))"},
      {Error::posixFailure(Op::claimStateEntry, EINVAL), R"(posixFailure(operation: "claim_state_entry", code: 22))"},
      {Error::injectedFailure(LocalModelStorageFaultPoint::layoutReadyPublish), "injectedFailure(layoutReadyPublish)"},
      {Error::protectedMutationAndRestorationFailed(Error::posixFailure(Op::chmodStateEnvelope, EIO),
                                                    Error::injectedFailure(LocalModelStorageFaultPoint::stagedWrite)),
       R"(protectedMutationAndRestorationFailed(primary: posixFailure(operation: "chmod_state_envelope", code: 5), )"
       R"(restoration: injectedFailure(stagedWrite)))"},
      {Error::pathMustBeAbsolute(), "pathMustBeAbsolute"},
      {Error::symbolicLinkDetected(), "symbolicLinkDetected"},
      {Error::hardLinkDetected(), "hardLinkDetected"},
      {Error::pathIdentityChanged(), "pathIdentityChanged"},
      {Error::ownershipMismatch(), "ownershipMismatch"},
      {Error::unsafePermissions(), "unsafePermissions"},
      {Error::unexpectedFileType(), "unexpectedFileType"},
      {Error::unmanagedExistingRoot(), "unmanagedExistingRoot"},
      {Error::mutationLeaseUnavailable(), "mutationLeaseUnavailable"},
      {Error::exclusiveRenameUnsupported(), "exclusiveRenameUnsupported"},
      {Error::inactiveTransaction(), "inactiveTransaction"},
      {Error::malformedState(), "malformedState"},
      {Error::incompleteTransaction(), "incompleteTransaction"},
  };
  // Collects distinct error cases, so the size check below fails when a case gains no row here.
  std::set<LocalModelManagedStorageErrorCase> seen;
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.description(), text);
    // what() must carry the same text as description(), so a thrown error logs the same string.
    EXPECT_STREQ(error.what(), text.c_str());
    seen.insert(error.errorCase());
  }
  EXPECT_EQ(seen.size(), 16u) << "every case has its description checked";
  // Pinning malformedState at 14 and incompleteTransaction at 15 fixes the raw values of the last
  // two cases; a case inserted before them fails here even if the count stays 16.
  EXPECT_EQ(static_cast<int>(Error::malformedState().errorCase()), 14);
  EXPECT_EQ(static_cast<int>(Error::incompleteTransaction().errorCase()), 15);
}

TEST(LocalModelManagedStorageError, EqualityIsStructuralAndRecursive) {
  const auto chmodFailed = Error::posixFailure(Op::chmodStateEnvelope, EIO);
  const auto fsyncFailed = Error::posixFailure(Op::fsyncStateEnvelopePermissions, EIO);
  // Takes both errors by value and moves them in, so one error can serve as both primary and
  // restoration.
  const auto nested = [](Error primary, Error restoration) {
    return Error::protectedMutationAndRestorationFailed(std::move(primary), std::move(restoration));
  };
  EXPECT_EQ(chmodFailed, Error::posixFailure(Op::chmodStateEnvelope, EIO));
  EXPECT_NE(chmodFailed, Error::posixFailure(Op::chmodStateEnvelope, ENOSPC)) << "same label, other code";
  EXPECT_NE(chmodFailed, fsyncFailed) << "same code, other label";
  EXPECT_NE(chmodFailed, Error::malformedState());
  EXPECT_EQ(Error::injectedFailure(LocalModelStorageFaultPoint::stagedWrite),
            Error::injectedFailure(LocalModelStorageFaultPoint::stagedWrite));
  EXPECT_NE(Error::injectedFailure(LocalModelStorageFaultPoint::stagedWrite),
            Error::injectedFailure(LocalModelStorageFaultPoint::stagedFileSync));
  EXPECT_EQ(nested(chmodFailed, fsyncFailed), nested(chmodFailed, fsyncFailed));
  // Swapping primary and restoration gives a different error: the order of the pair is part of
  // equality.
  EXPECT_NE(nested(chmodFailed, fsyncFailed), nested(fsyncFailed, chmodFailed));
  EXPECT_NE(nested(chmodFailed, fsyncFailed), nested(chmodFailed, Error::posixFailure(Op::fsyncStateEnvelopePermissions, EROFS)));
  EXPECT_EQ(nested(nested(chmodFailed, fsyncFailed), chmodFailed), nested(nested(chmodFailed, fsyncFailed), chmodFailed));
  // The two outer errors differ only in the primary's inner restoration, so equality must recurse
  // more than one level.
  EXPECT_NE(nested(nested(chmodFailed, fsyncFailed), chmodFailed), nested(nested(chmodFailed, chmodFailed), chmodFailed));

  // A copy keeps its nested errors after the original is gone.
  Error copy = Error::malformedState();
  {
    const Error original = nested(chmodFailed, fsyncFailed);
    copy = original;
  }
  // ASSERT stops the test before the dereferences below if the copy lost its nested primary.
  ASSERT_NE(copy.primary(), nullptr);
  EXPECT_EQ(*copy.primary(), chmodFailed);
  EXPECT_EQ(*copy.restoration(), fsyncFailed);
  EXPECT_TRUE(chmodFailed.isPosixFailure(EIO));
  // A non-posix error matches no code, not even 0.
  EXPECT_FALSE(Error::malformedState().isPosixFailure(0));
}

TEST(LocalModelManagedStorageError, OperationLabelsAreAClosedListOfVerbAndObject) {
  // A verb of the closed list, then one or more lower-case words, joined by "_".
  const std::set<std::string_view> verbs{"open",   "stat",  "read",  "write",    "create",    "fsync",   "sync",
                                         "remove", "quarantine", "claim", "truncate", "seek", "lock", "dup",
                                         "chmod",  "rewind", "hash", "clone", "publish", "enumerate", "validate",
                                         "restore", "upgrade"};
  // Accepts a label only if it has an underscore, its first word is in the verb list, no word is
  // empty and every character is a lower-case letter or underscore; "stat_directory" passes,
  // "Stat_directory" fails at the verb lookup and "stat_" at the trailing underscore.
  const auto wellFormed = [&](std::string_view label) {
    const auto verbEnd = label.find('_');
    if (verbEnd == std::string_view::npos || !verbs.count(label.substr(0, verbEnd))) return false;
    if (label.back() == '_' || label.find("__") != std::string_view::npos) return false;
    return std::all_of(label.begin(), label.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
  };
  std::set<std::string_view> labels;
  // Walks every raw value from 0 to kLocalModelStorageOperationCount - 1; each label must be well
  // formed, unique and parse back to its operation.
  for (std::size_t i = 0; i < kLocalModelStorageOperationCount; ++i) {
    const auto operation = static_cast<Op>(i);
    const std::string_view label = toString(operation);
    EXPECT_TRUE(wellFormed(label)) << label;
    EXPECT_TRUE(labels.insert(label).second) << "duplicate " << label;
    EXPECT_EQ(localModelStorageOperationFromString(label), operation);
  }
  // The count is pinned, so an added or removed operation is noticed here.
  EXPECT_EQ(labels.size(), 135u);
  // Labels spelled out literally, so a change in toString shows even when the grammar still holds.
  for (const char* label : {"stat_directory", "claim_state_entry", "read_managed_marker", "fsync_ready_state_layout",
                            "create_exclusive_state_file", "restore_managed_root", "sync_retired_legacy_generations",
                            "stat_predecessor_artifact_quarantine", "dup_app_support_for_mutation_lease",
                            "upgrade_predecessor_polish_repair", "sync_rolled_back_polish_cache"}) {
    EXPECT_TRUE(labels.count(label)) << label;
  }
  // Parsing is exact: a changed case or a trailing space yields no operation.
  EXPECT_FALSE(localModelStorageOperationFromString("Stat_directory"));
  EXPECT_FALSE(localModelStorageOperationFromString("stat_directory "));
}

// Every label is its operation's name in snake case, character for character: the labels
// are logged inside error descriptions, and a renamed operation must not change one
// unnoticed.
TEST(LocalModelManagedStorageError, EachOperationLabelIsItsNameInSnakeCase) {
  // An empty spelling for a known enumerator means the compiler gives no names, and the test is
  // skipped rather than failed.
  if (enumeratorIdentifier<Op::statDirectory>().empty()) GTEST_SKIP() << "this compiler does not spell enumerators";
  // Expands the index sequence into one compile-time enumeratorIdentifier call per operation,
  // giving an array in raw-value order.
  const auto identifiers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array{enumeratorIdentifier<static_cast<Op>(I)>()...};
  }(std::make_index_sequence<kLocalModelStorageOperationCount>{});
  // Turns each capital into an underscore followed by its lower-case letter, so statDirectory
  // becomes stat_directory; other characters pass through unchanged.
  const auto snakeCase = [](std::string_view identifier) {
    std::string text;
    for (const char c : identifier) {
      if (c >= 'A' && c <= 'Z') {
        text += '_';
        text += static_cast<char>(c - 'A' + 'a');
      } else {
        text += c;
      }
    }
    return text;
  };
  for (std::size_t i = 0; i < identifiers.size(); ++i) {
    // ASSERT ends the loop at the first unnamed operation, since an empty name cannot be compared.
    ASSERT_FALSE(identifiers[i].empty()) << "operation " << i << " has no name";
    const auto operation = static_cast<Op>(i);
    EXPECT_EQ(toString(operation), snakeCase(identifiers[i])) << identifiers[i];
    EXPECT_EQ(localModelStorageOperationFromString(snakeCase(identifiers[i])), operation) << identifiers[i];
  }
}

TEST(LocalModelManagedStorageVocabulary, StateFilesByRawValueAndFileName) {
  // Each row gives a state file, its raw string and its on-disk name, in the order of
  // kAllLocalModelManagedStateFiles.
  const std::vector<std::tuple<LocalModelManagedStateFile, std::string, std::string>> files{
      {LocalModelManagedStateFile::generation, "generation", "generation.json"},
      {LocalModelManagedStateFile::activationProof, "activationProof", "activation-proof.json"},
      {LocalModelManagedStateFile::artifactRepository, "artifactRepository", "artifact-repository.json"},
  };
  ASSERT_EQ(std::size(kAllLocalModelManagedStateFiles), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [file, rawValue, fileName] = files[i];
    EXPECT_EQ(kAllLocalModelManagedStateFiles[i], file);
    EXPECT_EQ(toString(file), rawValue);
    EXPECT_EQ(localModelManagedStateFileName(file), fileName);
    EXPECT_EQ(localModelManagedStateFileFromString(rawValue), file);
  }
  // Parsing accepts only the raw value: not the file name, another casing, an empty string or a
  // trailing space.
  for (const char* other : {"ActivationProof", "generation.json", "", "generation ", "GENERATION"}) {
    EXPECT_FALSE(localModelManagedStateFileFromString(other)) << other;
  }
  // The directory names are pinned literally because they name folders on disk.
  EXPECT_EQ(localModelManagedDirectoryName(LocalModelManagedDirectoryID::managedRoot), "LocalModelsV1");
  EXPECT_EQ(localModelManagedDirectoryName(LocalModelManagedDirectoryID::state), "state");
  EXPECT_EQ(localModelManagedDirectoryName(LocalModelManagedDirectoryID::blobs), "blobs");
}

TEST(LocalModelManagedStorageVocabulary, AnAbsentFingerprintIsNotAnEmptyOne) {
  const LocalModelLifecycleGeneration generation{Uuid::random(), 3};
  const LocalModelStorageOperationID operation{Uuid::random()};
  // The same scope with catalogFingerprint absent and with it set to an empty string must compare
  // unequal, so the two states stay distinguishable.
  const LocalModelCommitPermitScope absent{generation, operation, LocalModelManagedStateFile::activationProof, std::nullopt};
  LocalModelCommitPermitScope empty = absent;
  empty.catalogFingerprint = "";
  EXPECT_NE(absent, empty);
  EXPECT_EQ(absent, (LocalModelCommitPermitScope{generation, operation, LocalModelManagedStateFile::activationProof,
                                                 std::nullopt}));

  const LocalModelStateCommitAuthority authority{generation, std::nullopt};
  EXPECT_NE(authority, (LocalModelStateCommitAuthority{generation, ""}));
  // A generation that differs only in its counter, 3 against 4, makes the authority unequal.
  EXPECT_NE(authority, (LocalModelStateCommitAuthority{{generation.lifecycleID, 4}, std::nullopt}));
  EXPECT_EQ(authority, (LocalModelStateCommitAuthority{generation, std::nullopt}));
}

}  // namespace
}  // namespace murmurel
