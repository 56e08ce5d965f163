/*
 * Builds the labels and push buttons that several settings tabs share, each carrying its text as
 * its accessible name. makeFullWidthTabButton only widens what makeTabButton makes, and
 * makeTabButton sets its title through setTabButtonTitle, so ampersand escaping and naming happen
 * in one place. tintTabButton recolours a button that already exists.
 */
#include "ui/settings/settings_tab_parts.h"

#include <QLabel>
#include <QPushButton>

#include "ui/kit/design.h"
#include "ui/kit/symbol_icons.h"

namespace murmurel {

QLabel* makeTabLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setAccessibleName(text);
  label->setFont(font);
  setTextColor(*label, color);
  return label;
}

QPushButton* makeTabButton(const QString& title, ButtonStyle style, const char* symbol, QWidget* parent) {
  QPushButton* button = makeButton(title, style, ControlSize::regular, parent);
  setTabButtonTitle(*button, title);
  // A prominent button's filled background gets a white icon; every other style gets the primary
  // colour.
  const QColor tint = style == ButtonStyle::borderedProminent ? QColor(Qt::white) : Design::Color::primary();
  // A null or empty symbol leaves the button without an icon.
  if (symbol != nullptr && *symbol != '\0') button->setIcon(symbolIcon(symbol, tint, 14));
  return button;
}

QPushButton* makeFullWidthTabButton(const QString& title, ButtonStyle style, const char* symbol, QWidget* parent) {
  QPushButton* button = makeTabButton(title, style, symbol, parent);
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return button;
}

void setTabButtonTitle(QPushButton& button, const QString& title) {
  // Shown as written: an ampersand is no mnemonic here.
  button.setText(QString(title).replace(QLatin1Char('&'), QStringLiteral("&&")));
  // The accessible name keeps the unescaped title: "Save & Quit" is shown and read as written,
  // while the text holds "Save && Quit".
  button.setAccessibleName(title);
}

void tintTabButton(QPushButton& button, const QColor& color, const char* symbol) {
  // The kit's looks are style sheets: the colour goes there too.
  button.setStyleSheet(button.styleSheet() + QStringLiteral("QPushButton { color: %1; }").arg(color.name()));
  if (symbol != nullptr && *symbol != '\0') button.setIcon(symbolIcon(symbol, color, 14));
}

}  // namespace murmurel
