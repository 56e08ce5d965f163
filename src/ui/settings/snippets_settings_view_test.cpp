/*
 * Drives the Snippets tab the way a user would, with key events sent to its fields and clicks on
 * its buttons. It then checks both the widgets and what the fixture's vocabulary store holds. A
 * vocabulary is written before each view opens, and after each action settle() flushes deferred
 * deletions so replaced lists are gone before widgets are looked up. The cases cover Return
 * handling, chip layout and removal, correction rows, a store that fails every save, awkward text,
 * paging through a long word list, and scrolling.
 */
#include "ui/settings/snippets_settings_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include <set>

#include <gtest/gtest.h>

#include "ui/kit/design.h"
#include "ui/kit/empty_state_view.h"
#include "ui/settings/settings_widgets.h"
#include "ui/settings/snippets_sections.h"
#include "ui/settings/test_support/settings_fixture.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

using testing::findNamed;
using testing::widgetsOf;
using Strings = std::vector<std::string>;

// Types `text` into the focused field key by key, as a user does.
void type(QLineEdit& field, const QString& text) {
  // Only key presses are sent, each with key code 0 and the character as its text. QLineEdit
  // inserts the text and emits textEdited, which is what the sections listen to.
  for (QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(&field, &press);
  }
}

void pressReturn(QWidget& widget) {
  // The Return press makes QLineEdit emit returnPressed; the release completes the keystroke.
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
  QApplication::sendEvent(&widget, &press);
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
  QApplication::sendEvent(&widget, &release);
}

class SnippetsSettingsViewTest : public testing::SettingsFixture {
 protected:
  std::unique_ptr<SnippetsSettingsView> open() {
    auto view = std::make_unique<SnippetsSettingsView>(services());
    // A fixed size, so chip wrapping and scrolling are measured at a known width.
    view->resize(500, 420);
    view->show();
    settle();
    return view;
  }
  static void settle() {
    // Deletes the lists replaced by deleteLater() first; otherwise their widgets would still be
    // children of the view when it is searched.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
  }
  static std::vector<QString> chipWords(SnippetsSettingsView& view) {
    std::vector<QString> words;
    // chips() is null while there are no words, which gives an empty vector.
    if (QWidget* chips = view.customWords().chips()) {
      for (auto* chip : widgetsOf<CustomWordChip>(*chips)) words.push_back(chip->accessibleName());
    }
    return words;
  }
  static bool showsNote(QWidget& view, const QString& note) {
    for (auto* empty : view.findChildren<EmptyStateView*>()) {
      // Only a visible note counts.
      if (empty->accessibleName() == note && empty->isVisible()) return true;
    }
    return false;
  }
};

TEST_F(SnippetsSettingsViewTest, ReturnInTheWordFieldAddsButInTheShortcutFieldsDoesNothing) {
  auto view = open();
  EXPECT_TRUE(showsNote(*view, "No custom words yet"));
  EXPECT_EQ(view->customWords().chips(), nullptr);
  testing::saveScreenshot(testing::grabWidget(*view), "settings-snippets-empty");
  auto* word = findNamed<QLineEdit>(*view, "New custom word");
  auto* addWord = findNamed<QToolButton>(*view, "Add custom word");
  ASSERT_TRUE(word && addWord);

  // Three spaces: the add button stays disabled and Return adds nothing, so the text stays in the
  // field.
  type(*word, "   ");
  EXPECT_FALSE(addWord->isEnabled());
  pressReturn(*word);
  EXPECT_EQ(word->text(), "   ") << "blank text left the field";
  EXPECT_TRUE(vocabulary_->getCustomWords().empty());

  word->clear();
  // The surrounding spaces are trimmed before storing, as the expected "Kubernetes" shows.
  type(*word, "  Kubernetes ");
  EXPECT_TRUE(addWord->isEnabled());
  pressReturn(*word);
  settle();
  EXPECT_EQ(vocabulary_->getCustomWords(), Strings{"Kubernetes"});
  // A successful add clears the entry field and disables the button again.
  EXPECT_EQ(word->text(), "");
  EXPECT_FALSE(addWord->isEnabled());
  EXPECT_EQ(chipWords(*view), std::vector<QString>{"Kubernetes"});
  EXPECT_FALSE(showsNote(*view, "No custom words yet"));

  auto* trigger = findNamed<QLineEdit>(*view, "Shortcut trigger");
  auto* expansion = findNamed<QLineEdit>(*view, "Shortcut expansion");
  auto* addShortcut = findNamed<QToolButton>(*view, "Add shortcut");
  ASSERT_TRUE(trigger && expansion && addShortcut);
  type(*trigger, "my email");
  EXPECT_FALSE(addShortcut->isEnabled()) << "enabled without an expansion";
  type(*expansion, "a");
  EXPECT_TRUE(addShortcut->isEnabled());
  type(*expansion, "da@example.org");
  // Return in both shortcut fields must not add, even with both fields filled.
  pressReturn(*trigger);
  pressReturn(*expansion);
  EXPECT_TRUE(vocabulary_->getShortcuts().empty()) << "Return added a shortcut";
  EXPECT_EQ(trigger->text(), "my email");
  addShortcut->click();
  settle();
  EXPECT_EQ(vocabulary_->getShortcuts(), (std::vector<ShortcutEntry>{{"my email", "ada@example.org"}}));
  EXPECT_EQ(trigger->text(), "");
  EXPECT_EQ(expansion->text(), "");
  EXPECT_NE(findNamed<QWidget>(*view, "my email"), nullptr) << "no row for the new shortcut";
}

