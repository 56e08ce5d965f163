/*
 * Paints a menu-style row button by hand and animates its press. It tracks hover itself so that
 * only one row among its siblings shows a highlight, and it provides helpers that list rows and
 * make a divider line. Both the pressed and released signals restart one QVariantAnimation from
 * the current scale, toward 0.98 or 1.0. The animation's values feed scale_, which paintEvent
 * applies around the row's centre. Hover comes from enter, leave and hide events, and entering a
 * row makes each sibling row recheck where the pointer is.
 */
#include "ui/status_menu/menu_button.h"

#include <QCursor>
#include <QEasingCurve>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include "ui/kit/design.h"
#include "ui/kit/symbol_icons.h"

namespace murmurel {
namespace {

// Used by both sizeHint and paintEvent, so the measured and painted layouts agree.
constexpr int kSymbolSize = 12;
constexpr int kSpacing = 8;

}  // namespace

MenuButton::MenuButton(std::string symbol, const QString& title, const QString& hint, bool isDestructive,
                       QWidget* parent, std::string trailingSymbol)
    : QAbstractButton(parent),
      symbol_(std::move(symbol)),
      hint_(hint),
      isDestructive_(isDestructive),
      trailingSymbol_(std::move(trailingSymbol)) {
  setText(title);
  setAccessibleName(title);
  setFont(Design::Font::bodyMedium());
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAttribute(Qt::WA_Hover);
  // Clicking a row never takes the keyboard focus from the widget that has it.
  setFocusPolicy(Qt::NoFocus);
  press_.setDuration(kPressAnimationMs);
  press_.setEasingCurve(QEasingCurve::OutCubic);
  QObject::connect(&press_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    scale_ = value.toDouble();
    update();
  });
  QObject::connect(this, &QAbstractButton::pressed, this, [this] {
    press_.stop();
    // Starting from the current scale means a release halfway through the shrink grows back from
    // where it reached, without a jump.
    press_.setStartValue(scale_);
    press_.setEndValue(0.98);
    press_.start();
  });
  QObject::connect(this, &QAbstractButton::released, this, [this] {
    press_.stop();
    press_.setStartValue(scale_);
    press_.setEndValue(1.0);
    press_.start();
  });
}

QColor MenuButton::backgroundColor() const {
  // isDown() is checked first, so a pressed row under the pointer shows the pressed colour.
  if (isDown()) return Design::Color::pressedBackground();
  if (isHovered_) return Design::Color::hoverBackground();
  return Qt::transparent;
}

QSize MenuButton::sizeHint() const {
  const QFontMetrics metrics(font());
  // Padding on both sides, symbol, gap and title; with no hint or chevron and a 60-pixel title
  // this gives 24+12+8+60 = 104.
  int width = 2 * kHorizontalPadding + kSymbolSize + kSpacing + metrics.horizontalAdvance(text());
  if (!hint_.isEmpty()) width += kSpacing + QFontMetrics(Design::Font::shortcut()).horizontalAdvance(hint_);
  // The chevron adds a gap and its fixed 10 pixels.
  if (!trailingSymbol_.empty()) width += kSpacing + 10;
  // The taller of the text line and the symbol, plus padding above and below; a 16-pixel line
  // gives 16+16 = 32.
  return {width, std::max(metrics.height(), kSymbolSize) + 2 * kVerticalPadding};
}

void MenuButton::enterEvent(QEnterEvent* event) {
  isHovered_ = true;
  update();
  // One row under the pointer at a time: the others drop a highlight they kept.
  if (QWidget* parent = parentWidget()) {
    // Only direct children, so rows inside nested containers keep their own state.
    for (MenuButton* sibling : menuRowsOf(*parent, Qt::FindDirectChildrenOnly)) {
      if (sibling != this) sibling->syncHoverWithPointer();
    }
  }
  QAbstractButton::enterEvent(event);
}

void MenuButton::leaveEvent(QEvent* event) {
  isHovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void MenuButton::hideEvent(QHideEvent* event) {
  // Shown again later, the row starts without a highlight until the pointer enters it.
  isHovered_ = false;
  QAbstractButton::hideEvent(event);
}

void MenuButton::syncHoverWithPointer() {
  // A hidden row never counts as hovered, wherever the pointer is.
  const bool over = isVisible() && rect().contains(mapFromGlobal(QCursor::pos()));
  // Repaints only when the highlight actually changes.
  if (over == isHovered_) return;
  isHovered_ = over;
  update();
}

void MenuButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box(rect());
  // Moving the origin to the centre, scaling, then moving back keeps the shrunken row centred in
  // place.
  painter.translate(box.center());
  painter.scale(scale_, scale_);
  painter.translate(-box.center());

  QPainterPath background;
  background.addRoundedRect(box, 6, 6);
  painter.fillPath(background, backgroundColor());

  const QColor labelColor = isDestructive_ ? Design::Color::error() : Design::Color::primary();
  int x = kHorizontalPadding;
  const int middle = height() / 2;
  const QPixmap symbol = symbolPixmap(symbol_, labelColor, kSymbolSize, devicePixelRatioF());
  // A null pixmap draws nothing, but x still advances past the symbol's slot, so the title stays
  // aligned with the other rows.
  if (!symbol.isNull()) painter.drawPixmap(QPoint(x, middle - kSymbolSize / 2), symbol);
  x += kSymbolSize + kSpacing;
  painter.setPen(labelColor);
  painter.setFont(font());
  const int right = width() - kHorizontalPadding;
  painter.drawText(QRect(x, 0, right - x, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  if (!hint_.isEmpty()) {
    painter.setPen(Design::Color::muted());
    painter.setFont(Design::Font::shortcut());
    // The hint uses the same rectangle as the title, aligned right instead of left.
    painter.drawText(QRect(x, 0, right - x, height()), Qt::AlignVCenter | Qt::AlignRight, hint_);
  }
  if (!trailingSymbol_.empty()) {
    const QPixmap chevron = symbolPixmap(trailingSymbol_, Design::Color::muted(), 10, devicePixelRatioF());
    // The 10-pixel chevron sits flush against the right padding, and the 5-pixel offset centres it
    // vertically.
    if (!chevron.isNull()) painter.drawPixmap(QPoint(right - 10, middle - 5), chevron);
  }
}

std::vector<MenuButton*> menuRowsOf(const QWidget& parent, Qt::FindChildOptions options) {
  std::vector<MenuButton*> rows;
  for (QAbstractButton* button : parent.findChildren<QAbstractButton*>(options)) {
    // The dynamic_cast keeps only actual MenuButton objects among the buttons found.
    if (auto* row = dynamic_cast<MenuButton*>(button)) rows.push_back(row);
  }
  return rows;
}

QWidget* makeMenuDivider(QWidget* parent) {
  auto* host = new QWidget(parent);
  auto* layout = new QHBoxLayout(host);
  // The 12-pixel side margins match the rows' horizontal padding.
  layout->setContentsMargins(12, 0, 12, 0);
  auto* line = new QWidget(host);
  line->setFixedHeight(1);
  // Filling the background with the palette's Window colour is what paints the 1-pixel line.
  line->setAutoFillBackground(true);
  QPalette palette = line->palette();
  palette.setColor(QPalette::Window, Design::Color::divider());
  line->setPalette(palette);
  layout->addWidget(line);
  return host;
}

}  // namespace murmurel
