#pragma once

// The one table from the symbol names the windows use ("checkmark.circle.fill",
// "mic.fill", ...) to the pictures drawn for them: small monochrome vector drawings of
// our own, tinted with the colour each place asks for. Black in a drawing is the symbol;
// white punches holes into it (the check inside a filled circle).

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QWidget>

#include <string>
#include <string_view>
#include <vector>

namespace murmurel {

// Whether the table has a drawing for `name`.
bool hasSymbol(std::string_view name);
// Every name of the table, in the table's order.
std::vector<std::string_view> symbolNames();

// The symbol in `color`, `size` device-independent pixels square, drawn at
// `devicePixelRatio`; a null pixmap for a name the table lacks.
QPixmap symbolPixmap(std::string_view name, const QColor& color, int size, qreal devicePixelRatio = 1.0);
// The same as an icon for buttons, drawn at 1x and 2x.
QIcon symbolIcon(std::string_view name, const QColor& color, int size = 16);

// A symbol shown on its own, `size` pixels square, centred in whatever room it gets.
// It is a picture, not a control: assistive tools read it by its symbol name.
class SymbolImageView final : public QWidget {
 public:
  SymbolImageView(std::string name, QColor color, int size, QWidget* parent = nullptr);

  void setSymbol(std::string name, QColor color);
  const std::string& symbol() const { return name_; }
  const QColor& color() const { return color_; }

  QSize sizeHint() const override { return QSize(size_, size_); }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string name_;
  QColor color_;
  int size_;
};

}  // namespace murmurel