TEST_F(SnippetsSettingsViewTest, ChipsWrapInListOrderEightApartAndRemoveTheirWord) {
  Strings words;
  // Fourteen words, enough to need more than one row at the view's width.
  for (int i = 0; i < 14; ++i) words.push_back("Word" + std::to_string(i));
  writeVocabulary(words, {}, {});
  auto view = open();
  ASSERT_EQ(chipWords(*view).size(), words.size());
  std::vector<QRect> frames;
  for (auto* chip : widgetsOf<CustomWordChip>(*view->customWords().chips())) {
    frames.push_back(chip->geometry());
  }
  std::set<int> rows;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    rows.insert(frames[i].top());
    EXPECT_LE(frames[i].right(), view->customWords().chips()->width()) << "chip " << i << " runs past the card";
    if (i == 0) continue;
    if (frames[i].top() == frames[i - 1].top()) {
      // QRect::right() is left + width - 1, so the gap is left minus (previous right + 1); e.g. a
      // right of 99 and a left of 108 make 8 pixels.
      EXPECT_EQ(frames[i].left() - frames[i - 1].right() - 1, 8) << "between chips " << i - 1 << " and " << i;
    } else {
      EXPECT_GT(frames[i].top(), frames[i - 1].top()) << "chip " << i << " went back up: not in list order";
      // The same arithmetic vertically: the next row starts 8 pixels below the previous chip's
      // bottom.
      EXPECT_EQ(frames[i].top() - frames[i - 1].bottom() - 1, 8) << "between rows";
      EXPECT_EQ(frames[i].left(), 0);
    }
  }
  EXPECT_GE(rows.size(), 2u) << "the chips did not wrap";
  testing::expectNoClippedText(*view);

  findNamed<QToolButton>(*view, "Remove Word3")->click();
  settle();
  EXPECT_EQ(vocabulary_->getCustomWords().size(), words.size() - 1);
  EXPECT_EQ(findNamed<CustomWordChip>(*view, "Word3"), nullptr);

  // A word removed elsewhere meanwhile: the store refuses, the chip stays until the next load.
  vocabulary_->removeCustomWord("Word4");
  findNamed<QToolButton>(*view, "Remove Word4")->click();
  settle();
  EXPECT_NE(findNamed<CustomWordChip>(*view, "Word4"), nullptr);
  // Hiding and showing triggers showEvent(), which reloads the vocabulary from the store.
  view->hide();
  view->show();
  settle();
  EXPECT_EQ(findNamed<CustomWordChip>(*view, "Word4"), nullptr) << "showing the tab again did not reload";
}

