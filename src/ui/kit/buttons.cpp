/*
 * Makes push buttons in three looks and four sizes. `metrics` turns a control size into font
 * pixels, vertical and horizontal padding and corner radius. `makeButton` sets the font and fills
 * a style sheet with colours written out as rgba text. Those colours are read from the palette
 * when the button is made, so the sheet keeps them after a later palette change. `setButtonTitle`
 * keeps the text and the accessible name equal.
 */
#include "ui/kit/buttons.h"

#include "ui/kit/design.h"

namespace murmurel {
namespace {

// Font size in pixels, padding above and below, padding left and right, corner radius.
struct Metrics {
  int fontPixels;
  int vertical;
  int horizontal;
  int radius;
};

Metrics metrics(ControlSize size) {
  switch (size) {
    case ControlSize::mini:
      return {10, 1, 6, 4};
    case ControlSize::small:
      return {11, 2, 8, 5};
    case ControlSize::regular:
      return {13, 4, 12, 6};
    case ControlSize::large:
      return {13, 7, 16, 7};
  }
  // Reached only for a value outside the four sizes, which then gets the regular metrics.
  return {13, 4, 12, 6};
}

// Alpha is written as a fraction with three decimals: a colour at alpha 0.2 reads
// "rgba(r,g,b,0.200)".
QString rgba(const QColor& color) {
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(color.alphaF(), 0, 'f', 3);
}

QColor borderColor() {
  QColor color = Design::Color::primary();
  // A fifth of the primary colour's own alpha: an opaque primary gives a border at 0.2.
  color.setAlphaF(0.2F * color.alphaF());
  return color;
}

}  // namespace

QPushButton* makeButton(const QString& title, ButtonStyle style, ControlSize size, QWidget* parent) {
  // The parent, when given, owns the button. Without one the caller does.
  auto* button = new QPushButton(parent);
  setButtonTitle(*button, title);
  const Metrics m = metrics(size);
  QFont font = button->font();
  font.setPixelSize(m.fontPixels);
  button->setFont(font);
  button->setCursor(Qt::PointingHandCursor);
  // Only the two bordered looks use this. The plain look sets its own zero padding.
  const QString padding = QStringLiteral("padding: %1px %2px;").arg(m.vertical).arg(m.horizontal);
  switch (style) {
    case ButtonStyle::borderedProminent: {
      const QColor accent = StandardColor::accent();
      button->setStyleSheet(
          QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: %2px; %3 }"
                         "QPushButton:pressed { background: %4; }"
                         "QPushButton:disabled { background: %5; color: %6; }")
              .arg(rgba(accent))
              .arg(m.radius)
              .arg(padding)
              .arg(rgba(accent.darker(120)))
              .arg(rgba(Design::Color::divider()))
              .arg(rgba(Design::Color::muted())));
      break;
    }
    case ButtonStyle::bordered:
      button->setStyleSheet(
          QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: %4px; %5 }"
                         "QPushButton:pressed { background: %6; }"
                         "QPushButton:disabled { color: %7; }")
              .arg(rgba(StandardColor::controlBackground()))
              .arg(rgba(Design::Color::primary()))
              .arg(rgba(borderColor()))
              .arg(m.radius)
              .arg(padding)
              .arg(rgba(Design::Color::pressedBackground()))
              .arg(rgba(Design::Color::muted())));
      break;
    case ButtonStyle::plain:
      // Flat with no padding and a transparent background, so only the text shows. The size still
      // sets the font.
      button->setFlat(true);
      button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; padding: 0px; }"
                                           "QPushButton:pressed { color: palette(mid); }"));
      break;
  }
  // Fixed, so layouts never stretch the button beyond its size hint.
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return button;
}

void setButtonTitle(QPushButton& button, const QString& title) {
  button.setText(title);
  button.setAccessibleName(title);
}

}  // namespace murmurel
