/*
 * Drives the view model against a real ConfigManager in a temporary home, then checks both what
 * the model shows and what a second store opened on the same file reads back. writeVocabulary
 * destroys and replaces vocabulary_, so each test that seeds the file must call remakeModel
 * afterwards; otherwise the model would still refer to the destroyed store. The changed callback
 * appends every mask to changes_, so tests can assert exactly which notifications fired.
 */
#include "ui/settings/snippets_view_model.h"

#include <gtest/gtest.h>

#include "session/config_manager.h"
#include "ui/settings/test_support/settings_fixture.h"

namespace murmurel {
namespace {

using Strings = std::vector<std::string>;

class SnippetsViewModelTest : public testing::SettingsFixture {
 protected:
  SnippetsViewModelTest() : model_(std::make_unique<SnippetsViewModel>(*vocabulary_)) {
    model_->changed = [this](std::uint32_t changes) { changes_.push_back(changes); };
  }
  // A new model starts with empty lists and learning on until its first loadEntries.
  void remakeModel() {
    model_ = std::make_unique<SnippetsViewModel>(*vocabulary_);
    model_->changed = [this](std::uint32_t changes) { changes_.push_back(changes); };
  }
  // Ids in the model's order; the tests expect the form "teh→the" for correction("teh", "the", …).
  std::vector<std::string> correctionIds() const {
    std::vector<std::string> ids;
    for (const auto& correction : model_->learnedCorrections()) ids.push_back(correction.id());
    return ids;
  }

