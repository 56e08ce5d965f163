#pragma once

#include <string>

namespace murmurel {

class AppState;

// The identity of the tray window's content: "true-false-false" for the microphone
// granted, Accessibility missing and the service not ready. The content is built anew
// whenever it changes, and only then; every other change re-renders what is there.
std::string menuRebuildId(bool hasMicrophonePermission, bool hasAccessibilityPermission, bool isServiceReady);
std::string menuRebuildId(const AppState& session);

}  // namespace murmurel
