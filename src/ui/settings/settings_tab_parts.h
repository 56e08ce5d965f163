#pragma once

// Pieces the Permissions, History, Diagnostics and About tabs share beside those of
// settings_widgets.h: labels in a font and colour of the tokens, and push buttons in the
// looks the tabs name, each with its title as its accessible name.

#include <QColor>
#include <QFont>
#include <QString>

#include "ui/kit/buttons.h"

class QLabel;
class QPushButton;
class QWidget;

namespace murmurel {

// Its accessible name is its text until the caller names it otherwise.
QLabel* makeTabLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent);
// The kit's button at the regular size; `symbol` names a picture of the kit's table
// (empty: none), tinted to suit the style.
QPushButton* makeTabButton(const QString& title, ButtonStyle style, const char* symbol, QWidget* parent);
// The same, stretched across the width it is offered.
QPushButton* makeFullWidthTabButton(const QString& title, ButtonStyle style, const char* symbol, QWidget* parent);
// Sets the title shown (an ampersand shows as one) and the accessible name together.
void setTabButtonTitle(QPushButton& button, const QString& title);
// Draws the button's title and symbol in `color` (the red of a destructive action).
void tintTabButton(QPushButton& button, const QColor& color, const char* symbol);

}  // namespace murmurel
