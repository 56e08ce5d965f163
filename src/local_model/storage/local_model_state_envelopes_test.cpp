/*
 * Tests how the POSIX managed storage reads, checks and creates the two envelope folders behind
 * each state file. Most tests rebuild a layout through the fixture reached by f(), change the
 * ".active" or ".inactive" folder with testing helpers, and compare the outcome text from
 * readOutcome or outcomeOf. The first test runs a table of rows through one loop. The others call
 * static POSIX functions directly: isExactSuccessor and validateEnvelope on documents read from
 * disk, and initializeEnvelope with a fault injector and a recording file system whose trace lists
 * the calls made under the state folder.
 */
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_model/storage/local_model_managed_storage_posix.h"
#include "local_model/storage/local_model_state_posix.h"
#include "local_model/storage/local_model_state_test_support.h"
#include "testing/fault_injecting_file_system.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using testing::ManagedRootFixture;
using testing::ManifestDigest;
using testing::outcomeOf;
using Fault = LocalModelStorageFaultPoint;
using File = LocalModelManagedStateFile;
using POSIX = LocalModelManagedStoragePOSIX;
using Body = LocalModelStateEnvelopeBody;

using StateEnvelopes = testing::ManagedRootTest;

// What a read of a state file makes of each condition a write or a crash can leave in
// its two envelopes. "A" is the ".active" folder, "I" the ".inactive" one; right after
// the layout is made A holds the canonical sequence 0 and I a prepared manifest.
TEST_F(StateEnvelopes, TheValidEnvelopeOrTheExactSuccessorIsRead) {
  // One row of the table: name goes to SCOPED_TRACE so a failed expectation names its row, make
  // damages or extends the two folders of file, and expected is the outcome text, "nothing" for no
  // value, "value:" plus the value read, or an error name.
  struct Case {
    const char* name;
    File file;
    std::function<void(const fs::path& a, const fs::path& i, File file)> make;
    const char* expected;
  };
  const auto successorInI = [](const fs::path& a, const fs::path& i, File file) {
    testing::writeSuccessor(i, a, file, "first");
  };
  // Each row starts from a freshly built layout, so no row sees what another left behind.
  const std::vector<Case> cases{
      {"a fresh layout", File::generation, [](auto&&...) {}, "nothing"},
      {"a first write in I", File::generation, successorInI, "value:first"},
      {"a second write back in A", File::activationProof,
       [](const fs::path& a, const fs::path& i, File file) {
         testing::writeSuccessor(i, a, file, "first");
         testing::writeSuccessor(a, i, file, "second");
       },
       "value:second"},
      {"a write prepared, not yet authorised, with a higher sequence", File::generation,
       [](const fs::path& a, const fs::path& i, File file) {
         testing::writeSuccessor(i, a, file, "staged", ManifestDigest::prepared, [](Body& b) { b.sequence = 9; });
       },
       "nothing"},
      {"an empty value written", File::artifactRepository,
       [](const fs::path& a, const fs::path& i, File file) { testing::writeSuccessor(i, a, file, ""); }, "value:"},
      {"two valid envelopes with equal sequences", File::generation,
       [](const fs::path& a, const fs::path& i, File file) {
         // Both envelopes carry sequence 1 with canonical digests, so neither is one more than the
         // other and the read rejects the pair instead of choosing one.
         testing::writeSuccessor(i, a, file, "first");
         testing::writeSuccessor(a, i, file, "second", ManifestDigest::canonical, [](Body& b) { b.sequence = 1; });
       },
       "malformedState"},
      {"a sequence gap: 5 after 3", File::generation,
       [](const fs::path& a, const fs::path& i, File file) {
         // A successor must be exactly one higher; 5 after 3 leaves a gap of two and the pair is
         // malformed.
         testing::writeSuccessor(i, a, file, "first", ManifestDigest::canonical, [](Body& b) { b.sequence = 3; });
         testing::writeSuccessor(a, i, file, "second", ManifestDigest::canonical, [](Body& b) { b.sequence = 5; });
       },
       "malformedState"},
      {"a successor naming another predecessor digest", File::generation,
       [](const fs::path& a, const fs::path& i, File file) {
         testing::writeSuccessor(i, a, file, "first");
         // Only the predecessor digest is changed, so this row shows the link is compared with the
         // other envelope's digest.
         testing::writeSuccessor(a, i, file, "second", ManifestDigest::canonical,
                                 [](Body& b) { b.predecessorDigest = std::string(64, '0'); });
       },
       "malformedState"},
      {"a successor naming another predecessor envelope", File::generation,
       [](const fs::path& a, const fs::path& i, File file) {
         testing::writeSuccessor(i, a, file, "first");
         // Changing only the inode of the named predecessor shows that the envelope identity is
         // checked as well as the digest.
         testing::writeSuccessor(a, i, file, "second", ManifestDigest::canonical,
                                 [](Body& b) { b.predecessorEnvelopeIdentity->payload.inode += 1; });
       },
       "malformedState"},
      {"a successor whose manifest is torn at 4097 bytes", File::generation,
       [](const fs::path& a, const fs::path& i, File file) {
         testing::writeSuccessor(i, a, file, "first");
         testing::resize(i / "manifest.json", 4097);
       },
       "nothing"},
      {"a successor whose manifest is cut short", File::generation,
       [](const fs::path& a, const fs::path& i, File file) {
         testing::writeSuccessor(i, a, file, "first");
         const std::string manifest = testing::readFile(i / "manifest.json");
         // Keeps the first half of the manifest's bytes, which leaves it incomplete.
         testing::rewriteInPlace(i / "manifest.json", manifest.substr(0, manifest.size() / 2));
       },
       "nothing"},
      {"a payload whose SHA-256 does not match", File::generation,
       [](const fs::path& a, const fs::path& i, File file) {
         testing::writeSuccessor(i, a, file, "first");
         // Same length as "first" but different bytes, so only the SHA-256 check can catch it.
         testing::rewriteInPlace(i / "payload", "fir5t");
       },
       "nothing"},
      {"a payload one byte longer than its count", File::generation,
       [](const fs::path& a, const fs::path& i, File file) {
         testing::writeSuccessor(i, a, file, "first");
         // Six bytes against a recorded count of five; the count check rejects I.
         testing::rewriteInPlace(i / "payload", "first!");
       },
       "nothing"},
      {"a payload replaced by the next write, its manifest still the older", File::generation,
       [](const fs::path& a, const fs::path& i, File file) {
         testing::writeSuccessor(i, a, file, "first");
         testing::writeSuccessor(a, i, file, "second");
         testing::rewriteInPlace(i / "payload", "third");
       },
       "value:second"},
      {"neither envelope with a valid manifest", File::generation,
       [](const fs::path& a, const fs::path&, File) { testing::rewriteInPlace(a / "manifest.json", "{\"body\":"); },
       "incompleteTransaction"},
      {"a byte count of 10 with no value", File::generation,
       [](const fs::path& a, const fs::path& i, File file) {
         testing::writeSuccessor(i, a, file, "0123456789", ManifestDigest::canonical, [](Body& b) { b.hasValue = false; });
       },
       "nothing"},
      {"sequence 0 with a lifecycle ID", File::generation,
       [](const fs::path& a, const fs::path&, File) {
         auto document = testing::readManifest(a);
         document.body.lifecycleID = Uuid::random();
         document.digest = localModelStateDigest(document.body);
         testing::writeManifest(a, document);
       },
       "incompleteTransaction"},
      {"sequence 0 with a value", File::generation,
       [](const fs::path& a, const fs::path&, File) {
         // Same pattern: a sequence 0 body must not claim a value, even under a digest that
         // matches it.
         auto document = testing::readManifest(a);
         document.body.hasValue = true;
         document.digest = localModelStateDigest(document.body);
         testing::writeManifest(a, document);
       },
       "incompleteTransaction"},
      {"sequence 1 without a lifecycle epoch", File::generation,
       [](const fs::path& a, const fs::path& i, File file) {
         // A sequence 1 body without a lifecycle epoch is rejected, and the read falls back to A.
         testing::writeSuccessor(i, a, file, "first", ManifestDigest::canonical, [](Body& b) { b.lifecycleEpoch.reset(); });
       },
       "nothing"},
      {"an activation proof without its catalog", File::activationProof,
       [](const fs::path& a, const fs::path& i, File file) {
         // An activation proof with an empty catalog fingerprint is rejected; the next row shows
         // that a generation may omit the fingerprint.
         testing::writeSuccessor(i, a, file, "first", ManifestDigest::canonical,
                                 [](Body& b) { b.catalogFingerprint = ""; });
       },
       "nothing"},
      {"a generation without a catalog", File::generation,
       [](const fs::path& a, const fs::path& i, File file) {
         testing::writeSuccessor(i, a, file, "first", ManifestDigest::canonical,
                                 [](Body& b) { b.catalogFingerprint.reset(); });
       },
       "value:first"},
      {"a digest in upper case", File::generation,
       [](const fs::path& a, const fs::path& i, File file) {
         auto document = testing::writeSuccessor(i, a, file, "first");
         // Upper-casing the stored digest makes it unequal to the computed one, so the comparison
         // does not ignore case.
         for (auto& c : document.digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         testing::writeManifest(i, document);
       },
       "nothing"},
      {"a manifest of another state file", File::generation,
       [](const fs::path& a, const fs::path& i, File file) {
         // The manifest names a different destination file, so it does not belong to this state
         // file's pair.
         testing::writeSuccessor(i, a, file, "first", ManifestDigest::canonical,
                                 [](Body& b) { b.destination = File::artifactRepository; });
       },
       "nothing"},
      {"a manifest of another layout", File::generation,
       [](const fs::path& a, const fs::path& i, File file) {
         testing::writeSuccessor(i, a, file, "first", ManifestDigest::canonical,
                                 [](Body& b) { b.layoutID = Uuid::random(); });
       },
       "nothing"},
      {"a manifest copied from the other envelope", File::generation,
       [](const fs::path& a, const fs::path& i, File file) {
         testing::writeSuccessor(i, a, file, "first");
         // A receives I's manifest and a matching payload, yet the expected outcome is I's value:
         // the copy in A is not taken as A's own envelope.
         testing::rewriteInPlace(a / "manifest.json", testing::readFile(i / "manifest.json"));
         testing::rewriteInPlace(a / "payload", "first");
       },
       "value:first"},
      {"a folder at 0400 while a write is under way", File::generation,
       [](const fs::path&, const fs::path& i, File) { fs::permissions(i, fs::perms(0400)); }, "unsafePermissions"},
  };
  // The root is removed before build so that each row starts with a fresh layout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(f().root());
    f().build();
    // make receives the active and inactive folders of the row's own file, so rows can target
    // different state files.
    c.make(f().active(c.file), f().inactive(c.file), c.file);
    EXPECT_EQ(f().readOutcome(c.file), c.expected);
  }
}

