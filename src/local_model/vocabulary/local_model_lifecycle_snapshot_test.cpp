/*
 * Checks the lifecycle snapshot vocabulary: the numbering and names of states and actions, the
 * capabilities of each state, the initial snapshot, and field-by-field equality of snapshots,
 * tokens, generations and handshakes. The case tables name each expected value and rely on
 * SCOPED_TRACE to report which case failed.
 */
#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"

#include <gtest/gtest.h>

namespace murmurel {
namespace {

using State = LocalModelLifecycleState;
using Action = LocalModelLifecycleActionKind;

TEST(LocalModelLifecycleStateTest, OnlyReadyAndDegradedAllowDictation) {
  struct Case {
    State state;
    const char* name;
    LocalModelCapabilities capabilities;
  };
  const Case cases[] = {
      {State::checking, "checking", {false, false, false}},
      {State::needsInstall, "needsInstall", {false, false, false}},
      {State::needsRepair, "needsRepair", {false, false, false}},
      {State::repairing, "repairing", {false, false, false}},
      {State::ready, "ready", {true, true, false}},
      {State::degraded, "degraded", {true, false, true}},
      {State::needsRelaunch, "needsRelaunch", {false, false, false}},
      {State::blocked, "blocked", {false, false, false}},
  };
  // index follows table position, so each state's numeric value must equal its row, pinning the
  // enum's order to 0 through 7.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(c.state), index++);
    EXPECT_EQ(toString(c.state), c.name);
    EXPECT_EQ(LocalModelCapabilities::forState(c.state), c.capabilities);
  }
  // The enum values are ordered, so checking (0) compares below blocked (7).
  EXPECT_LT(State::checking, State::blocked);

  const char* actions[] = {"install", "repair", "resume", "retry", "recoverStorage", "relaunch"};
  // Action kinds are cast from 0 to 5, so toString must name each one in declaration order.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(toString(static_cast<Action>(i)), actions[i]);
}

TEST(LocalModelLifecycleSnapshotTest, InitialSnapshotIsCheckingAtEpochZero) {
  LocalModelLifecycleSnapshot initial = LocalModelLifecycleSnapshot::initial();
  EXPECT_EQ(initial.state, State::checking);
  EXPECT_EQ(initial.capabilities, LocalModelCapabilities{});
  EXPECT_FALSE(initial.primaryAction);
  EXPECT_EQ(initial.epoch, 0u);
  EXPECT_FALSE(initial.failure);
}

TEST(LocalModelLifecycleSnapshotTest, EqualityComparesEveryFieldIncludingAbsentOptionals) {
  auto token = LocalModelLifecycleActionToken::make(Action::repair, 4);
  // Every optional field of this failure is empty, so later cases can show that setting any one of
  // them breaks equality.
  LocalModelLifecycleFailure failure{LocalModelFailureComponent::runtimeActivation,
                                     LocalModelFailureDisposition::retryable,
                                     LocalModelFailureReason::runtimeLoadFailed,
                                     std::nullopt,
                                     std::nullopt,
                                     std::nullopt};
  // The capabilities come from forState so the base stays consistent, and the token epoch and
  // snapshot epoch are both 4.
  const LocalModelLifecycleSnapshot base{State::degraded, LocalModelCapabilities::forState(State::degraded), token, 4,
                                         failure};

  struct Case {
    const char* name;
    LocalModelLifecycleSnapshot other;
    bool equal;
  };
  // Copies the base and applies one change, giving each case a snapshot that differs in a single
  // field.
  auto with = [&](auto change) {
    LocalModelLifecycleSnapshot s = base;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"same values", with([](auto&) {}), true},
      {"other state", with([](auto& s) { s.state = State::ready; }), false},
      {"one capability differs", with([](auto& s) { s.capabilities.canPolish = true; }), false},
      {"token differs only in its nonce", with([&](auto& s) { s.primaryAction->nonce = Uuid::random(); }), false},
      {"token of another epoch", with([](auto& s) { s.primaryAction->epoch = 5; }), false},
      {"no token", with([](auto& s) { s.primaryAction.reset(); }), false},
      {"other epoch", with([](auto& s) { s.epoch = 5; }), false},
      {"no failure against a failure without optional fields", with([](auto& s) { s.failure.reset(); }), false},
      {"failure with a diagnostic", with([](auto& s) { s.failure->diagnostic = "x"; }), false},
      {"failure with byte counts", with([](auto& s) { s.failure->requiredBytes = 1; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.other == base, c.equal);
  }
}

TEST(LocalModelLifecycleSnapshotTest, TokensOfTheSameOfferDifferByNonce) {
  auto a = LocalModelLifecycleActionToken::make(Action::install, 2);
  auto b = LocalModelLifecycleActionToken::make(Action::install, 2);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, a);
  // A copy keeps the nonce and so equals the original.
  LocalModelLifecycleActionToken copy = a;
  EXPECT_EQ(copy, a);
}

TEST(LocalModelLifecycleRecordsTest, GenerationsAndHandshakesCompareEveryField) {
  const Uuid id = Uuid::random();
  EXPECT_EQ((LocalModelLifecycleGeneration{id, 3}), (LocalModelLifecycleGeneration{id, 3}));
  EXPECT_NE((LocalModelLifecycleGeneration{id, 3}), (LocalModelLifecycleGeneration{id, 4}));
  EXPECT_NE((LocalModelLifecycleGeneration{id, 3}), (LocalModelLifecycleGeneration{Uuid::random(), 3}));

  // Each case changes only one of protocolVersion, appBuild or workerBuild, showing that all three
  // take part in equality.
  const LocalModelRuntimeHandshake handshake{1, "19", "19"};
  EXPECT_EQ(handshake, (LocalModelRuntimeHandshake{1, "19", "19"}));
  EXPECT_NE(handshake, (LocalModelRuntimeHandshake{2, "19", "19"}));
  EXPECT_NE(handshake, (LocalModelRuntimeHandshake{1, "20", "19"}));
  EXPECT_NE(handshake, (LocalModelRuntimeHandshake{1, "19", "20"}));
}

}  // namespace
}  // namespace murmurel
