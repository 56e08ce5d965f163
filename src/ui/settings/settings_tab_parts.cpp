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

QPushButton* makeTabButton(const QString& title, TabButtonStyle style, const char* symbol, QWidget* parent) {
  auto* button = new QPushButton(parent);
  setTabButtonTitle(*button, title);
  button->setCursor(Qt::PointingHandCursor);
  QColor tint = Design::Color::primary();
  switch (style) {
    case TabButtonStyle::borderedProminent: {
      tint = Qt::white;
      QPalette palette = button->palette();
      palette.setColor(QPalette::Button, StandardColor::accent());
      palette.setColor(QPalette::ButtonText, Qt::white);
      button->setPalette(palette);
      button->setDefault(false);
      break;
    }
    case TabButtonStyle::bordered:
      break;
    case TabButtonStyle::plain:
      button->setFlat(true);
      break;
  }
  if (symbol != nullptr && *symbol != '\0') button->setIcon(symbolIcon(symbol, tint, 14));
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return button;
}

QPushButton* makeFullWidthTabButton(const QString& title, TabButtonStyle style, const char* symbol, QWidget* parent) {
  QPushButton* button = makeTabButton(title, style, symbol, parent);
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return button;
}

void setTabButtonTitle(QPushButton& button, const QString& title) {
  // Shown as written: an ampersand is no mnemonic here.
  button.setText(QString(title).replace(QLatin1Char('&'), QStringLiteral("&&")));
  button.setAccessibleName(title);
}

void tintTabButton(QPushButton& button, const QColor& color, const char* symbol) {
  QPalette palette = button.palette();
  palette.setColor(QPalette::ButtonText, color);
  button.setPalette(palette);
  if (symbol != nullptr && *symbol != '\0') button.setIcon(symbolIcon(symbol, color, 14));
}

}  // namespace murmurel
