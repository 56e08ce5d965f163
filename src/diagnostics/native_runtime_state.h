#pragma once

// The two small enumerations of the native worker that the run-state heartbeat records.
// They live here, below the native runtime library, so that diagnostics can name them
// without depending on the runtime; the worker protocol uses these same types.

#include <array>
#include <optional>
#include <string_view>

#include "base/enum_names.h"

namespace murmurel {

// The native runtime's lifecycle state. The text of a case is its name; it is what
// travels in worker messages, log events and the run-state file.
enum class NativeRuntimeState {
  idle,
  launchingWorker,
  initializing,
  ready,
  degradedPolish,
  restarting,
  failed,
  shuttingDown,
  shutdown,
};

// The kind of a recognition request: a speculative snapshot during recording, or the
// finished recording.
enum class NativeASRRequestKind { eager, final };

inline constexpr auto kNativeRuntimeStateNames = std::to_array<EnumName<NativeRuntimeState>>({
    {NativeRuntimeState::idle, "idle"},
    {NativeRuntimeState::launchingWorker, "launchingWorker"},
    {NativeRuntimeState::initializing, "initializing"},
    {NativeRuntimeState::ready, "ready"},
    {NativeRuntimeState::degradedPolish, "degradedPolish"},
    {NativeRuntimeState::restarting, "restarting"},
    {NativeRuntimeState::failed, "failed"},
    {NativeRuntimeState::shuttingDown, "shuttingDown"},
    {NativeRuntimeState::shutdown, "shutdown"},
});
static_assert(coversDenseEnumeration(kNativeRuntimeStateNames));

inline constexpr auto kNativeASRRequestKindNames = std::to_array<EnumName<NativeASRRequestKind>>({
    {NativeASRRequestKind::eager, "eager"},
    {NativeASRRequestKind::final, "final"},
});
static_assert(coversDenseEnumeration(kNativeASRRequestKindNames));

constexpr std::string_view toString(NativeRuntimeState state) {
  return nameOf(kNativeRuntimeStateNames, state, "idle");
}
constexpr std::string_view toString(NativeASRRequestKind kind) {
  return nameOf(kNativeASRRequestKindNames, kind, "final");
}

// Exact, case-sensitive matches; any other text has no value.
constexpr std::optional<NativeRuntimeState> nativeRuntimeStateFromString(std::string_view text) {
  return enumFromName(kNativeRuntimeStateNames, text);
}
constexpr std::optional<NativeASRRequestKind> nativeASRRequestKindFromString(std::string_view text) {
  return enumFromName(kNativeASRRequestKindNames, text);
}

}  // namespace murmurel