TEST_F(StateEnvelopes, ALargestSequenceHasNoSuccessor) {
  f().build();
  const auto folder = state();
  const auto envelopes = POSIX::openStateEnvelopes(File::generation, folder);
  const auto activeDocument = testing::readManifest(f().active(File::generation));
  LocalModelCanonicalEnvelope other{LocalModelEnvelopeRole::active, envelopes.active, activeDocument};
  // The candidate starts as a copy of the active document, then is linked to it by digest and
  // envelope identity.
  LocalModelStateEnvelopeDocument next = activeDocument;
  next.body.predecessorDigest = activeDocument.digest;
  next.body.predecessorEnvelopeIdentity = testing::envelopeIdentityOf(f().active(File::generation));
  LocalModelCanonicalEnvelope candidate{LocalModelEnvelopeRole::inactive, envelopes.inactive, next};

  // Sequence 1 after 0 is a successor; the reverse fails because 0 is not one more than 1.
  next.body.sequence = 1;
  candidate.document = next;
  EXPECT_TRUE(POSIX::isExactSuccessor(candidate, other));
  EXPECT_FALSE(POSIX::isExactSuccessor(other, candidate));

  // One more than the largest sequence wraps to 0 in unsigned arithmetic.
  other.document.body.sequence = std::numeric_limits<std::uint64_t>::max();
  // A candidate at 0 after the maximum is rejected, so wrapping does not count as succession.
  next.body.sequence = 0;
  candidate.document = next;
  EXPECT_FALSE(POSIX::isExactSuccessor(candidate, other));
}