TEST_F(SnippetsSettingsViewTest, CorrectionsShowKindCountAndTruncatedPercentInTheirColour) {
  // The confidences sit close to thresholds. In floating point, 0.5 + 0.2 + 0.2 comes out just
  // below 0.9 and is expected as 89%, and 0.29 is expected as 28%. 0.7999999999999999 shows 80%
  // yet takes the warning colour.
  writeVocabulary({}, {},
                  {correction("teh", "the", 0.95, CorrectionType::style, 3),
                   correction("kube", "Kube", 0.5 + 0.2 + 0.2, CorrectionType::properNoun, 1),
                   correction("mlx", "MLX", 0.8), correction("jason", "JSON", 0.7999999999999999),
                   correction("ctx", "Context7", 0.6), correction("gpt", "GPT", 0.29)});
  auto view = open();
  struct Row {
    const char* id;
    const char* percent;
    bool green;
  };
  const Row rows[] = {{"teh→the", "95%", true},       {"kube→Kube", "89%", true},  {"mlx→MLX", "80%", true},
                      {"jason→JSON", "80%", false},   {"ctx→Context7", "60%", false}, {"gpt→GPT", "28%", false}};
  auto found = widgetsOf<CorrectionRow>(*view);
  ASSERT_EQ(found.size(), 6u);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].id);
    CorrectionRow& row = *found[i];
    EXPECT_EQ(row.accessibleName(), rows[i].id) << "rows out of confidence order";
    EXPECT_EQ(row.confidenceLabel().text(), rows[i].percent);
    EXPECT_EQ(row.confidenceLabel().palette().color(QPalette::WindowText),
              rows[i].green ? Design::Color::success() : Design::Color::warning());
  }
  std::vector<QString> texts;
  for (auto* label : found[0]->findChildren<QLabel*>()) texts.push_back(label->text());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "style"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "3x"), texts.end());
  texts.clear();
  for (auto* label : found[1]->findChildren<QLabel*>()) texts.push_back(label->text());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "properNoun"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "1x"), texts.end());

  // The button's name carries the correction's id.
  findNamed<QToolButton>(*view, "Remove correction kube→Kube")->click();
  settle();
  EXPECT_EQ(widgetsOf<CorrectionRow>(*view).size(), 5u);
  EXPECT_EQ(vocabulary_->getLearnedCorrections().size(), 5u);

  findNamed<QPushButton>(*view, "Clear All")->click();
  settle();
  EXPECT_TRUE(widgetsOf<CorrectionRow>(*view).empty());
  EXPECT_TRUE(showsNote(*view, "No corrections learned yet"));
  // After Clear All the button itself goes, since an empty list shows only the note.
  EXPECT_EQ(findNamed<QPushButton>(*view, "Clear All"), nullptr);
  EXPECT_TRUE(vocabulary_->getLearnedCorrections().empty());
}

TEST_F(SnippetsSettingsViewTest, WhenTheStoreCannotSaveTheSwitchFlipsBackAndNothingIsLost) {
  // One word, one shortcut and one correction, with learning switched on, as the first check
  // confirms.
  writeVocabulary({"Ada"}, {{"sig", "Best"}}, {correction("teh", "the", 0.9)}, true);
  auto view = open();
  auto* learn = findNamed<QCheckBox>(*view, "Learn from corrections");
  ASSERT_NE(learn, nullptr);
  EXPECT_TRUE(learn->isChecked());
  learn->click();
  EXPECT_FALSE(learn->isChecked());
  EXPECT_FALSE(openVocabulary()->isCorrectionLearningEnabled()) << "the switch was not saved";
  learn->click();
  EXPECT_TRUE(openVocabulary()->isCorrectionLearningEnabled());

  // From here on every save fails. The toggle, the added word, Clear All and the removal must each
  // leave both the screen and the store as they were.
  failEveryVocabularySave();
  learn->click();
  // The click unchecked it, the failed save made the model report the switch back, and
  // refreshSwitch() checked it again.
  EXPECT_TRUE(learn->isChecked()) << "the switch shows a value the store could not keep";
  auto* word = findNamed<QLineEdit>(*view, "New custom word");
  type(*word, "Grace");
  pressReturn(*word);
  findNamed<QPushButton>(*view, "Clear All")->click();
  findNamed<QToolButton>(*view, "Remove Ada")->click();
  settle();
  // The word was not added, so the field keeps "Grace" instead of being cleared.
  EXPECT_EQ(word->text(), "Grace");
  EXPECT_EQ(widgetsOf<CorrectionRow>(*view).size(), 1u);
  EXPECT_NE(findNamed<CustomWordChip>(*view, "Ada"), nullptr);
  makeVocabulary();
  // The store still holds only the original word, with learning switched on.
  EXPECT_EQ(vocabulary_->getCustomWords(), Strings{"Ada"});
  EXPECT_TRUE(vocabulary_->isCorrectionLearningEnabled());
}

