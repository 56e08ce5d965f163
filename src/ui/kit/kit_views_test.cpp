// The shared views of the kit: the titled card, the empty-state note, the progress ring,
// the symbol pictures and the tokens that follow the palette.

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ui/kit/circular_progress.h"
#include "ui/kit/design.h"
#include "ui/kit/empty_state_view.h"
#include "ui/kit/frosted_section_view.h"
#include "ui/kit/symbol_icons.h"
#include "ui/test_support/qt_widgets_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

// Each test needs a widgets application. SetUp skips the test whenever ensureWidgetsApplication
// returns false.
class KitViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ensureWidgetsApplication()) GTEST_SKIP() << "another Qt application runs in this process";
  }

  // Resizing first lets the layout and the paint both use the requested size. The white fill is
  // what translucent parts are composed against, and only DrawChildren is passed, so the widget's
  // window background is not painted over it.
  static QImage render(QWidget& widget, QSize size) {
    widget.resize(size);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
  }
};

// Builds one card per case and checks which header parts exist and where the content sits.
TEST_F(KitViewsTest, TheCardsHeaderIsThereOnlyWithATitleAndTheIconOnlyWithOne) {
  struct Case {
    std::optional<QString> title;
    std::optional<std::string> icon;
    bool header;
    bool iconShown;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, false},
      {std::nullopt, "gear", false, false},  // an icon alone makes no header
      {QStringLiteral("General"), std::nullopt, true, false},
      {QStringLiteral("Required Permissions"), "lock.shield", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title.value_or("(no title)").toStdString());
    // The label is created without a parent; the card reparents it, so Qt deletes it along with
    // the card at the end of each iteration.
    auto* content = new QLabel(QStringLiteral("row"));
    FrostedSectionView card(c.title, c.icon, content);
    // Showing the card and processing events lets the layout assign geometry before positions are
    // read.
    card.resize(300, 200);
    card.show();
    QApplication::processEvents();
    EXPECT_EQ(card.header() != nullptr, c.header);
    EXPECT_EQ(card.iconView() != nullptr, c.iconShown);
    // QRect::bottom() is top + height − 1, hence the + 1. For a header at y 16 with height 20,
    // bottom() is 35 and the content should sit at 35 + 1 + 12 = 48.
    if (c.header) {
      EXPECT_EQ(card.titleLabel()->text(), *c.title);
      EXPECT_EQ(card.accessibleName(), *c.title);
      // The content follows the header after the spacing.
      EXPECT_EQ(content->y(), card.header()->geometry().bottom() + 1 + FrostedSectionView::kSpacing);
    } else {
      // Without a header, the content starts right at the top padding of 16.
      EXPECT_EQ(content->y(), FrostedSectionView::kPadding);
    }
    // The content sits at the left padding and spans 300 − 2 × 16 = 268.
    EXPECT_EQ(content->x(), FrostedSectionView::kPadding);
    // The content spans the card inside its padding.
    EXPECT_EQ(content->width(), 300 - 2 * FrostedSectionView::kPadding);
    if (c.iconShown) {
      EXPECT_EQ(card.iconView()->symbol(), *c.icon);
    }
  }
}

// In a host 240 wide, the long note must fill the note's width, align left and wrap, so its label
// is taller than one line of its font.
TEST_F(KitViewsTest, ALongEmptyStateNoteWrapsAtTheLeadingEdgeAcrossTheWidth) {
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  auto* note = new EmptyStateView(QStringLiteral("No custom words yet. Add names, jargon or anything the recognizer "
                                                 "keeps getting wrong, and they will be spelled the way you want."));
  layout->addWidget(note);
  host.resize(240, 200);
  host.show();
  QApplication::processEvents();
  EXPECT_EQ(note->label()->x(), 0);
  EXPECT_EQ(note->label()->width(), note->width());
  EXPECT_TRUE(note->label()->alignment() & Qt::AlignLeft);
  EXPECT_TRUE(note->label()->wordWrap());
  EXPECT_GT(note->label()->height(), QFontMetrics(note->label()->font()).height());  // wrapped
}

// Counts the pixels near the processing colour in the left and right halves.
struct ArcPixels {
  int left = 0;
  int right = 0;
};

// A pixel counts when each of its channels is within 40 of the processing colour. The split is at
// width / 2, so in a 40-wide image columns 0 to 19 count as left and 20 to 39 as right.
ArcPixels arcPixels(const QImage& image) {
  const QColor accent = Design::Color::processing();
  ArcPixels count;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - accent.red()) < 40 && std::abs(c.green() - accent.green()) < 40 &&
          std::abs(c.blue() - accent.blue()) < 40) {
        (x < image.width() / 2 ? count.left : count.right)++;
      }
    }
  }
  return count;
}

