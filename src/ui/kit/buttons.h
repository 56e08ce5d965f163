#pragma once

// Push buttons in the desktop-neutral looks the windows name: bordered, bordered and
// prominent (filled with the accent colour, the window's main action), and plain (text
// only, like a link); in four control sizes. Every button's accessible name is its title.

#include <QPushButton>
#include <QString>

namespace murmurel {

enum class ButtonStyle { bordered, borderedProminent, plain };
enum class ControlSize { mini, small, regular, large };

QPushButton* makeButton(const QString& title, ButtonStyle style, ControlSize size, QWidget* parent = nullptr);

// Sets the title and the accessible name together.
void setButtonTitle(QPushButton& button, const QString& title);

}  // namespace murmurel
