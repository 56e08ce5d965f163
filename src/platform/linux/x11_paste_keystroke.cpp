#include "platform/linux/x11_paste_keystroke.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/linux/x11_synthetic_keyboard.h"
#include "session/virtual_key_code.h"

namespace murmurel {
namespace {

bool namesTerminal(const std::optional<std::string>& name) {
  if (!name || name->empty() || name->size() > 256) return false;
  std::string lower = *name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kTerminalWindowClasses.begin(), kTerminalWindowClasses.end(), lower) !=
         kTerminalWindowClasses.end();
}

}  // namespace

bool isTerminalEmulator(const FrontmostApplication& application) {
  return namesTerminal(application.className) || namesTerminal(application.instanceName);
}

bool X11PasteKeystroke::sendPaste() {
  std::optional<FrontmostApplication> front;
  if (frontmost_ != nullptr) front = frontmost_->frontmostApplication();
  const bool terminal = front && isTerminalEmulator(*front);
  std::vector<SyntheticKeyEvent> keys = {{kVirtualKeyControl, true}};
  if (terminal) keys.push_back({kVirtualKeyShift, true});
  keys.push_back({kVirtualKeyV, true});
  keys.push_back({kVirtualKeyV, false});
  if (terminal) keys.push_back({kVirtualKeyShift, false});
  keys.push_back({kVirtualKeyControl, false});
  try {
    keyboard_.send(keys);
    return true;
  } catch (const SyntheticKeyboardException&) {
    return false;
  }
}

}  // namespace murmurel
