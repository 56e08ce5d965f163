#include "ui/kit/frosted_section_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "ui/kit/design.h"
#include "ui/kit/symbol_icons.h"

namespace murmurel {

FrostedSectionView::FrostedSectionView(std::optional<QString> title, std::optional<std::string> icon,
                                       QWidget* content, QWidget* parent)
    : QWidget(parent), content_(content) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  stack->setSpacing(kSpacing);
  if (title) {
    header_ = new QWidget(this);
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    if (icon) {
      // The subheadline size: the symbol sits a little smaller than the title beside it.
      iconView_ = new SymbolImageView(*icon, Design::Color::secondary(), 13, header_);
      row->addWidget(iconView_, 0, Qt::AlignVCenter);
    }
    titleLabel_ = new QLabel(*title, header_);
    titleLabel_->setFont(Design::Font::headline());
    setTextColor(*titleLabel_, Design::Color::primary());
    row->addWidget(titleLabel_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    stack->addWidget(header_);
    setAccessibleName(*title);
  }
  if (content_ != nullptr) {
    content_->setParent(this);
    // The content takes the card's width; its own layout keeps its items at the left.
    stack->addWidget(content_);
  }
}

void FrostedSectionView::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -1.5);
  // A soft shadow one pixel below the card: black at 0.08, spread over a few rings to
  // stand for the blur.
  constexpr int kBlur = 3;
  for (int ring = kBlur; ring >= 1; --ring) {
    QPainterPath shadow;
    shadow.addRoundedRect(card.translated(0, 1).adjusted(-ring / 2.0, -ring / 2.0, ring / 2.0, ring / 2.0),
                          kCornerRadius + ring / 2.0, kCornerRadius + ring / 2.0);
    painter.fillPath(shadow, QColor(0, 0, 0, static_cast<int>(std::lround(255 * 0.08 / kBlur))));
  }
  // The frosted material: the window's own colour, mostly opaque, lightened a touch.
  QColor material = palette().color(QPalette::Window).lighter(104);
  material.setAlphaF(0.92F);
  QPainterPath path;
  path.addRoundedRect(card, kCornerRadius, kCornerRadius);
  painter.fillPath(path, material);
}

}  // namespace murmurel