  std::unique_ptr<SnippetsViewModel> model_;
  std::vector<std::uint32_t> changes_;
};

TEST_F(SnippetsViewModelTest, WordsAreTrimmedAndComparedCaseSensitivelyAndARefusalKeepsTheTypedText) {
  model_->loadEntries();
  model_->setNewCustomWord("  Kubernetes  ");
  ASSERT_TRUE(model_->canAddCustomWord());
  // Stored trimmed. Adding the same text again is refused by the store, while "kubernetes" is
  // accepted because words compare case-sensitively.
  model_->addCustomWord();
  EXPECT_EQ(model_->customWords(), Strings{"Kubernetes"});
  EXPECT_EQ(model_->newCustomWord(), "");
  EXPECT_EQ(openVocabulary()->getCustomWords(), Strings{"Kubernetes"}) << "not saved";

  model_->setNewCustomWord("Kubernetes");
  model_->addCustomWord();
  EXPECT_EQ(model_->customWords(), Strings{"Kubernetes"});
  EXPECT_EQ(model_->newCustomWord(), "Kubernetes") << "a refused word must stay in the field";

  model_->setNewCustomWord("kubernetes");
  model_->addCustomWord();
  EXPECT_EQ(model_->customWords(), (Strings{"Kubernetes", "kubernetes"}));

  // The last case ends in an ideographic space (U+3000); the test expects it to count as blank
  // too, and each string must stay in the field untouched.
  for (const char* blank : {"", "   ", "\t \u3000"}) {
    SCOPED_TRACE(blank);
    model_->setNewCustomWord(blank);
    EXPECT_FALSE(model_->canAddCustomWord());
    model_->addCustomWord();
    EXPECT_EQ(model_->newCustomWord(), blank);
  }
  EXPECT_EQ(model_->customWords(), (Strings{"Kubernetes", "kubernetes"}));
}

TEST_F(SnippetsViewModelTest, ShortcutsTrimTheTriggerAndTheExpansionsLineBreakAndRefuseBlankOrRepeatedOnes) {
  model_->setNewShortcutTrigger(" my email ");
  // The model passes the expansion untrimmed, so the store is what drops the trailing line break
  // before saving.
  model_->setNewShortcutExpansion("ada@example.org\n");
  ASSERT_TRUE(model_->canAddShortcut());
  model_->addShortcut();
  EXPECT_EQ(model_->shortcuts(), (std::vector<ShortcutEntry>{{"my email", "ada@example.org"}}));
  EXPECT_EQ(model_->newShortcutTrigger(), "");
  EXPECT_EQ(model_->newShortcutExpansion(), "");

  struct Case {
    const char* what;
    const char* trigger;
    const char* expansion;
    bool canAdd;
  };
  // canAdd records whether adding would be offered; for the spaces-only expansion this differs
  // from the store's verdict. Every case must leave the single shortcut and both fields as typed.
  const Case refused[] = {
      {"the same trigger with another expansion", "my email", "other@example.org", true},
      {"an expansion of spaces only: offered, then refused by the store", "sig", "   ", true},
      {"an empty expansion", "sig", "", false},
      {"a trigger of spaces only", "  ", "Best, Ada", false},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    model_->setNewShortcutTrigger(c.trigger);
    model_->setNewShortcutExpansion(c.expansion);
    EXPECT_EQ(model_->canAddShortcut(), c.canAdd);
    model_->addShortcut();
    EXPECT_EQ(model_->shortcuts(), (std::vector<ShortcutEntry>{{"my email", "ada@example.org"}}));
    EXPECT_EQ(model_->newShortcutTrigger(), c.trigger);
    EXPECT_EQ(model_->newShortcutExpansion(), c.expansion);
  }

  // Triggers also compare case-sensitively, so this becomes a second entry.
  model_->setNewShortcutTrigger("My email");  // case matters
  model_->setNewShortcutExpansion("x");
  model_->addShortcut();
  EXPECT_EQ(model_->shortcuts().size(), 2u);
}

TEST_F(SnippetsViewModelTest, CorrectionsLoadByConfidenceWithTiesInStoredOrder) {
  // Stored with confidences 0.4, 1.0, 0.6, 0.6, 0.6; the load must give b, then the three ties in
  // stored order c, d, e, then a.
  writeVocabulary({}, {}, {correction("a", "A", 0.4), correction("b", "B", 1.0), correction("c", "C", 0.6),
                          correction("d", "D", 0.6), correction("e", "E", 0.6)});
  remakeModel();
  model_->loadEntries();
  EXPECT_EQ(correctionIds(), (Strings{"b→B", "c→C", "d→D", "e→E", "a→A"}));
}

TEST_F(SnippetsViewModelTest, RemovingACorrectionRereadsOnlyTheCorrectionsAndOnlyWhenTheStoreRemovedIt) {
  writeVocabulary({"Ada"}, {}, {correction("teh", "the", 0.9), correction("kube", "Kube", 0.5)});
  remakeModel();
  model_->loadEntries();
  // This goes to the store directly, so the model's copy is stale until the loadEntries at the
  // end.
  vocabulary_->addCustomWord("Grace");  // another part of the application adds a word meanwhile
  changes_.clear();

  // An unknown id: the store refuses, so neither the list nor changes_ moves.
  model_->removeLearnedCorrection("nothing→here");
  EXPECT_EQ(correctionIds(), (Strings{"teh→the", "kube→Kube"}));
  EXPECT_TRUE(changes_.empty()) << "a refused removal redrew the list";

  model_->removeLearnedCorrection("teh→the");
  EXPECT_EQ(correctionIds(), Strings{"kube→Kube"});
  EXPECT_EQ(model_->customWords(), Strings{"Ada"}) << "the words were read again";
  EXPECT_EQ(changes_, std::vector<std::uint32_t>{SnippetsViewModel::learnedCorrectionsChanged});

  model_->loadEntries();
  EXPECT_EQ(model_->customWords(), (Strings{"Ada", "Grace"}));
}

TEST_F(SnippetsViewModelTest, WhenEverySaveFailsNothingOnScreenChangesAndTheTypedTextStays) {
  // Learning starts on, so switching it off later is a real change whose save fails.
  writeVocabulary({"Ada"}, {{"sig", "Best"}}, {correction("teh", "the", 0.9)}, true);
  remakeModel();
  model_->loadEntries();
  failEveryVocabularySave();
  changes_.clear();

  model_->setNewCustomWord("Grace");
  model_->addCustomWord();
  model_->setNewShortcutTrigger("addr");
  model_->setNewShortcutExpansion("1 Main St");
  model_->addShortcut();
  model_->removeCustomWord("Ada");
  model_->removeShortcut("sig");
  model_->removeLearnedCorrection("teh→the");
  model_->clearLearnedCorrections();
  // Announces correctionLearningChanged even though the value stays true, so the view flips the
  // switch back. It is the only notification this test expects.
  model_->setCorrectionLearningEnabled(false);

  EXPECT_EQ(model_->customWords(), Strings{"Ada"});
  EXPECT_EQ(model_->shortcuts(), (std::vector<ShortcutEntry>{{"sig", "Best"}}));
  EXPECT_EQ(correctionIds(), Strings{"teh→the"});
  EXPECT_TRUE(model_->correctionLearningEnabled()) << "the switch shows a value the store did not keep";
  EXPECT_EQ(model_->newCustomWord(), "Grace");
  EXPECT_EQ(model_->newShortcutTrigger(), "addr");
  EXPECT_EQ(model_->newShortcutExpansion(), "1 Main St");
  EXPECT_EQ(changes_, std::vector<std::uint32_t>{SnippetsViewModel::correctionLearningChanged})
      << "only the flipped switch is told to flip back";
  EXPECT_EQ(log_.entries("Failed to save config").size(), 4u) << "the saves did not fail as set up";

  // A fresh store reads the file, so the checks below see only what reached the disk.
  makeVocabulary();  // what is on disk
  EXPECT_EQ(vocabulary_->getCustomWords(), Strings{"Ada"});
  EXPECT_EQ(vocabulary_->getLearnedCorrections().size(), 1u);
}

TEST_F(SnippetsViewModelTest, SectionActionsGoThroughTheStoreAndReloadOnSuccess) {
  writeVocabulary({"Ada", "Grace"}, {{"sig", "Best"}, {"addr", "1 Main St"}},
                  {correction("teh", "the", 0.9), correction("kube", "Kube", 0.5)}, true);
  remakeModel();
  model_->loadEntries();

  model_->removeCustomWord("Ada");
  model_->removeShortcut("sig");
  model_->setCorrectionLearningEnabled(false);
  model_->clearLearnedCorrections();
  EXPECT_EQ(model_->customWords(), Strings{"Grace"});
  EXPECT_EQ(model_->shortcuts(), (std::vector<ShortcutEntry>{{"addr", "1 Main St"}}));
  EXPECT_FALSE(model_->correctionLearningEnabled());
  EXPECT_TRUE(model_->learnedCorrections().empty());

  // A second store over the file shows that each change was saved, not only displayed.
  auto disk = openVocabulary();
  EXPECT_EQ(disk->getCustomWords(), Strings{"Grace"});
  EXPECT_FALSE(disk->isCorrectionLearningEnabled());
  EXPECT_TRUE(disk->getLearnedCorrections().empty());
}

TEST_F(SnippetsViewModelTest, WithoutAVocabularyFileTheListsAreEmptyAndLearningIsOn) {
  // No file has been written; loading must still leave the switch on.
  model_->loadEntries();
  EXPECT_TRUE(model_->customWords().empty());
  EXPECT_TRUE(model_->shortcuts().empty());
  EXPECT_TRUE(model_->learnedCorrections().empty());
  EXPECT_TRUE(model_->correctionLearningEnabled());
}

TEST(ConfidencePercentTest, TruncatesAndColoursByTheConfidenceItself) {
  struct Case {
    double confidence;
    std::int64_t percent;
    bool confident;
  };
  // In double arithmetic 0.29 * 100 is just below 29, so truncation gives 28.
  const Case cases[] = {
      {0.5 + 0.2 + 0.2, 89, true},  // 0.8999999999999999
      {0.29, 28, false},
      {0.7999999999999999, 80, false},
      {0.8, 80, true},
      {0.95, 95, true},
      {0.6, 60, false},
      {1.0, 100, true},
      {0.0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confidence);
    EXPECT_EQ(confidencePercent(c.confidence), c.percent);
    EXPECT_EQ(isConfidentCorrection(c.confidence), c.confident);
  }
}

}  // namespace
}  // namespace murmurel
