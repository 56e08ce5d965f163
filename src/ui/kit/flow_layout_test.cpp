// The wrapping row layout of the custom-words chips, as numbers and as a real layout.

#include "ui/kit/flow_layout.h"

#include <QWidget>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/test_support/qt_widgets_application.h"

namespace murmurel {
namespace {

// An item of a fixed ideal size.
class Chip final : public QWidget {
 public:
  Chip(QSize size, QWidget* parent) : QWidget(parent), size_(size) {}
  QSize sizeHint() const override { return size_; }

 private:
  QSize size_;
};

TEST(FlowLayout, ArrangesItemsInRowsByTheirIdealSizes) {
  constexpr qreal kInf = std::numeric_limits<qreal>::infinity();
  struct Case {
    std::string name;
    std::optional<qreal> width;
    std::vector<QSizeF> sizes;
    std::vector<QPointF> origins;
    QSizeF size;
  };
  const std::vector<Case> cases = {
      {"nothing", 100, {}, {}, {100, 0}},
      // 48 + 40 + 8 = 96, and 96 + 20 passes 100.
      {"third wraps", 100, {{40, 20}, {40, 20}, {20, 20}}, {{0, 0}, {48, 0}, {0, 28}}, {100, 48}},
      // 48 + 52 lands exactly on the edge: it stays.
      {"exact fit stays", 100, {{40, 20}, {52, 20}}, {{0, 0}, {48, 0}}, {100, 20}},
      {"oversize first stays and overflows", 100, {{150, 20}, {30, 20}}, {{0, 0}, {0, 28}}, {100, 48}},
      {"oversize later item starts a row", 100, {{40, 20}, {150, 20}}, {{0, 0}, {0, 28}}, {100, 48}},
      // The second row starts below the tallest of the first, tops aligned.
      {"mixed heights", 100, {{40, 10}, {40, 30}, {40, 20}, {40, 5}}, {{0, 0}, {48, 0}, {0, 38}, {48, 38}}, {100, 58}},
      {"unconstrained width is one row", std::nullopt, {{400, 20}, {400, 25}, {400, 10}}, {{0, 0}, {408, 0}, {816, 0}}, {kInf, 25}},
      {"zero width: every item its own row", 0, {{10, 10}, {10, 10}}, {{0, 0}, {0, 18}}, {0, 28}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto arranged = FlowLayout::arrange(c.width, c.sizes, 8);
    ASSERT_EQ(arranged.frames.size(), c.sizes.size());
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(arranged.frames[i].topLeft(), c.origins[i]) << "item " << i;
      EXPECT_EQ(arranged.frames[i].size(), c.sizes[i]) << "item " << i << " is never squeezed";
    }
    if (std::isinf(c.size.width())) {
      EXPECT_TRUE(std::isinf(arranged.size.width()));
    } else {
      EXPECT_EQ(arranged.size.width(), c.size.width());
    }
    EXPECT_EQ(arranged.size.height(), c.size.height());
  }
}

class FlowLayoutWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ensureWidgetsApplication()) GTEST_SKIP() << "another Qt application runs in this process";
  }
};

TEST_F(FlowLayoutWidgetTest, PlacesChildrenInsideItsRectangleAndAsksForTheHeightOfItsRows) {
  QWidget host;
  auto* layout = new FlowLayout(8, &host);
  layout->setContentsMargins(5, 7, 5, 7);
  std::vector<Chip*> chips;
  for (const QSize size : {QSize(40, 20), QSize(40, 30), QSize(20, 20), QSize(60, 10)}) {
    chips.push_back(new Chip(size, &host));
    layout->addWidget(chips.back());
    if (chips.size() == 1) {
      // A hidden chip takes no place.
      auto* hidden = new Chip(QSize(30, 30), &host);
      layout->addWidget(hidden);
      hidden->hide();
    }
  }

  ASSERT_TRUE(layout->hasHeightForWidth());
  // Inside the margins 100 wide: 40, 40 in the first row (30 high), 20 + 60 in the second.
  EXPECT_EQ(layout->heightForWidth(110), 7 + 30 + 8 + 20 + 7);
  // Without a limit everything sits in one row: the width the layout would like.
  EXPECT_EQ(layout->sizeHint(), QSize(5 + 40 + 8 + 40 + 8 + 20 + 8 + 60 + 5, 7 + 30 + 7));
  EXPECT_EQ(layout->minimumSize().width(), 5 + 60 + 5);

  host.resize(110, layout->heightForWidth(110));
  layout->activate();
  layout->setGeometry(host.rect());
  EXPECT_EQ(chips[0]->geometry(), QRect(5, 7, 40, 20));
  EXPECT_EQ(chips[1]->geometry(), QRect(53, 7, 40, 30));
  EXPECT_EQ(chips[2]->geometry(), QRect(5, 7 + 38, 20, 20));
  EXPECT_EQ(chips[3]->geometry(), QRect(33, 7 + 38, 60, 10));

  // Wider, the same children find room in one row.
  host.resize(300, 60);
  layout->setGeometry(host.rect());
  EXPECT_EQ(chips[3]->geometry(), QRect(5 + 40 + 8 + 40 + 8 + 20 + 8, 7, 60, 10));
}

}  // namespace
}  // namespace murmurel
