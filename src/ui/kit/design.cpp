/*
 * Font and colour tokens. Fonts are the application font at a given pixel size and weight. Colours
 * tied to the palette read the active group on each call, and the primary's shades come from
 * `primaryAt`, which scales the primary's alpha. The fixed colours are built from constants on
 * each call. Only the shortcut font is built once and kept.
 */
#include "ui/kit/design.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <QWidget>

namespace murmurel {
namespace {

// Starts from the application font, so the family follows the desktop and only size and weight
// change.
QFont systemFont(int pixelSize, QFont::Weight weight) {
  QFont font = QGuiApplication::font();
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

QColor primaryAt(double opacity) {
  QColor color = Design::Color::primary();
  // Multiplies the existing alpha: an opaque primary at 0.6 gives 0.6, and a half-transparent one
  // gives 0.3.
  color.setAlphaF(static_cast<float>(opacity * color.alphaF()));
  return color;
}

}  // namespace

namespace Design::Font {

QFont title() { return systemFont(16, QFont::DemiBold); }
QFont headline() { return systemFont(14, QFont::Medium); }
QFont body() { return systemFont(13, QFont::Normal); }
QFont bodyMedium() { return systemFont(13, QFont::Medium); }
QFont caption() { return systemFont(11, QFont::Normal); }
QFont shortcut() {
  // Built on first use and kept, so a later change of the application font does not reach it.
  static const QFont font = [] {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(11);
    f.setWeight(QFont::Medium);
    return f;
  }();
  return font;
}

}  // namespace Design::Font

namespace Design::Color {

// The Active group is read, so the colour does not change with window focus.
QColor primary() { return QGuiApplication::palette().color(QPalette::Active, QPalette::WindowText); }
QColor secondary() { return primaryAt(0.6); }
QColor muted() { return primaryAt(0.45); }
QColor divider() { return primaryAt(0.1); }
QColor hoverBackground() { return primaryAt(0.06); }
QColor pressedBackground() { return primaryAt(0.1); }
QColor success() { return QColor(52, 199, 89); }
QColor warning() { return QColor(255, 149, 0); }
QColor error() { return QColor(255, 59, 48); }
QColor recording() { return QColor::fromRgbF(1.0F, 0.3F, 0.25F, 1.0F); }
QColor processing() { return QGuiApplication::palette().color(QPalette::Active, QPalette::Highlight); }
QColor ready() { return QColor::fromRgbF(0.35F, 0.85F, 0.45F, 1.0F); }
QColor brand() { return QColor(91, 123, 153); }

}  // namespace Design::Color

namespace TextStyle {

QFont title2() { return systemFont(17, QFont::Normal); }
QFont headline() { return systemFont(13, QFont::Bold); }
QFont subheadline() { return systemFont(11, QFont::Normal); }
QFont body() { return systemFont(13, QFont::Normal); }
QFont caption() { return systemFont(10, QFont::Normal); }

}  // namespace TextStyle

namespace StandardColor {

QColor secondaryLabel() {
  QColor color = Design::Color::primary();
  // Half the primary's alpha, the same scaling `primaryAt` does.
  color.setAlphaF(0.5F * color.alphaF());
  return color;
}
QColor controlBackground() { return QGuiApplication::palette().color(QPalette::Active, QPalette::Base); }
QColor accent() { return QGuiApplication::palette().color(QPalette::Active, QPalette::Highlight); }
QColor red() { return Design::Color::error(); }

}  // namespace StandardColor

// Only the Active and Inactive groups change, so disabled text keeps the palette's own colour.
void setTextColor(QWidget& widget, const QColor& color) {
  QPalette palette = widget.palette();
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Active, role, color);
    palette.setColor(QPalette::Inactive, role, color);
  }
  widget.setPalette(palette);
}

QFont withWeight(QFont font, QFont::Weight weight) {
  font.setWeight(weight);
  return font;
}

}  // namespace murmurel
