#pragma once

#include <QLayout>
#include <QList>
#include <QRectF>
#include <QSizeF>

#include <optional>
#include <vector>

namespace murmurel {

// A row of items that wraps onto the next row when the next item would pass the width
// it is given; the chips of the custom-words list. Items keep their ideal size (their
// size hint): they are never squeezed. Each row's items share its top edge; the same
// spacing lies between neighbours and between rows. The first item of a row stays
// there even when it alone is wider than the row, and then overflows.
class FlowLayout final : public QLayout {
 public:
  struct Arrangement {
    QSizeF size;  // the available width (infinite when open), the rows' height
    std::vector<QRectF> frames;  // one per item, in item order
    bool operator==(const Arrangement&) const = default;
  };

  // Places items of `sizes` in rows of `availableWidth` (none: no limit).
  static Arrangement arrange(std::optional<qreal> availableWidth, const std::vector<QSizeF>& sizes, qreal spacing);

  explicit FlowLayout(qreal spacing, QWidget* parent = nullptr);
  ~FlowLayout() override;

  qreal flowSpacing() const { return spacing_; }

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  // One row of every item: the width the layout would like.
  QSize sizeHint() const override;
  // The widest item: narrower, an item would be cut.
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  // The visible items (a hidden widget takes no place) and their ideal sizes.
  std::vector<QSizeF> itemSizes(std::vector<QLayoutItem*>* items) const;
  QSize withMargins(QSizeF size) const;

  QList<QLayoutItem*> items_;
  qreal spacing_;
};

}  // namespace murmurel