TEST_F(SnippetsSettingsViewTest, WordsWithLineBreaksRightToLeftTextOrEmojiShowOnOneChipAndCanBeRemoved) {
  // A line break, Hebrew, Arabic, emoji and a 300-character word; the shortcut's expansion is 2000
  // characters plus " end".
  const Strings words = {"two\nlines", "שלום", "مرحبا بالعالم", "🦀 Rust 👩‍💻", std::string(300, 'w')};
  writeVocabulary(words, {{"sig", std::string(2000, 'x') + " end"}}, {});
  auto view = open();
  ASSERT_EQ(chipWords(*view).size(), words.size());
  for (auto* chip : widgetsOf<CustomWordChip>(*view)) {
    for (auto* label : chip->findChildren<QLabel*>()) {
      // No label in a chip may hold a newline; the break shows as ↵ instead.
      EXPECT_FALSE(label->text().contains(QLatin1Char('\n'))) << "a chip spans lines";
    }
    EXPECT_LE(chip->width(), view->customWords().chips()->width()) << chip->accessibleName().toStdString();
  }
  std::vector<QString> shown;
  for (auto* label : view->customWords().chips()->findChildren<QLabel*>()) shown.push_back(label->text());
  EXPECT_NE(std::find(shown.begin(), shown.end(), "two↵lines"), shown.end());
  for (const std::string& word : {std::string("two\nlines"), std::string("🦀 Rust 👩‍💻")}) {
    // Chips are found by the stored word, line break included, not by the text they show.
    auto* chip = findNamed<CustomWordChip>(*view, qtText(word));
    ASSERT_NE(chip, nullptr) << word;
    chip->removeButton().click();
    settle();
  }
  EXPECT_EQ(vocabulary_->getCustomWords(), (Strings{"שלום", "مرحبا بالعالم", std::string(300, 'w')}));

  auto* expansion = (widgetsOf<ClampedLabel>(*view).empty() ? nullptr : widgetsOf<ClampedLabel>(*view)[0]);
  ASSERT_NE(expansion, nullptr);
  EXPECT_LE(expansion->height(), 2 * QFontMetrics(expansion->font()).lineSpacing() + 1) << "more than two lines";
  // The 2000-character expansion must end in an ellipsis after clamping.
  EXPECT_TRUE(expansion->text().endsWith(QChar(0x2026))) << "a long expansion is not cut";
}

TEST_F(SnippetsSettingsViewTest, ALongListShowsItsWordsAPageAtATimeAndKeepsThePageAcrossReloads) {
  Strings words;
  // 700 words, more than two pages of 300.
  for (int i = 0; i < 700; ++i) words.push_back("w" + std::to_string(i));
  writeVocabulary(words, {}, {});
  auto view = open();
  EXPECT_EQ(chipWords(*view).size(), 300u);
  EXPECT_EQ(chipWords(*view).back(), "w299") << "not the first words in list order";
  auto* more = findNamed<QPushButton>(*view, "Show more custom words");
  ASSERT_NE(more, nullptr);
  more->click();
  settle();
  EXPECT_EQ(chipWords(*view).size(), 600u);
  // Removing a word rebuilds the list but keeps the limit at 600, so 600 of the remaining 699
  // words still show.
  findNamed<QToolButton>(*view, "Remove w5")->click();
  settle();
  EXPECT_EQ(chipWords(*view).size(), 600u) << "a reload went back to the first page";
  findNamed<QPushButton>(*view, "Show more custom words")->click();
  settle();
  // The limit rises to 900, above the 699 words, so all of them show and the button goes.
  EXPECT_EQ(chipWords(*view).size(), 699u);
  EXPECT_EQ(findNamed<QPushButton>(*view, "Show more custom words"), nullptr);
}

TEST_F(SnippetsSettingsViewTest, TheTabScrollsWhenItsSectionsAreTallerThanTheWindow) {
  Strings words;
  // Sixty words, enough to push the sections past the view's height.
  for (int i = 0; i < 60; ++i) words.push_back("Term" + std::to_string(i));
  writeVocabulary(words, {}, {});
  auto view = open();
  EXPECT_GT(view->page().scrollArea().verticalScrollBar()->maximum(), 0);
  // The page scrolls only up and down, because chips wrap instead of widening it.
  EXPECT_EQ(view->page().scrollArea().horizontalScrollBar()->maximum(), 0) << "the tab scrolls sideways";
}

}  // namespace
}  // namespace murmurel
