#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace murmurel {

class UserDefaults;

// "How It Works": the two ways to dictate, with the keys the user chose (by the names
// the desktop gives them), and "Get Started". When the hold-to-talk setting is "fn",
// which listens to the Super key, it adds two tips for that key.
class HotkeyTutorialPage final : public QWidget {
 public:
  // Whether the tips show. `fnUsageType` is the desktop's own setting for what the key
  // does, when the desktop has one (`domainOpened`); this desktop has none.
  static bool showsFnTips(bool domainOpened, std::optional<std::int64_t> fnUsageType, std::string_view hotkeyModifier);

  static constexpr std::string_view kFnTipTitle = "For the best Super key experience:";
  static constexpr std::string_view kFnUsageTip =
      "Keep the Super (Windows logo) key free of a held-key action in Settings \u2192 Keyboard";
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
