#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace murmurel {

class UserDefaults;

// "How It Works": the two ways to dictate, with the keys the user chose, and "Get
// Started". When the hold-to-talk key is Fn it adds two tips for the Fn key.
class HotkeyTutorialPage final : public QWidget {
 public:
  // The label of the hold-to-talk key for the stored "hotkeyModifier".
  static std::string hotkeyLabel(std::string_view hotkeyModifier);
  // The hands-free chord for the stored "handsFreeModifier" (empty: the hotkey's).
  static std::string handsFreeLabel(std::string_view handsFreeModifier, std::string_view hotkeyModifier);
  // Whether the Fn tips show. `fnUsageType` is the desktop's own setting for what the Fn
  // key does, when the desktop has one (`domainOpened`); this desktop has none.
  static bool showsFnTips(bool domainOpened, std::optional<std::int64_t> fnUsageType, std::string_view hotkeyModifier);

  static constexpr std::string_view kFnTipTitle = "For the best Fn key experience:";
  static constexpr std::string_view kFnUsageTip =
      "Fn stands for the Super (Windows logo) key here: keep Super free of a held-key action in Settings \u2192 "
      "Keyboard";
  static constexpr std::string_view kDictationShortcutTip =
      "Check that no shortcut uses Super alone in Settings \u2192 Keyboard \u2192 Shortcuts";

  // Reads the keys from `defaults`, which must outlive the page.
  HotkeyTutorialPage(const UserDefaults& defaults, std::function<void()> onNext, QWidget* parent = nullptr);

  // Reads the stored keys again and redraws the rows.
  void refresh();

  QString quickDictationText() const;
  QString longDictationText() const;
  bool fnTipsShown() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  const UserDefaults& defaults_;
  std::function<void()> onNext_;
  class QLabel* quickDescription_;
  class QLabel* longDescription_;
  QWidget* tips_;
};

}  // namespace murmurel
