/*
 * `arrange` does the placement as pure arithmetic on sizes. The QLayout overrides collect the
 * visible items' size hints through `itemSizes`, run `arrange` on the width inside the margins and
 * add the margins back. heightForWidth, sizeHint, minimumSize and setGeometry all use the same
 * rule, so the height they ask for matches where items land. The layout owns its items and deletes
 * them when it goes.
 */
#include "ui/kit/flow_layout.h"

#include <QWidget>

#include <algorithm>
#include <cmath>
#include <limits>

namespace murmurel {

FlowLayout::Arrangement FlowLayout::arrange(std::optional<qreal> availableWidth, const std::vector<QSizeF>& sizes,
                                            qreal spacing) {
  // With no width, every item fits, and everything lands in one row.
  const qreal width = availableWidth.value_or(std::numeric_limits<qreal>::infinity());
  Arrangement result;
  result.frames.reserve(sizes.size());
  qreal x = 0;
  qreal y = 0;
  qreal rowHeight = 0;
  for (const QSizeF& size : sizes) {
    // x already holds the spacing after the previous item; an item ending exactly on
    // the edge stays in the row.
    if (x > 0 && x + size.width() > width) {
      y += rowHeight + spacing;
      x = 0;
      rowHeight = 0;
    }
    result.frames.emplace_back(QPointF(x, y), size);
    rowHeight = std::max(rowHeight, size.height());
    x += size.width() + spacing;
  }
  // The width is the one given, not the extent of the items. An open width stays infinite.
  result.size = QSizeF(width, y + rowHeight);
  return result;
}

FlowLayout::FlowLayout(qreal spacing, QWidget* parent) : QLayout(parent), spacing_(spacing) {
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

int FlowLayout::count() const { return static_cast<int>(items_.size()); }

QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

bool FlowLayout::hasHeightForWidth() const { return true; }

std::vector<QSizeF> FlowLayout::itemSizes(std::vector<QLayoutItem*>* items) const {
  std::vector<QSizeF> sizes;
  for (QLayoutItem* item : items_) {
    // A hidden widget counts as empty and gets no frame.
    if (item->isEmpty()) continue;
    sizes.emplace_back(item->sizeHint());
    // Collected in the same order as the sizes, so frame i belongs to item i.
    if (items != nullptr) items->push_back(item);
  }
  return sizes;
}

QSize FlowLayout::withMargins(QSizeF size) const {
  const QMargins margins = contentsMargins();
  // Fractional sizes round up so nothing is cut.
  return QSize(static_cast<int>(std::ceil(size.width())) + margins.left() + margins.right(),
               static_cast<int>(std::ceil(size.height())) + margins.top() + margins.bottom());
}

int FlowLayout::heightForWidth(int width) const {
  const QMargins margins = contentsMargins();
  // Margins wider than the width leave zero, where every item gets its own row.
  const qreal inner = std::max(0, width - margins.left() - margins.right());
  const Arrangement arrangement = arrange(inner, itemSizes(nullptr), spacing_);
  return withMargins(QSizeF(0, arrangement.size.height())).height();
}

QSize FlowLayout::sizeHint() const {
  const auto sizes = itemSizes(nullptr);
  const Arrangement arrangement = arrange(std::nullopt, sizes, spacing_);
  qreal right = 0;
  // The open width is infinite, so the width asked for is the right edge of the last item in the
  // single row.
  for (const QRectF& frame : arrangement.frames) right = std::max(right, frame.right());
  return withMargins(QSizeF(right, arrangement.size.height()));
}

QSize FlowLayout::minimumSize() const {
  qreal widest = 0;
  for (const QSizeF& size : itemSizes(nullptr)) widest = std::max(widest, size.width());
  const QMargins margins = contentsMargins();
  return QSize(static_cast<int>(std::ceil(widest)) + margins.left() + margins.right(),
               heightForWidth(static_cast<int>(std::ceil(widest)) + margins.left() + margins.right()));
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const QRect inner = rect.marginsRemoved(contentsMargins());
  std::vector<QLayoutItem*> items;
  const Arrangement arrangement = arrange(qreal(inner.width()), itemSizes(&items), spacing_);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const QRectF& frame = arrangement.frames[i];
    // toPoint and toSize round the fractional frame to whole pixels, placed inside the margins.
    items[i]->setGeometry(QRect(inner.topLeft() + frame.topLeft().toPoint(), frame.size().toSize()));
  }
}

}  // namespace murmurel
