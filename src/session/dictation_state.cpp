#include "session/dictation_state.h"

namespace murmurel {

std::string describe(const DictationState& state) {
  switch (state.kind) {
    case DictationState::Kind::error: return "error(\"" + state.message + "\")";
    case DictationState::Kind::notReady: return "notReady(\"" + state.message + "\")";
    case DictationState::Kind::idle: return "idle";
    case DictationState::Kind::recording: return "recording";
    case DictationState::Kind::processing: return "processing";
  }
  return "idle";
}

}  // namespace murmurel
