#pragma once

#include <QLabel>
#include <QWidget>

#include <functional>
#include <string>

#include "session/learned_correction.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace murmurel {

class FlowLayout;
class SnippetsViewModel;

// How a stored text shows on one line: line breaks become "↵", so a word that holds
// one still reads as one chip or row.
QString singleLineText(const std::string& text);

// A label that shows at most `maxLines` lines of its text at its width, the last one cut
// with an ellipsis when more would follow.
class ClampedLabel final : public QLabel {
 public:
  ClampedLabel(QString text, int maxLines, QWidget* parent = nullptr);
  const QString& fullText() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString clamped(int width, int* lines) const;
  QString text_;
  int maxLines_;
};

// One custom word as a pill with a button that removes it.
class CustomWordChip final : public QWidget {
 public:
  static constexpr int kMaxTextWidth = 360;
  CustomWordChip(const std::string& word, std::function<void()> onRemove, QWidget* parent = nullptr);
  QToolButton& removeButton() { return *remove_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QToolButton* remove_;
};

// One personal shortcut: its trigger over its expansion (two lines at most), and a
// remove button.
class ShortcutRow final : public QWidget {
 public:
  ShortcutRow(const ShortcutEntry& entry, std::function<void()> onRemove, QWidget* parent = nullptr);
};

// One learned correction: the wrong form struck through, an arrow and the right form;
// below them its kind, how often it was seen and how sure the application is of it.
class CorrectionRow final : public QWidget {
 public:
  CorrectionRow(const LearnedCorrection& correction, std::function<void()> onRemove, QWidget* parent = nullptr);
  QLabel& confidenceLabel() { return *confidence_; }

 private:
  QLabel* confidence_;
};

// The custom words: an entry row (Return or the button adds), then the words as chips
// that wrap, or a note while there are none. A long list shows its first words and a
// button for more, a page at a time, so that the tab opens at once however many words
// are stored.
class CustomWordsSection final : public QWidget {
 public:
  static constexpr std::size_t kChipPage = 300;

  explicit CustomWordsSection(SnippetsViewModel& model, QWidget* parent = nullptr);
  void refreshList();
  void refreshEntry();
  QLineEdit& wordField() { return *field_; }
  // The chips' container; nullptr while there are no words.
  QWidget* chips() const { return chips_; }

 private:
  SnippetsViewModel& model_;
  QLineEdit* field_;
  QToolButton* add_;
  QVBoxLayout* listHolder_;
  QWidget* list_ = nullptr;
  QWidget* chips_ = nullptr;
  std::size_t shownLimit_ = kChipPage;
};

// The personal shortcuts: trigger and expansion fields (only the button adds), then one
// row per shortcut, or a note while there are none.
class ShortcutsSection final : public QWidget {
 public:
  explicit ShortcutsSection(SnippetsViewModel& model, QWidget* parent = nullptr);
  void refreshList();
  void refreshEntry();

 private:
  SnippetsViewModel& model_;
  QLineEdit* trigger_;
  QLineEdit* expansion_;
  QToolButton* add_;
  QVBoxLayout* listHolder_;
  QWidget* list_ = nullptr;
};

// Correction learning: the switch, then the learned corrections with "Clear All", or a
// note while there are none.
class CorrectionLearningSection final : public QWidget {
 public:
  explicit CorrectionLearningSection(SnippetsViewModel& model, QWidget* parent = nullptr);
  void refreshList();
  void refreshSwitch();

 private:
  SnippetsViewModel& model_;
  QCheckBox* switch_;
  QVBoxLayout* listHolder_;
  QWidget* list_ = nullptr;
};

}  // namespace murmurel
