#pragma once

// What a settings test works with: real stores in a private home (the settings file
// and the vocabulary's "config.json"), and fakes that record what the window asked of
// the cue-sound player and the login item.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/user_defaults.h"
#include "diagnostics/test_support/test_log.h"
#include "session/config_manager.h"
#include "session/hands_free_sound.h"
#include "session/login_item.h"
#include "testing/temp_home.h"
#include "ui/settings/settings_services.h"
#include "ui/test_support/qt_test_application.h"

namespace murmurel::testing {

class RecordingCueSoundPlayer final : public CueSoundPlayer {
 public:
  void play(HandsFreeSound sound) override { played.push_back(sound); }
  void playAlert() override { ++alerts; }
  std::vector<HandsFreeSound> played;
  int alerts = 0;
};

// A login item whose state is a field; a set failure makes the next calls throw.
class FakeLoginItem final : public LoginItem {
 public:
  LoginItemStatus status() override { return state; }
  void registerItem() override {
    ++registrations;
    if (failure) throw LoginItemError(*failure);
    state = LoginItemStatus::enabled;
  }
  void unregisterItem() override {
    ++unregistrations;
    if (failure) throw LoginItemError(*failure);
    state = LoginItemStatus::notRegistered;
  }
  LoginItemStatus state = LoginItemStatus::notRegistered;
  std::optional<std::string> failure;
  int registrations = 0;
  int unregistrations = 0;
};

class SettingsFixture : public ::testing::Test {
 protected:
  SettingsFixture() {
    ensureQtApplication();
    std::filesystem::create_directories(home_.path() / "config");
    defaults_ = std::make_unique<UserDefaults>(FileSystem::standard(), home_.path() / "config" / "defaults.json");
    makeVocabulary();
  }

  // A store over the same "config.json", as another part of the application would see it.
  std::unique_ptr<ConfigManager> openVocabulary() {
    return std::make_unique<ConfigManager>(FileSystem::standard(), WallClock::instance(), log_.logger(),
                                           ConfigManager::Options{home_.path() / "support"});
  }
  void makeVocabulary() { vocabulary_ = openVocabulary(); }

  SettingsServices services() {
    SettingsServices services;
    services.logger = &log_.logger();
    services.userDefaults = defaults_.get();
    services.vocabulary = vocabulary_.get();
    services.sounds = &sounds_;
    services.loginItem = &loginItem_;
    services.localeId = [this] { return localeId_; };
    return services;
  }

  std::filesystem::path vocabularyFile() const { return home_.path() / "support" / "config.json"; }

  TempHome home_;
  TestLog log_;
  std::unique_ptr<UserDefaults> defaults_;
  std::unique_ptr<ConfigManager> vocabulary_;
  RecordingCueSoundPlayer sounds_;
  FakeLoginItem loginItem_;
  std::string localeId_ = "en_US";
};

}  // namespace murmurel::testing