TEST_F(StateEnvelopes, AManifestPassesAsCanonicalOrAsPreparedNeverBoth) {
  f().build();
  const auto folder = state();
  const auto layout = POSIX::loadStateLayout(folder);
  const auto envelopes = POSIX::openStateEnvelopes(File::generation, folder);
  const auto canonical = testing::readManifest(f().active(File::generation));
  const auto prepared = testing::readManifest(f().inactive(File::generation));
  // A prepared manifest stores an empty digest, unlike the canonical one.
  EXPECT_EQ(prepared.digest, "");
  const auto validate = [&](const LocalModelStateEnvelopeDocument& document, LocalModelStateEnvelopeDigest digest,
                            const LocalModelStateEnvelopeDescriptors& envelope) {
    // Each call validates one document against one digest kind and one envelope, with 0700 as the
    // folder mode.
    return outcomeOf([&] { (void)POSIX::validateEnvelope(document, digest, File::generation, layout, envelope, 0700, true); });
  };
  EXPECT_EQ(validate(canonical, LocalModelStateEnvelopeDigest::canonical, envelopes.active), "ok");
  // A canonical manifest does not pass as prepared, and a prepared one does not pass as canonical.
  EXPECT_EQ(validate(canonical, LocalModelStateEnvelopeDigest::prepared, envelopes.active), "malformedState");
  EXPECT_EQ(validate(prepared, LocalModelStateEnvelopeDigest::prepared, envelopes.inactive), "ok");
  EXPECT_EQ(validate(prepared, LocalModelStateEnvelopeDigest::canonical, envelopes.inactive), "malformedState");
  // Inside a protected write the folder must be at 0400, and at nothing else.
  EXPECT_EQ(outcomeOf([&] {
              (void)POSIX::validateEnvelope(canonical, LocalModelStateEnvelopeDigest::canonical, File::generation, layout,
                                            envelopes.active, 0400, true);
            }),
            "unsafePermissions");
}

