/*
 * Joins the three flags as "true" or "false" words with hyphens, from explicit flags or read off
 * the session.
 */
#include "application/menu_rebuild_id.h"

#include "session/app_state.h"

namespace murmurel {

std::string menuRebuildId(bool hasMicrophonePermission, bool hasAccessibilityPermission, bool isServiceReady) {
  auto text = [](bool flag) { return flag ? std::string("true") : std::string("false"); };
  return text(hasMicrophonePermission) + "-" + text(hasAccessibilityPermission) + "-" + text(isServiceReady);
}

// Reads the same three flags in the same order as the flag overload.
std::string menuRebuildId(const AppState& session) {
  return menuRebuildId(session.hasMicrophonePermission(), session.hasAccessibilityPermission(),
                       session.isServiceReady());
}

}  // namespace murmurel
