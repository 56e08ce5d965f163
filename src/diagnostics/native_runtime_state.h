#pragma once

// The two small enumerations of the native worker that the run-state heartbeat records.
// They live here, below the native runtime library, so that diagnostics can name them
// without depending on the runtime; the worker protocol uses these same types.

#include <optional>
#include <string_view>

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

constexpr std::string_view toString(NativeRuntimeState state) {
  switch (state) {
    case NativeRuntimeState::idle: return "idle";
    case NativeRuntimeState::launchingWorker: return "launchingWorker";
    case NativeRuntimeState::initializing: return "initializing";
    case NativeRuntimeState::ready: return "ready";
    case NativeRuntimeState::degradedPolish: return "degradedPolish";
    case NativeRuntimeState::restarting: return "restarting";
    case NativeRuntimeState::failed: return "failed";
    case NativeRuntimeState::shuttingDown: return "shuttingDown";
    case NativeRuntimeState::shutdown: return "shutdown";
  }
  return "idle";
}

constexpr std::string_view toString(NativeASRRequestKind kind) {
  return kind == NativeASRRequestKind::eager ? "eager" : "final";
}

// Exact, case-sensitive matches; any other text has no value.
constexpr std::optional<NativeRuntimeState> nativeRuntimeStateFromString(std::string_view text) {
  constexpr NativeRuntimeState kAll[] = {
      NativeRuntimeState::idle,           NativeRuntimeState::launchingWorker, NativeRuntimeState::initializing,
      NativeRuntimeState::ready,          NativeRuntimeState::degradedPolish,  NativeRuntimeState::restarting,
      NativeRuntimeState::failed,         NativeRuntimeState::shuttingDown,    NativeRuntimeState::shutdown,
  };
  for (NativeRuntimeState state : kAll) {
    if (toString(state) == text) return state;
  }
  return std::nullopt;
}

constexpr std::optional<NativeASRRequestKind> nativeASRRequestKindFromString(std::string_view text) {
  if (text == "eager") return NativeASRRequestKind::eager;
  if (text == "final") return NativeASRRequestKind::final;
  return std::nullopt;
}

}  // namespace murmurel
