/*
 * Tests that the configuration, handshake and health records compare over every field, and that
 * expectedFor gives exactly the handshake a correct worker returns. runtimeConfiguration builds a
 * fully filled baseline with pinned identities. Each test copies that baseline, alters one thing,
 * and checks equality or inequality against an untouched copy.
 */
#include "native_runtime/protocol/native_model_runtime_configuration.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "native_runtime/protocol/native_runtime_health.h"

namespace murmurel {
namespace {

NativeModelArtifactIdentity identity(std::uint64_t inode) {
  // Only the inode varies, so the three identities built from 11, 12 and 13 differ from one
  // another. They share the device, size, digest and change time, and the digest has the 64
  // characters the field expects.
  return {2049, inode, 1'500'000'000, std::string(64, 'e'), 1'700'000'000, 123'456'789};
}

NativeModelRuntimeConfiguration runtimeConfiguration() {
  NativeModelRuntimeConfiguration c;
  c.appBuild = "42";
  c.expectedWorkerBuild = "42";
  c.catalogFingerprint = "catalog-7";
  // The parse result is dereferenced without a check, so this literal must stay a parseable UUID.
  c.lifecycleID = *Uuid::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  c.lifecycleEpoch = 5;
  c.speechModelPath = "/models/speech.bin";
  c.vadModelPath = "/models/vad.bin";
  c.polishModelPath = "/models/polish.litertlm";
  c.artifactIdentities = NativeModelArtifactIdentitySet{identity(11), identity(12), identity(13)};
  return c;
}

using ConfigurationChange = std::function<void(NativeModelRuntimeConfiguration&)>;

// Every field takes part: the worker reconfigures and the coordinator restarts on any
// difference, so a field left out of the comparison would keep stale models loaded.
TEST(NativeModelRuntimeConfigurationTest, AnySingleFieldChangeMakesConfigurationsDiffer) {
  // Each entry carries the field's name so a failure message points at the field the comparison
  // ignored. The nested entries dereference artifactIdentities and so rely on the baseline pinning
  // it.
  const std::vector<std::pair<const char*, ConfigurationChange>> changes = {
      {"protocolVersion", [](auto& c) { c.protocolVersion = 2; }},
      {"appBuild", [](auto& c) { c.appBuild = "43"; }},
      {"expectedWorkerBuild", [](auto& c) { c.expectedWorkerBuild = "43"; }},
      {"catalogFingerprint", [](auto& c) { c.catalogFingerprint = "catalog-8"; }},
      {"lifecycleID", [](auto& c) { c.lifecycleID.bytes[15] ^= 1; }},
      {"lifecycleEpoch", [](auto& c) { c.lifecycleEpoch = 6; }},
      {"speechModelPath", [](auto& c) { c.speechModelPath += "x"; }},
      {"vadModelPath", [](auto& c) { c.vadModelPath += "x"; }},
      {"polishModelPath", [](auto& c) { c.polishModelPath += "x"; }},
      {"identities absent", [](auto& c) { c.artifactIdentities.reset(); }},
      {"speech device", [](auto& c) { c.artifactIdentities->speechRecognition.device += 1; }},
      {"vad inode", [](auto& c) { c.artifactIdentities->voiceActivityDetection.inode += 1; }},
      {"polish size", [](auto& c) { c.artifactIdentities->textPolish.byteCount += 1; }},
      {"polish digest", [](auto& c) { c.artifactIdentities->textPolish.sha256[0] = 'f'; }},
      {"polish change seconds", [](auto& c) { c.artifactIdentities->textPolish.changeTimeSeconds += 1; }},
      {"polish change nanoseconds", [](auto& c) { c.artifactIdentities->textPolish.changeTimeNanoseconds += 1; }},
  };
  const NativeModelRuntimeConfiguration base = runtimeConfiguration();
  // Two separately built baselines must compare equal first, or every EXPECT_NE below would pass
  // for the wrong reason.
  EXPECT_EQ(runtimeConfiguration(), base);
  for (const auto& [name, change] : changes) {
    // Each change starts from a fresh copy of the baseline, so one alteration never hides another.
    NativeModelRuntimeConfiguration changed = base;
    change(changed);
    EXPECT_NE(changed, base) << name;
  }
}

TEST(NativeModelRuntimeConfigurationTest, LifecycleIdComparesByValueNotSpelling) {
  NativeModelRuntimeConfiguration lower = runtimeConfiguration();
  // Same value spelled in lower case; equality goes through the parsed Uuid bytes, not the text.
  lower.lifecycleID = *Uuid::parse("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  EXPECT_EQ(lower, runtimeConfiguration());
}

TEST(NativeRuntimeHandshakePayloadTest, ExpectedHandshakeMatchesOnlyTheRightWorkerWithThePinnedFiles) {
  const NativeModelRuntimeConfiguration sent = runtimeConfiguration();
  const NativeRuntimeHandshakePayload expected = NativeRuntimeHandshakePayload::expectedFor(sent);
  EXPECT_EQ(expected.protocolVersion, 1u);
  EXPECT_EQ(expected.appBuild, "42");
  EXPECT_EQ(expected.workerBuild, "42");
  EXPECT_EQ(expected.catalogFingerprint, "catalog-7");
  EXPECT_EQ(expected.lifecycleID, sent.lifecycleID);
  EXPECT_EQ(expected.lifecycleEpoch, 5u);
  EXPECT_EQ(expected.artifactIdentities, sent.artifactIdentities);

  // What a worker answers after accepting the configuration.
  const auto answer = [&](std::string workerBuild, std::optional<NativeModelArtifactIdentitySet> opened) {
    return NativeRuntimeHandshakePayload::forConfiguration(sent, std::move(workerBuild), std::move(opened));
  };
  // A worker of build "42" that opened exactly the pinned files is the one match. "unknown", "41",
  // no identities, or a single changed inode (99) each break equality.
  EXPECT_EQ(answer("42", sent.artifactIdentities), expected);
  EXPECT_NE(answer("unknown", sent.artifactIdentities), expected);
  EXPECT_NE(answer("41", sent.artifactIdentities), expected);
  // Absent identities differ from pinned ones even though every other field matches.
  EXPECT_NE(answer("42", std::nullopt), expected);
  NativeModelArtifactIdentitySet otherFile = *sent.artifactIdentities;
  otherFile.voiceActivityDetection.inode = 99;
  EXPECT_NE(answer("42", otherFile), expected);

  // Without pinned identities, a worker that opened nothing matches.
  NativeModelRuntimeConfiguration unpinned = sent;
  unpinned.artifactIdentities.reset();
  // With nothing pinned, expectedFor passes std::nullopt itself, so a worker reporting no open
  // files equals it.
  EXPECT_EQ(NativeRuntimeHandshakePayload::forConfiguration(unpinned, "42", std::nullopt),
            NativeRuntimeHandshakePayload::expectedFor(unpinned));
}

TEST(NativeRuntimeHealthTest, ComparesOverEveryFieldIncludingTheHandshake) {
  // The baseline health carries the expected handshake; each variant below changes one field of
  // it.
  const NativeRuntimeHealth base{NativeRuntimeState::ready, true, true, 0,
                                 NativeRuntimeHandshakePayload::expectedFor(runtimeConfiguration())};
  NativeRuntimeHealth restarted = base;
  restarted.workerRestartCount = 1;
  NativeRuntimeHealth noHandshake = base;
  noHandshake.handshake.reset();
  NativeRuntimeHealth otherState = base;
  otherState.state = NativeRuntimeState::degradedPolish;
  NativeRuntimeHealth noPolish = base;
  noPolish.polishAvailable = false;
  NativeRuntimeHealth noWhisper = base;
  noWhisper.whisperLoaded = false;
  // Each one-field variant must differ, including the one whose only change is a missing
  // handshake.
  for (const NativeRuntimeHealth& other : {restarted, noHandshake, otherState, noPolish, noWhisper}) {
    EXPECT_NE(other, base);
  }
  // Two healths whose handshakes are both absent still compare equal, which covers the optional's
  // both-empty case.
  NativeRuntimeHealth bothAbsent = noHandshake;
  EXPECT_EQ(bothAbsent, noHandshake);
}

}  // namespace
}  // namespace murmurel