// At 0 no right-half pixel matches, so the track is not drawn in the processing colour. At 0.5 the
// arc runs from the top clockwise to the bottom, so it fills the right half and touches the left
// only at its ends. At 1 both halves fill.
TEST_F(KitViewsTest, TheProgressRingGrowsClockwiseFromTheTop) {
  CircularProgress ring(0);
  EXPECT_EQ(arcPixels(render(ring, QSize(40, 40))).right, 0);  // the track alone
  ring.setProgress(0.5);
  const ArcPixels half = arcPixels(render(ring, QSize(40, 40)));
  EXPECT_GT(half.right, 20);
  EXPECT_LT(half.left, 3);  // the arc's ends touch the middle only
  ring.setProgress(1);
  const ArcPixels full = arcPixels(render(ring, QSize(40, 40)));
  EXPECT_GT(full.left, 20);
  EXPECT_GT(full.right, 20);
}

// Checks that names are unique, that 24 at ratio 2.0 gives 48 × 48, that every nearly opaque pixel
// has exactly the requested colour, and that each symbol inks more than 40 such pixels.
TEST_F(KitViewsTest, EverySymbolDrawsInTheColourAskedForAndUnknownNamesDrawNothing) {
  const QColor brand = Design::Color::brand();
  std::set<std::string_view> seen;
  for (const std::string_view name : symbolNames()) {
    SCOPED_TRACE(std::string(name));
    EXPECT_TRUE(seen.insert(name).second) << "named twice";
    const QImage image = symbolPixmap(name, brand, 24, 2.0).toImage();
    ASSERT_EQ(image.size(), QSize(48, 48));
    int inked = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // Partly transparent edge pixels pass through premultiplied rounding in tinted, so only
        // pixels with alpha of at least 250 are compared.
        if (c.alpha() < 250) continue;
        ++inked;
        EXPECT_EQ(c.rgb(), brand.rgb());
        // Returning ends the whole test at the first wrong pixel, so later symbols and the checks
        // after the loop are not run.
        if (c.rgb() != brand.rgb()) return;
      }
    }
    EXPECT_GT(inked, 40);
  }
  EXPECT_TRUE(symbolPixmap("no.such.symbol", brand, 24).isNull());

  // A sheet of every symbol with a card and a note, to look at.
  QWidget sheet;
  auto* column = new QVBoxLayout(&sheet);
  auto* grid = new QWidget;
  auto* rows = new QVBoxLayout(grid);
  QHBoxLayout* row = nullptr;
  int n = 0;
  for (const std::string_view name : symbolNames()) {
    if (n++ % 10 == 0) rows->addLayout(row = new QHBoxLayout);
    row->addWidget(new SymbolImageView(std::string(name), n % 2 ? brand : Design::Color::primary(), 28));
  }
  column->addWidget(new FrostedSectionView(QStringLiteral("Required Permissions"), "lock.shield", grid));
  column->addWidget(new EmptyStateView(QStringLiteral("No shortcuts yet")));
  sheet.resize(480, 360);
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(sheet), "kit-symbols").isEmpty());
  EXPECT_FALSE(hasSymbol("no.such.symbol"));
}

// In the 48-pixel drawing, the radius-10 disc becomes a radius of 20 around (24, 24). (8, 24) lies
// 16 from the centre, inside the disc, and (1, 1) lies about 32.5 away, outside it. (24, 24) on
// the x mark is where its two white strokes cross.
TEST_F(KitViewsTest, AFilledSymbolsInnerMarkIsAHole) {
  // The check inside the filled circle lets the background through.
  const QImage image = symbolPixmap("checkmark.circle.fill", Design::Color::success(), 48).toImage();
  const QImage ring = symbolPixmap("xmark.circle.fill", Design::Color::error(), 48).toImage();
  EXPECT_EQ(image.pixelColor(8, 24).alpha(), 255);       // the disc
  EXPECT_EQ(ring.pixelColor(24, 24).alpha(), 0);         // where the two strokes cross
  EXPECT_EQ(image.pixelColor(1, 1).alpha(), 0);          // outside the disc
}

// The Design colours are read while the dark palette is set. The palette is restored before any
// assertion, so a failure does not leave the dark palette in place for later tests.
TEST_F(KitViewsTest, ColoursDerivedFromThePrimaryFollowThePalette) {
  const QPalette saved = QApplication::palette();
  QPalette dark = saved;
  dark.setColor(QPalette::WindowText, Qt::white);
  QApplication::setPalette(dark);
  const QColor secondary = Design::Color::secondary();
  const QColor divider = Design::Color::divider();
  QApplication::setPalette(saved);
  // secondary keeps the window text colour and only changes its alpha, so here it is white at 0.6.
  // The divider has alpha 0.1, and brand is a fixed colour that ignores the palette.
  EXPECT_EQ(secondary.rgb(), QColor(Qt::white).rgb());
  EXPECT_NEAR(secondary.alphaF(), 0.6, 0.01);
  EXPECT_NEAR(divider.alphaF(), 0.1, 0.01);
  EXPECT_EQ(Design::Color::brand(), QColor(91, 123, 153));
}

}  // namespace
}  // namespace murmurel
