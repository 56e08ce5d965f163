#include "session/hotkey_manager.h"

#include <cstdio>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/absolute_time.h"
#include "base/clock.h"
#include "base/main_executor.h"
#include "base/user_defaults.h"
#include "diagnostics/environment.h"
#include "diagnostics/logger.h"
#include "session/virtual_key_code.h"

namespace murmurel {

namespace {

// The flags of keys that are held down; Caps Lock's is a locked state, not a key.
constexpr std::uint64_t kHeldKeyFlags =
    HotkeyModifierFlags::shift | HotkeyModifierFlags::control | HotkeyModifierFlags::option | HotkeyModifierFlags::fn;

}  // namespace

CancelKeyEventAction CancelKeyEventFilter::action(HotkeyEventType type, std::uint16_t keyCode, bool isRecording) {
  if (keyCode != kVirtualKeyEscape) return CancelKeyEventAction::passThrough;
  switch (type) {
    case HotkeyEventType::keyDown:
      if (consumedEscape) return CancelKeyEventAction::suppress;
      if (!isRecording) return CancelKeyEventAction::passThrough;
      consumedEscape = true;
      return CancelKeyEventAction::cancelAndSuppress;
    case HotkeyEventType::keyUp:
      if (!consumedEscape) return CancelKeyEventAction::passThrough;
      consumedEscape = false;
      return CancelKeyEventAction::suppress;
    case HotkeyEventType::flagsChanged:
    case HotkeyEventType::observedKeyDown:
      break;
  }
  return CancelKeyEventAction::passThrough;
}

std::optional<std::uint64_t> hotkeyModifierMask(std::string_view settingText) {
  if (settingText == "fn") return HotkeyModifierFlags::fn;
  if (settingText == "option") return HotkeyModifierFlags::option;
  if (settingText == "control") return HotkeyModifierFlags::control;
  if (settingText == "control+option") return HotkeyModifierFlags::control | HotkeyModifierFlags::option;
  return std::nullopt;
}

HotkeyManager::HotkeyManager(const Environment& environment, Options options)
    : tap_(options.tap != nullptr ? *options.tap : throw std::invalid_argument("HotkeyManager needs a tap")),
      mainExecutor_(environment.mainExecutor),
      defaults_(environment.userDefaults),
      logger_(environment.logger),
      wallClock_(environment.wallClock) {}

HotkeyManager::~HotkeyManager() {
  std::lock_guard lock(lifecycleMutex_);
  if (started_) tap_.stop();
}

bool HotkeyManager::start() {
  std::lock_guard lock(lifecycleMutex_);
  // A tap that lost its display may be started again; a listening one is left alone,
  // so that no key ever reaches the decisions twice.
  if (started_ && tap_.state().status == HotkeyTapStatus::listening) return true;
  const HotkeyTapState state = tap_.start(*this);
  started_ = state.status == HotkeyTapStatus::listening;
  if (!started_) {
    logger_.log(Logger::Level::error, Logger::Component::hotkey, "Failed to create event tap",
                nlohmann::json{{"reason", state.detail}});
    return false;
  }
  logger_.info(Logger::Component::hotkey, "Started listening for hotkey");
  return true;
}

void HotkeyManager::stop() {
  std::lock_guard lock(lifecycleMutex_);
  if (started_) tap_.stop();
  started_ = false;
  // The tap's thread has ended, so the decision state is ours to clear.
  isModifierPressed_ = false;
  holdIsShortcut_ = false;
  heldFlags_ = 0;
  chordFilter_ = {};
  cancelFilter_ = {};
  logger_.info(Logger::Component::hotkey, "Stopped");
}

bool HotkeyManager::isStarted() const {
  std::lock_guard lock(lifecycleMutex_);
  return started_;
}

void HotkeyManager::setRecordingActive(bool active) {
  {
    std::lock_guard lock(recordingMutex_);
    if (recordingActive_ == active) return;
    recordingActive_ = active;
  }
  tap_.updateHolds();
}

bool HotkeyManager::recordingActive() const {
  std::lock_guard lock(recordingMutex_);
  return recordingActive_;
}

HotkeyTapState HotkeyManager::tapState() const { return tap_.state(); }

void HotkeyManager::afterEventsSoFar(std::function<void()> then) {
  // The decisions post their signals before the tap gets here, so `then` comes after.
  tap_.afterEventsSoFar([main = &mainExecutor_, then = std::move(then)]() mutable { main->post(std::move(then)); });
}

HotkeyEventDisposition HotkeyManager::handleEvent(const HotkeyEvent& event) {
  if (event.type == HotkeyEventType::flagsChanged) {
    handleFlagsChanged(event.flags);
    return HotkeyEventDisposition::deliver;
  }
  if (event.type == HotkeyEventType::observedKeyDown) {
    if (isModifierPressed_ && isShortcutKey(event)) noteShortcutKey();
    return HotkeyEventDisposition::deliver;
  }
  const std::uint64_t mask = handsFreeModifierMask();
  const std::uint16_t chordKey = handsFreeKeyCode();
  if (event.type == HotkeyEventType::keyDown && event.keyCode == chordKey) {
    // A repeat of a chord already acted on.
    if (chordFilter_.consumedKeyCode == event.keyCode) return HotkeyEventDisposition::swallow;
    if ((event.flags & mask) == mask) {
      chordFilter_.consumedKeyCode = event.keyCode;
      logger_.debug(Logger::Component::hotkey, "Hands-free chord detected",
                    nlohmann::json{{"keyCode", std::to_string(event.keyCode)},
                                   {"key", virtualKeyLogName(event.keyCode)},
                                   {"modifier", modifierMaskLogText(mask)}});
      post(onHandsFreeToggle);
      return HotkeyEventDisposition::swallow;
    }
  } else if (event.type == HotkeyEventType::keyUp && chordFilter_.consumedKeyCode == event.keyCode) {
    chordFilter_.consumedKeyCode.reset();
    return HotkeyEventDisposition::swallow;
  }
  return shouldSuppressCancelKey(event.type, event.keyCode) ? HotkeyEventDisposition::swallow
                                                            : HotkeyEventDisposition::deliver;
}

void HotkeyManager::handleFlagsChanged(std::uint64_t flags) {
  const std::uint64_t mask = currentModifierMask();
  const std::uint64_t added = flags & ~heldFlags_ & kHeldKeyFlags;
  heldFlags_ = flags;
  // Any one bit of the mask counts: with "control+option" either key alone holds.
  const bool pressed = (flags & mask) != 0;
  if (pressed == isModifierPressed_) {
    // Another modifier joining the hold (Ctrl+Shift+…) makes it a shortcut; the chord's
    // own modifiers are on their way to the chord.
    if (pressed && (added & ~mask & ~resolveHandsFreeMask(Warn::no)) != 0) noteShortcutKey();
    return;
  }
  isModifierPressed_ = pressed;
  holdIsShortcut_ = false;
  if (pressed) {
    // When the decision is made, not the event's own time stamp.
    const double pressTime = absoluteTime(WallClock::toTimePoint(wallClock_.now()));
    if (onHotkeyDown) {
      mainExecutor_.post([callback = onHotkeyDown, pressTime] { callback(pressTime); });
    }
  } else {
    post(onHotkeyUp);
  }
}

bool HotkeyManager::isShortcutKey(const HotkeyEvent& event) {
  // The chord and Escape keep their roles: the tap holds them and they come back as key
  // events of their own.
  if (event.keyCode == resolveHandsFreeKeyCode(Warn::no)) {
    const std::uint64_t chordMask = resolveHandsFreeMask(Warn::no);
    if ((event.flags & chordMask) == chordMask) return false;
  }
  return !(event.keyCode == kVirtualKeyEscape && recordingActive());
}

void HotkeyManager::noteShortcutKey() {
  if (holdIsShortcut_) return;
  holdIsShortcut_ = true;
  post(onHotkeyShortcut);
}

bool HotkeyManager::shouldSuppressCancelKey(HotkeyEventType type, std::uint16_t keyCode) {
  if (keyCode != kVirtualKeyEscape) return false;
  const bool recording = recordingActive();
  switch (cancelFilter_.action(type, keyCode, recording)) {
    case CancelKeyEventAction::passThrough:
      return false;
    case CancelKeyEventAction::suppress:
      return true;
    case CancelKeyEventAction::cancelAndSuppress:
      logger_.debug(Logger::Component::hotkey, "Cancel key consumed",
                    nlohmann::json{{"keyCode", std::to_string(kVirtualKeyEscape)}, {"key", virtualKeyLogName(kVirtualKeyEscape)}});
      post(onCancelRecording);
      return true;
  }
  return false;
}

void HotkeyManager::tapDisabled(std::string_view reason) {
  logger_.log(Logger::Level::warn, Logger::Component::hotkey, "Event tap disabled by system: " + std::string(reason));
  chordFilter_ = {};
  cancelFilter_ = {};
  if (tap_.reenable()) {
    logger_.info(Logger::Component::hotkey, "Event tap re-enabled");
    return;
  }
  logger_.log(Logger::Level::error, Logger::Component::hotkey, "Failed to re-enable event tap");
  if (onTapFailure) {
    mainExecutor_.post([callback = onTapFailure] { callback(std::string(kStoppedWorkingMessage)); });
  }
  // The release can no longer be seen; a hold recording must not run on without a key.
  heldFlags_ = 0;
  if (isModifierPressed_) {
    isModifierPressed_ = false;
    holdIsShortcut_ = false;
    post(onHotkeyUp);
  }
}

std::optional<HotkeyCancelBinding> HotkeyManager::cancelBinding() {
  if (!recordingActive()) return std::nullopt;
  return HotkeyCancelBinding{resolveHotkeyMask(Warn::no)};
}

HotkeyChordBinding HotkeyManager::chordBinding() {
  return HotkeyChordBinding{resolveHandsFreeKeyCode(Warn::no), resolveHandsFreeMask(Warn::no)};
}

std::uint64_t HotkeyManager::currentModifierMask() { return resolveHotkeyMask(Warn::yes); }
std::uint64_t HotkeyManager::handsFreeModifierMask() { return resolveHandsFreeMask(Warn::yes); }
std::uint16_t HotkeyManager::handsFreeKeyCode() { return resolveHandsFreeKeyCode(Warn::yes); }

std::uint64_t HotkeyManager::resolveHotkeyMask(Warn warn) {
  const std::string text = defaults_.value(settings::kHotkeyModifier);
  if (const auto mask = hotkeyModifierMask(text)) return *mask;
  if (warn == Warn::yes) {
    logger_.log(Logger::Level::warn, Logger::Component::hotkey, "Invalid hotkeyModifier, falling back to Fn",
                nlohmann::json{{"setting", text}});
  }
  return kFallbackModifierMask;
}

std::uint64_t HotkeyManager::resolveHandsFreeMask(Warn warn) {
  const std::optional<std::string> stored = defaults_.string(settings::kHandsFreeModifier.key);
  // The settings window stores "" for "same as the hotkey", so empty follows the hotkey
  // like an absent setting does; taking it for Fn would move the chord without a word.
  if (!stored || stored->empty()) return resolveHotkeyMask(warn);
  if (const auto mask = hotkeyModifierMask(*stored)) return *mask;
  if (warn == Warn::yes) {
    logger_.log(Logger::Level::warn, Logger::Component::hotkey, "Invalid handsFreeModifier, falling back to Fn",
                nlohmann::json{{"setting", *stored}});
  }
  return kFallbackModifierMask;
}

std::uint16_t HotkeyManager::resolveHandsFreeKeyCode(Warn warn) {
  const std::int64_t stored = defaults_.value(settings::kHandsFreeKeyCode);
  if (stored == 0) return kVirtualKeySpace;
  // A modifier cannot be the chord's key: it would be its own chord.
  if (stored > 0 && stored <= 0xFFFF && virtualKeyName(static_cast<std::uint16_t>(stored)) &&
      !isModifierVirtualKey(static_cast<std::uint16_t>(stored))) {
    return static_cast<std::uint16_t>(stored);
  }
  if (warn == Warn::yes) {
    logger_.log(Logger::Level::warn, Logger::Component::hotkey, "Invalid handsFreeKeyCode, falling back to Space",
                nlohmann::json{{"setting", stored}});
  }
  return kVirtualKeySpace;
}

void HotkeyManager::post(const std::function<void()>& callback) {
  // A copy travels, so a callback that is replaced later cannot dangle.
  if (callback) mainExecutor_.post([callback] { callback(); });
}

}  // namespace murmurel
