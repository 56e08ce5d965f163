#pragma once

#include <QWidget>

#include "ui/settings/settings_services.h"
#include "ui/settings/snippets_view_model.h"

namespace murmurel {

class CorrectionLearningSection;
class CustomWordsSection;
class SettingsScrollPage;
class ShortcutsSection;

// The Snippets tab: custom words, personal shortcuts and correction learning, stacked
// over one view model. Every time the tab comes on screen it reads the vocabulary
// again, so what was learned meanwhile shows.
class SnippetsSettingsView final : public QWidget {
 public:
  // Needs the services' vocabulary store.
  explicit SnippetsSettingsView(const SettingsServices& services, QWidget* parent = nullptr);

  SnippetsViewModel& viewModel() { return model_; }
  CustomWordsSection& customWords() { return *words_; }
  SettingsScrollPage& page() { return *page_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void apply(std::uint32_t changes);

  SnippetsViewModel model_;
  SettingsScrollPage* page_;
  CustomWordsSection* words_;
  ShortcutsSection* shortcuts_;
  CorrectionLearningSection* learning_;
};

}  // namespace murmurel
