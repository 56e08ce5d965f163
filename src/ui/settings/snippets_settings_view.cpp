/*
 * Builds the Snippets tab: a scroll page holding the custom words, shortcuts and correction
 * learning sections, all over one SnippetsViewModel on the vocabulary store. The model reports
 * changes as flags through its changed callback, and apply() routes each flag to the section
 * refresh it needs.
 */
#include "ui/settings/snippets_settings_view.h"

#include <QVBoxLayout>

#include "ui/settings/settings_widgets.h"
#include "ui/settings/snippets_sections.h"

namespace murmurel {

SnippetsSettingsView::SnippetsSettingsView(const SettingsServices& services, QWidget* parent)
    : QWidget(parent), model_(*services.vocabulary) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  page_ = new SettingsScrollPage(this);
  layout->addWidget(page_);
  words_ = new CustomWordsSection(model_);
  shortcuts_ = new ShortcutsSection(model_);
  learning_ = new CorrectionLearningSection(model_);
  page_->addSection(words_);
  page_->addSection(shortcuts_);
  page_->addSection(learning_);
  // Set last, once all three sections exist, because apply() dereferences them.
  model_.changed = [this](std::uint32_t changes) { apply(changes); };
}

void SnippetsSettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  model_.loadEntries();
}

void SnippetsSettingsView::apply(std::uint32_t changes) {
  // Flags combine, so one report can ask for several refreshes. An entry-field change refreshes
  // the fields of both sections.
  if (changes & SnippetsViewModel::entryFieldsChanged) {
    words_->refreshEntry();
    shortcuts_->refreshEntry();
  }
  if (changes & SnippetsViewModel::customWordsChanged) words_->refreshList();
  if (changes & SnippetsViewModel::shortcutsChanged) shortcuts_->refreshList();
  if (changes & SnippetsViewModel::learnedCorrectionsChanged) learning_->refreshList();
  if (changes & SnippetsViewModel::correctionLearningChanged) learning_->refreshSwitch();
}

}  // namespace murmurel
