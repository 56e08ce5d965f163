/*
 * Checks that ConfigManagerDictationVocabulary reflects what a real ConfigManager in the fixture
 * folder holds at the moment it is asked: nothing at first, then the added words, shortcuts and
 * learned corrections, with corrections in confidence order and only the style one flagged.
 */
#include "session/config_manager_dictation_vocabulary.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file_system.h"
#include "session/config_manager.h"
#include "session/store_test_support.h"

namespace murmurel {
namespace {

class ConfigManagerDictationVocabularyTest : public ::testing::Test, protected testing::StoreFixture {
 protected:
  LearnedCorrection correction(std::string incorrect, std::string correct, CorrectionType type, double confidence) {
    // Built from the fixture clock, so each correction has one occurrence and equal first and last
    // seen times.
    const SystemTime now = WallClock::toTimePoint(clock().now());
    return LearnedCorrection{std::move(incorrect), std::move(correct), type, 1, now, now, confidence};
  }

  // Declared before vocabulary_, so it is built first and outlives the provider that keeps a
  // reference to it.
  ConfigManager store_{FileSystem::standard(), clock(), logger(), ConfigManager::Options{folder()}};
  ConfigManagerDictationVocabulary vocabulary_{store_};
};

TEST_F(ConfigManagerDictationVocabularyTest, ReadsWhatTheStoreHoldsNow) {
  // An empty store yields a default-constructed vocabulary.
  EXPECT_EQ(vocabulary_.currentVocabulary(), DictationVocabulary{});

  ASSERT_TRUE(store_.addCustomWord("Quimby"));
  ASSERT_TRUE(store_.addShortcut("sig", "Best regards"));
  store_.addLearnedCorrection(correction("gona", "gonna", CorrectionType::style, 0.7));
  store_.addLearnedCorrection(correction("quinby", "Quimby", CorrectionType::properNoun, 0.9));
  store_.addLearnedCorrection(correction("cubernetes", "Kubernetes", CorrectionType::vocabulary, 0.6));

  const DictationVocabulary vocabulary = vocabulary_.currentVocabulary();
  EXPECT_EQ(vocabulary.customWords, std::vector<std::string>{"Quimby"});
  EXPECT_EQ(vocabulary.shortcuts, (std::vector<NativeShortcut>{{"sig", "Best regards"}}));
  // Highest confidence first, as the store orders them.
  EXPECT_EQ(
      vocabulary.learnedCorrections,
      (std::vector<DictationLearnedCorrection>{
          {"quinby", "Quimby", false, 0.9}, {"gona", "gonna", true, 0.7}, {"cubernetes", "Kubernetes", false, 0.6}}));
}

}  // namespace
}  // namespace murmurel