TEST_F(StateEnvelopes, TheInitialEnvelopesAreEmptyAndOnlyTheActiveOneIsCanonical) {
  f().build();
  // Checks the starting contents of both folders for every managed state file.
  for (const auto file : kAllLocalModelManagedStateFiles) {
    SCOPED_TRACE(toString(file));
    for (const auto& folder : {f().active(file), f().inactive(file)}) {
      const auto document = testing::readManifest(folder);
      const Body& body = document.body;
      EXPECT_EQ(body.version, 4);
      EXPECT_EQ(body.destination, file);
      EXPECT_EQ(body.sequence, 0u);
      EXPECT_FALSE(body.hasValue);
      EXPECT_EQ(body.byteCount, 0);
      EXPECT_EQ(body.payloadSHA256, testing::sha256Of(""));
      // Each manifest records the identity of its own folder, which is what a copy placed in the
      // other folder does not match.
      EXPECT_EQ(body.envelopeIdentity, testing::envelopeIdentityOf(folder));
      EXPECT_FALSE(body.predecessorDigest || body.predecessorEnvelopeIdentity || body.lifecycleID ||
                   body.lifecycleEpoch || body.catalogFingerprint);
      EXPECT_EQ(testing::readFile(folder / "payload"), "");
      EXPECT_EQ(testing::permissionsOf(folder / "payload"), 0600u);
      EXPECT_EQ(testing::permissionsOf(folder / "manifest.json"), 0600u);
    }
    // The active manifest's digest is computed over its body; the inactive one stays empty, which
    // marks it as prepared.
    EXPECT_EQ(testing::readManifest(f().active(file)).digest,
              localModelStateDigest(testing::readManifest(f().active(file)).body));
    EXPECT_EQ(testing::readManifest(f().inactive(file)).digest, "");
  }
}

