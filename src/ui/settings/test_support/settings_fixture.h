#pragma once

// What a settings test works with: real stores in a private home (the settings file
// and the vocabulary's "config.json"), and fakes that record what the window asked of
// the cue-sound player and the login item.

#include <gtest/gtest.h>

#include <QLabel>
#include <QString>
#include <QWidget>

#include <fstream>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string_view>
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
#include "testing/fault_injecting_file_system.h"
#include "testing/temp_home.h"
#include "ui/settings/settings_services.h"
#include "ui/test_support/qt_widgets_application.h"

namespace murmurel::testing {

// The widgets of type T under `root`, in creation order. dynamic_cast needs no
// meta-object: T may be any of our widget classes, where QObject::findChildren<T> works
// only for one that carries Q_OBJECT and would otherwise match every object of its Qt
// base.
template <typename T>
std::vector<T*> widgetsOf(QWidget& root) {
  std::vector<T*> found;
  for (QWidget* candidate : root.findChildren<QWidget*>()) {
    if (auto* widget = dynamic_cast<T*>(candidate)) found.push_back(widget);
  }
  return found;
}

// The control of type T under `root` that assistive tools know as `name`; nullptr when
// there is none, and a test failure when there are several.
template <typename T>
T* findNamed(QWidget& root, const QString& name) {
  T* found = nullptr;
  for (T* candidate : widgetsOf<T>(root)) {
    if (candidate->accessibleName() != name) continue;
    EXPECT_EQ(found, nullptr) << "two controls named " << name.toStdString();
    found = candidate;
  }
  return found;
}

// Every wrapped text under `root` gets the height its lines need at its width: none is
// cut.
inline void expectNoClippedText(QWidget& root) {
  for (QLabel* label : root.findChildren<QLabel*>()) {
    if (!label->isVisible() || !label->wordWrap()) continue;
    EXPECT_GE(label->height(), label->heightForWidth(label->width()))
        << "cut: \"" << label->text().toStdString() << "\" at width " << label->width();
  }
}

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
  // On `platform`: "offscreen" for widget logic, "xcb" for the test desktop's display,
  // where the window manager, the sound server and the screen are real. Without that
  // display, or beside another suite's application, desktopReady() is false.
  explicit SettingsFixture(const char* platform = "offscreen") {
    if (std::string_view(platform) != "xcb" || std::getenv("DISPLAY") != nullptr) {
      desktopReady_ = ensureWidgetsApplication(platform);
    }
    std::filesystem::create_directories(home_.path() / "config");
    defaults_ = std::make_unique<UserDefaults>(FileSystem::standard(), WallClock::instance(), home_.path() / "config" / "defaults.json");
    makeVocabulary();
  }

  void SetUp() override {
    if (!desktopReady_) GTEST_SKIP() << "needs its own Qt application (and for xcb the display of scripts/with-desktop)";
  }

  // A store over the same "config.json", as another part of the application would see it.
  std::unique_ptr<ConfigManager> openVocabulary() {
    return std::make_unique<ConfigManager>(vocabularyFiles_, WallClock::instance(), log_.logger(),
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

  // Writes "config.json" as the store keeps it and opens the store over it anew.
  void writeVocabulary(const std::vector<std::string>& words, const std::vector<ShortcutEntry>& shortcuts,
                       const std::vector<LearnedCorrection>& corrections, bool learning = true) {
    nlohmann::json document = {{"customWords", words},
                               {"shortcuts", nlohmann::json::array()},
                               {"learnedCorrections", nlohmann::json::array()},
                               {"correctionLearningEnabled", learning}};
    for (const auto& shortcut : shortcuts) document["shortcuts"].push_back(shortcut.toJson());
    for (const auto& correction : corrections) document["learnedCorrections"].push_back(correction.toJson());
    vocabulary_.reset();
    std::filesystem::create_directories(vocabularyFile().parent_path());
    std::ofstream(vocabularyFile()) << document.dump();
    makeVocabulary();
  }

  static LearnedCorrection correction(std::string incorrect, std::string correct, double confidence,
                                      CorrectionType type = CorrectionType::vocabulary, std::int64_t occurrences = 1) {
    LearnedCorrection result;
    result.incorrectForm = std::move(incorrect);
    result.correctForm = std::move(correct);
    result.confidence = confidence;
    result.type = type;
    result.occurrences = occurrences;
    return result;
  }

  // From now on every save of the vocabulary fails, as on a volume mounted read-only.
  void failEveryVocabularySave() {
    vocabularyFiles_.failOn({FileSystemCall::renameAt2, EROFS, "config.json", 1, true});
  }

  bool desktopReady() const { return desktopReady_; }

  bool desktopReady_ = false;
  TempHome home_;
  TestLog log_;
  FaultInjectingFileSystem vocabularyFiles_;
  std::unique_ptr<UserDefaults> defaults_;
  std::unique_ptr<ConfigManager> vocabulary_;
  RecordingCueSoundPlayer sounds_;
  FakeLoginItem loginItem_;
  std::string localeId_ = "en_US";
};

}  // namespace murmurel::testing
