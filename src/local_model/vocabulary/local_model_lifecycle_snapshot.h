#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "local_model/vocabulary/local_model_lifecycle_failure.h"

namespace murmurel {

// Identity of one lifecycle generation. A later generation of the same lifecycle has
// a larger epoch.
struct LocalModelLifecycleGeneration {
  Uuid lifecycleID;
  std::uint64_t epoch = 0;

  bool operator==(const LocalModelLifecycleGeneration&) const = default;
};

// The build identity the worker process must confirm.
struct LocalModelRuntimeHandshake {
  std::uint32_t protocolVersion = 0;
  std::string appBuild;
  std::string workerBuild;

  bool operator==(const LocalModelRuntimeHandshake&) const = default;
};

// What the local models allow. Ordered; only ready and degraded admit dictation.
enum class LocalModelLifecycleState : std::uint8_t {
  checking = 0,
  needsInstall = 1,
  needsRepair = 2,
  repairing = 3,
  ready = 4,
  degraded = 5,
  needsRelaunch = 6,
  blocked = 7,
};

std::string_view toString(LocalModelLifecycleState state);

struct LocalModelCapabilities {
  bool canDictate = false;
  bool canPolish = false;
  bool canFallbackToRawText = false;

  // ready: (true, true, false); degraded: (true, false, true); anything else: all false.
  static LocalModelCapabilities forState(LocalModelLifecycleState state);

  bool operator==(const LocalModelCapabilities&) const = default;
};

// The action the user may take next. Ordered.
enum class LocalModelLifecycleActionKind : std::uint8_t {
  install = 0,
  repair = 1,
  resume = 2,
  retry = 3,
  recoverStorage = 4,
  relaunch = 5,
};

std::string_view toString(LocalModelLifecycleActionKind kind);

// A one-shot ticket for one offered action. The nonce makes two offers of the same
// kind in the same epoch different tokens, so a stale click cannot run a newer offer.
struct LocalModelLifecycleActionToken {
  LocalModelLifecycleActionKind kind;
  std::uint64_t epoch = 0;
  Uuid nonce;

  // A token with a fresh nonce.
  static LocalModelLifecycleActionToken make(LocalModelLifecycleActionKind kind, std::uint64_t epoch);

  bool operator==(const LocalModelLifecycleActionToken&) const = default;
};

// The published state of the local models.
struct LocalModelLifecycleSnapshot {
  LocalModelLifecycleState state = LocalModelLifecycleState::checking;
  LocalModelCapabilities capabilities;
  std::optional<LocalModelLifecycleActionToken> primaryAction;
  std::uint64_t epoch = 0;
  std::optional<LocalModelLifecycleFailure> failure;

  // The snapshot before any start: checking, nothing allowed, no action, epoch 0.
  static LocalModelLifecycleSnapshot initial() { return {}; }

  bool operator==(const LocalModelLifecycleSnapshot&) const = default;
};

// The action a blocked failure offers, by reason: relaunch for the two non-quiescence
// reasons, retry for insufficient disk, recoverStorage for permission, durable-write
// and verification failures, resume for all others.
LocalModelLifecycleActionKind localModelBlockedAction(LocalModelFailureReason reason);

// Where a classified failure leaves the models.
struct LocalModelFailureProjection {
  LocalModelLifecycleState state;
  LocalModelLifecycleActionKind action;

  bool operator==(const LocalModelFailureProjection&) const = default;
};

// retryable: needsRepair with resume; needsRelaunch: needsRelaunch with relaunch;
// blocked: blocked with the action of localModelBlockedAction.
LocalModelFailureProjection projectLocalModelFailure(const LocalModelLifecycleFailure& failure);

// The snapshot published for a failure: the projected state, all capabilities false, the
// projected action as a fresh token of `epoch`, `epoch`, and the failure.
LocalModelLifecycleSnapshot makeLocalModelFailureSnapshot(const LocalModelLifecycleFailure& failure,
                                                          std::uint64_t epoch);

}  // namespace murmurel