// Each fault point of an envelope's initialization stands right before its step.
TEST_F(StateEnvelopes, InitializingAnEnvelopeStopsAtEachFaultPointAndNeverReusesAFolder) {
  // Initializes the active envelope of the generation file under a random ID.
  const LocalModelEnvelopeInitialization initialization{LocalModelStateEntryID::activeEnvelope(File::generation),
                                                        File::generation, Uuid::random(), true};
  const std::string folder = ".generation.json.active";
  // The full sequence of calls expected from one successful initialization, in order.
  const std::vector<std::string> steps{
      "mkdir " + folder,
      "create " + folder + "/payload",
      "create " + folder + "/manifest.json",
      "ftruncate " + folder + "/payload",
      "ftruncate " + folder + "/manifest.json",
      "write " + folder + "/manifest.json",
      "fsync " + folder + "/payload",
      "fsync " + folder + "/manifest.json",
      "fsync " + folder,
  };
  // stepsDone counts the calls made before the fault point; with envelopePayloadWrite at 3, the
  // trace holds the mkdir and the two creates, and the payload ftruncate never runs.
  struct Case {
    Fault point;
    std::size_t stepsDone;
  };
  fs::create_directories(f().state());
  for (const auto& c : std::vector<Case>{{Fault::envelopePayloadWrite, 3},
                                         {Fault::envelopeManifestWrite, 4},
                                         {Fault::envelopePayloadSync, 6},
                                         {Fault::envelopeManifestSync, 7},
                                         {Fault::envelopeDirectorySync, 8}}) {
    SCOPED_TRACE(toString(c.point));
    // Removes what the previous case left, so each case starts without the folder.
    fs::remove_all(f().state() / folder);
    LocalModelStorageFaultInjector injector;
    injector.queueFailure(c.point);
    testing::FaultInjectingFileSystem recorder;
    // The recorder is attached to the opened folder, so its trace shows only calls made through
    // this handle.
    const auto state = testing::openTestFolder(f().state(), recorder);
    EXPECT_EQ(outcomeOf([&] { (void)POSIX::initializeEnvelope(initialization, state, injector); }),
              LocalModelManagedStorageError::injectedFailure(c.point).description());
    // The trace must equal the first stepsDone entries of steps, which shows that the fault stops
    // the work before its step.
    EXPECT_EQ(recorder.trace(f().state()), std::vector<std::string>(steps.begin(), steps.begin() + c.stepsDone));
  }

  // Whatever an earlier attempt left, an existing folder is never taken for a new one.
  testing::FaultInjectingFileSystem recorder;
  // The last case left the folder in place, so the next call meets an existing folder.
  const auto state = testing::openTestFolder(f().state(), recorder);
  LocalModelStorageFaultInjector none;
  EXPECT_EQ(outcomeOf([&] { (void)POSIX::initializeEnvelope(initialization, state, none); }), "incompleteTransaction");
  // An empty trace shows that the refusal happens before any call under the state folder.
  EXPECT_EQ(recorder.trace(f().state()), std::vector<std::string>{});

  // Nor is a whole set: a second initialization fails at its first envelope.
  fs::remove_all(f().state() / folder);
  LocalModelStateLayoutInitialization layout{4, Uuid::random(), {File::generation, File::activationProof,
                                                                File::artifactRepository}};
  // Three files, each with an active and an inactive identity.
  const auto identities = POSIX::initializeStateEnvelopes(layout, state, none);
  EXPECT_EQ(identities.size(), 3u);
  for (const auto& [file, pair] : identities) EXPECT_EQ(pair.size(), 2u) << toString(file);
  // Clears the first run's events so the trace shows only the second attempt.
  recorder.clearEvents();
  // The second run meets folders made by the first and fails before its first envelope, with no
  // calls in the trace.
  EXPECT_EQ(outcomeOf([&] { (void)POSIX::initializeStateEnvelopes(layout, state, none); }), "incompleteTransaction");
  EXPECT_EQ(recorder.trace(f().state()), std::vector<std::string>{});
}

}  // namespace
}  // namespace murmurel
