/*
 * Builds the widgets the setup pages share: the page column, a heading of symbol, title and
 * optional subtitle, plain labels, a card that paints its own rounded background, and a padded
 * divider line. Each builder creates a widget or layout and hands it back. A widget made without a
 * parent becomes owned once the caller adds it to a layout or parent. The card is the only type
 * here; its paintEvent draws the background, and its rows are added through rows().
 */
#include "ui/onboarding/onboarding_page_layout.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/kit/design.h"
#include "ui/kit/symbol_icons.h"

namespace murmurel {
namespace {

// The desktop-neutral "standard padding" around cards and between their rows' edges.
constexpr int kStandardPadding = 16;

}  // namespace

QVBoxLayout* makeOnboardingPageStack(QWidget& page) {
  auto* stack = new QVBoxLayout(&page);
  // The page has 32 pixels on each side and 24 between sections; the heading and the card add
  // their own inner spacing.
  stack->setContentsMargins(32, 32, 32, 32);
  stack->setSpacing(24);
  // With this alignment the sections sit centred at their preferred width instead of being
  // stretched across the page.
  stack->setAlignment(Qt::AlignHCenter);
  return stack;
}

QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  setTextColor(*label, color);
  // The accessible name is copied once, so a caller that later changes the label's text must
  // update the name as well.
  label->setAccessibleName(text);
  return label;
}

QWidget* makeOnboardingHeading(const std::string& symbol, const QString& title,
                               const std::optional<QString>& subtitle, QWidget* parent) {
  auto* heading = new QWidget(parent);
  auto* stack = new QVBoxLayout(heading);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(12);
  // The symbol view is parented to `heading` directly; the label helpers make their labels without
  // a parent, and adding them to `stack` reparents them.
  stack->addWidget(new SymbolImageView(symbol, Design::Color::brand(), 48, heading), 0, Qt::AlignHCenter);
  auto* titleLabel = makeLabel(title, withWeight(TextStyle::title2(), QFont::DemiBold), Design::Color::primary());
  titleLabel->setAlignment(Qt::AlignHCenter);
  stack->addWidget(titleLabel, 0, Qt::AlignHCenter);
  if (subtitle) {
    auto* line = makeLabel(*subtitle, TextStyle::subheadline(), StandardColor::secondaryLabel());
    line->setAlignment(Qt::AlignHCenter);
    line->setWordWrap(true);
    // The subtitle is added without an alignment flag, so it takes the full width and wraps, while
    // setAlignment centres each wrapped line.
    stack->addWidget(line);
  }
  heading->setAccessibleName(title);
  return heading;
}

OnboardingCard::OnboardingCard(int spacing, QWidget* parent) : QWidget(parent) {
  rows_ = new QVBoxLayout(this);
  rows_->setContentsMargins(kStandardPadding, kStandardPadding, kStandardPadding, kStandardPadding);
  rows_->setSpacing(spacing);
}

void OnboardingCard::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // Insetting by half a pixel keeps the antialiased edge of the rounded rectangle inside the
  // widget, so it is not clipped.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  painter.fillPath(path, StandardColor::controlBackground());
}

QWidget* makeOnboardingDivider(QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* row = new QHBoxLayout(holder);
  // The line is indented by the card's 16-pixel padding at both ends, so it lines up with the
  // card's rows.
  row->setContentsMargins(kStandardPadding, 0, kStandardPadding, 0);
  auto* line = new QWidget(holder);
  line->setFixedHeight(1);
  // The line widget is empty, so it only appears because autoFillBackground paints the palette's
  // Window colour across its one-pixel height.
  line->setAutoFillBackground(true);
  QPalette palette = line->palette();
  palette.setColor(QPalette::Window, Design::Color::divider());
  line->setPalette(palette);
  row->addWidget(line);
  return holder;
}

}  // namespace murmurel
