#pragma once

#include <functional>
#include <string>

namespace murmurel {

class AppState;
class ConfigManager;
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
  // The ICU locale whose script picks the default Chinese variant; empty: the process's.
  std::function<std::string()> localeId;
  // Opens the desktop's keyboard settings (the tips of the General tab); empty: nothing.
  std::function<void()> openKeyboardSettings;
  std::function<void()> openShortcutSettings;
};

}  // namespace murmurel
