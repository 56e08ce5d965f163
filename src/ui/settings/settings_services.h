#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "ui/settings/diagnostics_settings_view.h"

namespace murmurel {

class AppState;
class Clipboard;
class Clock;
class ConfigManager;
class FileSystem;
class HistoryManager;
class LogSubmitter;
class CueSoundPlayer;
class Logger;
class LoginItem;
class UserDefaults;

// What the settings window's tabs work with. The composition root fills it once; every
// pointer it sets outlives the window. The tabs read only the parts they need, so a
// test of one tab sets only those.
struct SettingsServices {
  Logger* logger = nullptr;
  UserDefaults* userDefaults = nullptr;  // every stored choice of the General tab
  ConfigManager* vocabulary = nullptr;   // custom words, shortcuts and learned corrections
  CueSoundPlayer* sounds = nullptr;      // the preview buttons of the cue-sound pickers
  LoginItem* loginItem = nullptr;        // launch at login
  AppState* appState = nullptr;          // the dictation state and its permissions
  // Subscribes to the dictation state's change notification (told on the main thread)
  // and returns what ends the subscription; empty: tabs re-read only when they appear.
  std::function<std::function<void()>(std::function<void()> changed)> observeAppState;
  // The ICU locale whose script picks the default Chinese variant; empty: the process's.
  std::function<std::string()> localeId;
  // Opens the desktop's keyboard settings (the tips of the General tab); empty: nothing.
  std::function<void()> openKeyboardSettings;
  std::function<void()> openShortcutSettings;

  // The History tab: the store, the clipboard of its copy buttons, the clock that says
  // which day is today, and the dates' ICU locale (empty: the process's).
  HistoryManager* history = nullptr;
  Clipboard* clipboard = nullptr;
  const Clock* wallClock = nullptr;
  std::string historyLocaleId;
  // The Permissions tab's "Open Accessibility Settings"; empty: nothing.
  std::function<void()> openAccessibilitySettings;
  // The Diagnostics tab: the dictation service's two flags, the log submitter, the
  // support log folder and the file system its files are cleared through.
  std::function<DiagnosticsServiceFlags()> serviceFlags;
  LogSubmitter* logSubmitter = nullptr;
  FileSystem* fileSystem = nullptr;
  std::filesystem::path supportLogFolder;
  // Opens a file or folder with the desktop's default application, and tells the user
  // when nothing could; empty: nothing.
  std::function<void(const std::filesystem::path&)> openPath;
};

}  // namespace murmurel
