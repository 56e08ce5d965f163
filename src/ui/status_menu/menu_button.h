#pragma once

// A full-width row of the tray window that looks like a native menu item: a symbol, the
// title, and on the right a hint or a chevron; a rounded highlight under the pointer, a
// darker one and a slight shrink while pressed. The whole row is the hit area.

#include <QAbstractButton>
#include <QVariantAnimation>

#include <string>
#include <vector>

namespace murmurel {

class MenuButton final : public QAbstractButton {
 public:
  static constexpr int kHorizontalPadding = 12;
  static constexpr int kVerticalPadding = 8;
  static constexpr int kPressAnimationMs = 120;

  // `hint` is text only ("Ctrl+Q"); `trailingSymbol` draws a chevron-like symbol instead.
  MenuButton(std::string symbol, const QString& title, const QString& hint, bool isDestructive,
             QWidget* parent = nullptr, std::string trailingSymbol = {});

  bool isDestructive() const { return isDestructive_; }
  bool isHovered() const { return isHovered_; }
  // The background's colour now: pressed wins over hovered; transparent otherwise.
  QColor backgroundColor() const;
  double scale() const { return scale_; }
  const QString& hint() const { return hint_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

  // Sets the highlight by where the pointer is now. The window's rows miss the pointer's
  // leaving while a popup of theirs (the submenu) holds it, or when the window closes
  // under it; a stale highlight beside the right one would show two rows at once.
  void syncHoverWithPointer();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  std::string symbol_;
  QString hint_;
  bool isDestructive_;
  std::string trailingSymbol_;
  bool isHovered_ = false;
  double scale_ = 1.0;
  QVariantAnimation press_;
};

// The rows among the children of `parent`. MenuButton has no meta-object of its own:
// Qt's findChildren<MenuButton*> hands back every button there, "Fix Setup" and
// "Open Model Repair..." among them.
std::vector<MenuButton*> menuRowsOf(const QWidget& parent,
                                    Qt::FindChildOptions options = Qt::FindChildrenRecursively);

// The 1-pixel line between the menu's parts, inset 12 on both sides.
QWidget* makeMenuDivider(QWidget* parent);

}  // namespace murmurel
