#pragma once

// The font and colour tokens every window draws with, and the desktop's standard text
// styles and colours that the setup pages and the issue report use beside them.
//
// Sizes are in device-independent pixels, so a layout measured in points elsewhere keeps
// its proportions. The colours derived from the primary colour are read from the
// application's palette on every call, so they follow a light or dark palette change the
// way the primary colour does; the fixed ones are made once.

#include <QColor>
#include <QFont>
#include <QString>

#include <string_view>

class QWidget;

namespace murmurel::Design {

namespace Font {
QFont title();       // 16, semibold
QFont headline();    // 14, medium
QFont body();        // 13, regular
QFont bodyMedium();  // 13, medium
QFont caption();     // 11, regular
QFont shortcut();    // 11, medium, monospaced
}  // namespace Font

namespace Color {
QColor primary();            // the palette's text colour
QColor secondary();          // primary at 0.6
QColor muted();              // primary at 0.45
QColor divider();            // primary at 0.1
QColor hoverBackground();    // primary at 0.06
QColor pressedBackground();  // primary at 0.1
QColor success();            // standard green
QColor warning();            // standard orange
QColor error();              // standard red
QColor recording();          // sRGB 1.0, 0.3, 0.25
QColor processing();         // the palette's accent (highlight) colour
QColor ready();              // sRGB 0.35, 0.85, 0.45
QColor brand();              // sRGB 91/255, 123/255, 153/255
}  // namespace Color

}  // namespace murmurel::Design

namespace murmurel {

// The desktop's standard text styles, as the pages that do not use the tokens name them.
namespace TextStyle {
QFont title2();       // 17
QFont headline();     // 13, bold
QFont subheadline();  // 11
QFont body();         // 13
QFont caption();      // 10
}  // namespace TextStyle

// The desktop's standard colours beside the tokens.
namespace StandardColor {
QColor secondaryLabel();     // the palette's text colour at 0.5
QColor controlBackground();  // the palette's base (the background of controls)
QColor accent();             // the palette's highlight
QColor red();                // the standard red, as Design::Color::error
}  // namespace StandardColor

// Sets `widget`'s text colour (the foreground roles of labels, buttons and text).
void setTextColor(QWidget& widget, const QColor& color);

// UTF-8 text as a QString.
inline QString toQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// `font` at `weight`.
QFont withWeight(QFont font, QFont::Weight weight);

}  // namespace murmurel
