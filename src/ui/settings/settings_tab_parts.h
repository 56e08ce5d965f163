#pragma once

// The pieces the settings tabs of this folder share: a scrolling page, labels in a font
// and colour of the tokens, the 1-pixel divider, and push buttons in the looks the tabs
// name, each with its title as its accessible name.

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace murmurel {

enum class TabButtonStyle { bordered, borderedProminent, plain };

// Fills `page` with a vertical scroll area (scroll bar shown) and answers the layout of
// its content: a vertical stack with `spacing`, inset 20 on every side.
QVBoxLayout* makeScrollingPage(QWidget& page, int spacing);

QLabel* makeTabLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent);
// A rule 1 pixel high across the width, in the divider colour.
QWidget* makeTabDivider(QWidget* parent);
// `symbol` names a picture of the kit's table (empty: none), tinted to suit the style.
QPushButton* makeTabButton(const QString& title, TabButtonStyle style, const char* symbol, QWidget* parent);
// The same, stretched across the width it is offered.
QPushButton* makeFullWidthTabButton(const QString& title, TabButtonStyle style, const char* symbol, QWidget* parent);
// Draws the button's title and symbol in `color` (the red of a destructive action).
void tintTabButton(QPushButton& button, const QColor& color, const char* symbol);

}  // namespace murmurel
