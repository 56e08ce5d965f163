/*
 * Tests of the repository document rules, all driven through validateState on a default state plus
 * one edit. The helpers build a catalog, a manifest that matches it and a legacy retirement
 * record, each of which passes on its own. Each table row changes one field, and verdict turns the
 * outcome into "valid" or the error's case name. A second test pins the order in which sections
 * are checked. A third covers supersededArtifactHashes.
 */
#include "local_model/repository/local_model_artifact_repository_rules.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_model/storage/local_model_artifact_repository_error.h"
#include "local_model/storage/local_model_storage_test_support.h"

namespace murmurel {
namespace {

using Rules = LocalModelArtifactRepositoryRules;

using testing::hashOf;

// The kinds are listed out of the required order, polish first, with sizes 10, 20 and 30, digests
// of 'a', 'b' and 'c', and catalog fingerprint hashOf('f'). manifest() records the same digests
// and fingerprint.
LocalModelPinnedCatalog catalog() {
  return {{{LocalModelArtifactKind::textPolish, "r", "https://h/p", 30, hashOf('c')},
           {LocalModelArtifactKind::speechRecognition, "r", "https://h/s", 10, hashOf('a')},
           {LocalModelArtifactKind::voiceActivityDetection, "r", "https://h/v", 20, hashOf('b')}},
          hashOf('f')};
}

// Entries are {sha256, device, inode, byteCount, then two fields left zero}. All three share
// device 1 with inodes 11 to 13, and the byte counts equal the catalog sizes.
LocalModelGenerationManifest manifest() {
  // The default-built manifest passes the version rule; only setting version 1 below makes it
  // fail.
  LocalModelGenerationManifest value;
  value.generationID = Uuid::random();
  value.catalogFingerprint = hashOf('f');
  value.artifacts["speech"] = {hashOf('a'), 1, 11, 10, 0, 0};
  value.artifacts["vad"] = {hashOf('b'), 1, 12, 20, 0, 0};
  value.artifacts["polish"] = {hashOf('c'), 1, 13, 30, 0, 0};
  return value;
}

// Two allowed root files, one generation file named by a lower-case dashed uuid, and a folder
// identity {1, 5}. The pending.json size of 0 shows that a zero size passes; only a negative size
// fails.
LocalModelLegacyRepositoryRetirement retirement() {
  return {{{"active.json", {1, 2, 40}}, {"pending.json", {1, 3, 0}}},
          {{"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.json", {1, 4, 90}}},
          LocalModelLegacyDirectoryIdentity{1, 5}};
}

// The state with one change applied; "valid" or the refusal's case name.
std::string verdict(const std::function<void(LocalModelRepositoryState&)>& change) {
  // Starting from the default state means the "empty document" row checks that a document with no
  // sections is accepted.
  LocalModelRepositoryState state;
  change(state);
  try {
    // Only LocalModelArtifactRepositoryException is caught, so any other exception escapes and
    // fails the test instead of becoming a verdict.
    Rules::validateState(state, catalog());
    return "valid";
  } catch (const LocalModelArtifactRepositoryException& error) {
    // toString of the error gives the case name that is compared against Case::expected.
    return std::string(toString(error.error()));
  }
}

TEST(RepositoryStateRules, EachRuleByItsSection) {
  using State = LocalModelRepositoryState;
  struct Case {
    const char* name;
    std::function<void(State&)> change;
    const char* expected;
  };
  // Each use applies its edit to a fresh manifest(), so a row breaks exactly one rule of an
  // otherwise passing manifest.
  const auto withActive = [](std::function<void(LocalModelGenerationManifest&)> edit) {
    return [edit](State& s) {
      s.active = manifest();
      edit(*s.active);
    };
  };
  // The pending record is {version, random id, fingerprint, hashes}. Rows vary the version, the
  // fingerprint (current or other) and the hash list.
  const auto withPending = [](std::int64_t version, std::string fingerprint, std::vector<std::string> hashes) {
    return [=](State& s) { s.pending = LocalModelPendingCandidate{version, Uuid::random(), fingerprint, hashes}; };
  };
  const auto withRetirement = [](std::function<void(LocalModelLegacyRepositoryRetirement&)> edit) {
    return [edit](State& s) {
      s.legacyRetirement = retirement();
      edit(*s.legacyRetirement);
    };
  };
  // current equals the catalog's fingerprint. Under it the pending hashes must be none or exactly
  // the three pinned digests. Under other, a list of at most three distinct valid hashes passes.
  const std::string current = hashOf('f');
  const std::string other = hashOf('e');
  const std::vector<Case> cases = {
      {"empty document", [](State&) {}, "valid"},
      {"full valid document",
       [&](State& s) {
         s.active = manifest();
         // The hashes are listed in b, a, c order and still pass, so their order is not checked
         // against the catalog's order.
         s.pending = LocalModelPendingCandidate{2, Uuid::random(), current, {hashOf('b'), hashOf('a'), hashOf('c')}};
         // Three retired hashes that the active manifest does not use pass; the rows below fail
         // with four of them, or with one still in use.
         s.retiredArtifactSHA256 = {hashOf('1'), hashOf('2'), hashOf('3')};
         s.legacyRetirement = retirement();
       },
       "valid"},
      // The active manifest.
      {"manifest version 1", withActive([](auto& m) { m.version = 1; }), "malformedManifest"},
      {"manifest without fingerprint", withActive([](auto& m) { m.catalogFingerprint.clear(); }), "malformedManifest"},
      {"manifest with a fourth key", withActive([](auto& m) { m.artifacts["extra"] = m.artifacts["vad"]; }),
       "malformedManifest"},
      {"manifest without speech", withActive([](auto& m) { m.artifacts.erase("speech"); }), "malformedManifest"},
      {"manifest key of another kind",
       withActive([](auto& m) {
         // "voice" replaces "vad": the key count stays three, but the key set differs and is
         // refused.
         m.artifacts["voice"] = m.artifacts["vad"];
         m.artifacts.erase("vad");
       }),
       "malformedManifest"},
      {"upper-case hash", withActive([](auto& m) { m.artifacts["vad"].sha256 = std::string(64, 'B'); }),
       "malformedManifest"},
      {"short hash", withActive([](auto& m) { m.artifacts["vad"].sha256 = std::string(63, 'b'); }),
       "malformedManifest"},
      {"device 0", withActive([](auto& m) { m.artifacts["polish"].device = 0; }), "malformedManifest"},
      {"inode 0", withActive([](auto& m) { m.artifacts["polish"].inode = 0; }), "malformedManifest"},
      {"empty file", withActive([](auto& m) { m.artifacts["speech"].byteCount = 0; }), "malformedManifest"},
      {"change time unconstrained", withActive([](auto& m) { m.artifacts["speech"].changeTimeSeconds = -5; }),
       "valid"},
      // The pending record.
      {"pending empty under the current catalog", withPending(2, current, {}), "valid"},
      {"pending version 1", withPending(1, current, {}), "valid"},
      {"pending version 3", withPending(3, current, {}), "candidateMismatch"},
      {"pending hash repeated", withPending(2, other, {hashOf('a'), hashOf('a')}), "candidateMismatch"},
      {"pending four hashes", withPending(2, other, {hashOf('1'), hashOf('2'), hashOf('3'), hashOf('4')}),
       "candidateMismatch"},
      {"pending bad hash", withPending(2, other, {"A" + hashOf('a').substr(1)}), "candidateMismatch"},
      {"pending two of three under the current catalog", withPending(2, current, {hashOf('a'), hashOf('b')}),
       "candidateMismatch"},
      {"pending two of three under another catalog", withPending(2, other, {hashOf('a'), hashOf('b')}), "valid"},
      {"pending foreign hashes under the current catalog",
       withPending(2, current, {hashOf('a'), hashOf('b'), hashOf('d')}), "candidateMismatch"},
      // The retired hashes.
      {"four retired", [](State& s) { s.retiredArtifactSHA256 = {hashOf('1'), hashOf('2'), hashOf('3'), hashOf('4')}; },
       "malformedManifest"},
      {"retired bad hash", [](State& s) { s.retiredArtifactSHA256 = {"xyz"}; }, "malformedManifest"},
      {"retired hash still active",
       [](State& s) {
         s.active = manifest();
         s.retiredArtifactSHA256 = {hashOf('b')};
       },
       "malformedManifest"},
      // The retirement record.
      {"retirement with no files", withRetirement([](auto& r) { r = {}; }), "valid"},
      {"retirement root file of another name", withRetirement([](auto& r) { r.rootFiles["other.json"] = {1, 2, 3}; }),
       "malformedManifest"},
      {"retirement root file inode 0", withRetirement([](auto& r) { r.rootFiles["active.json"].inode = 0; }),
       "malformedManifest"},
      {"retirement root file negative size", withRetirement([](auto& r) { r.rootFiles["active.json"].byteCount = -1; }),
       "malformedManifest"},
      {"retirement two generation files",
       withRetirement([](auto& r) { r.generationFiles["1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.json"] = {1, 6, 1}; }),
       "malformedManifest"},
      {"retirement upper-case generation file",
       withRetirement([](auto& r) {
         r.generationFiles = {{"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.json", {1, 4, 90}}};
       }),
       "malformedManifest"},
      {"retirement generation file without dashes",
       withRetirement([](auto& r) { r.generationFiles = {{"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d.json", {1, 4, 90}}}; }),
       "malformedManifest"},
      {"retirement generation file not json",
       withRetirement([](auto& r) { r.generationFiles = {{"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.txt", {1, 4, 90}}}; }),
       "malformedManifest"},
      {"retirement generation file without its folder", withRetirement([](auto& r) { r.generationsDirectory.reset(); }),
       "malformedManifest"},
      {"retirement folder device 0", withRetirement([](auto& r) { r.generationsDirectory->device = 0; }),
       "malformedManifest"},
      {"retirement folder alone",
       withRetirement([](auto& r) {
         r.generationFiles.clear();
         r.generationsDirectory.reset();
       }),
       "valid"},
  };
  for (const auto& c : cases) {
    // The case name is streamed into the failure message, so a failing row names itself.
    EXPECT_EQ(verdict(c.change), c.expected) << c.name;
  }
}

// Each check breaks two sections at once. The error reported comes from whichever section
// validateState checks first.
TEST(RepositoryStateRules, TheFirstBrokenSectionDecidesTheError) {
  // A broken active manifest is reported before a broken pending record.
  EXPECT_EQ(verdict([](LocalModelRepositoryState& s) {
              s.active = manifest();
              // Version 3 breaks the active manifest while the pending record is also broken. The
              // manifest is checked first, so the result is malformedManifest.
              s.active->version = 3;
              s.pending = LocalModelPendingCandidate{7, Uuid::random(), "x", {}};
            }),
            "malformedManifest");
  EXPECT_EQ(verdict([](LocalModelRepositoryState& s) {
              // With no active manifest, the pending record is the first broken section. Its
              // candidateMismatch wins over the bad retired hash's malformedManifest.
              s.pending = LocalModelPendingCandidate{7, Uuid::random(), "x", {}};
              s.retiredArtifactSHA256 = {"bad"};
            }),
            "candidateMismatch");
}

TEST(RepositoryStateRules, SupersededHashesAreThoseThePreviousGenerationAloneUsed) {
  auto next = manifest();
  // next differs from manifest() only in polish's digest, 'c' becoming 'd'.
  next.artifacts["polish"].sha256 = hashOf('d');
  // With no previous generation, nothing is superseded.
  EXPECT_EQ(Rules::supersededArtifactHashes(std::nullopt, next), std::set<std::string>{});
  // The previous manifest uses a, b and c; next uses a, b and d. Only c is left unused, so the
  // result is {c}.
  EXPECT_EQ(Rules::supersededArtifactHashes(manifest(), next), std::set<std::string>{hashOf('c')});
  // The two manifests have different random generation IDs but the same hashes, and the result is
  // empty. Only hashes count.
  EXPECT_EQ(Rules::supersededArtifactHashes(manifest(), manifest()), std::set<std::string>{});
}

}  // namespace
}  // namespace murmurel
