/*
 * Builds the shared pieces of the settings tabs: caption labels, margin-free columns, divider
 * rules, a scrolling page and a segmented picker. SettingsScrollPage puts a content widget inside
 * a scroll area, and that widget's vertical layout ends in a stretch; addSection inserts each
 * section just above the stretch, so sections stay at the top in the order added. SegmentedPicker
 * keeps segments_ and buttons_ as parallel vectors indexed alike. A click goes through setValue
 * and then tells chosen, while setValue alone changes only what is shown.
 */
#include "ui/settings/settings_widgets.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "ui/kit/design.h"

namespace murmurel {

QLabel* captionLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(Design::Font::caption());
  setTextColor(*label, Design::Color::secondary());
  // The policy first: setting one afterwards would drop the height-for-width that word
  // wrap asks for, and a wrapped text would get one line's height.
  label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  label->setWordWrap(true);
  return label;
}

QVBoxLayout* columnOf(QWidget* widget, int spacing) {
  auto* column = new QVBoxLayout(widget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  return column;
}

QFrame* dividerLine(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  // One pixel tall; a plain HLine frame draws in the palette's WindowText colour, which is set to
  // the divider token below.
  line->setFixedHeight(1);
  QPalette palette = line->palette();
  palette.setColor(QPalette::WindowText, Design::Color::divider());
  line->setPalette(palette);
  return line;
}

SettingsScrollPage::SettingsScrollPage(QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  // Resizable, so the content takes the viewport's width and wraps to it, with horizontal
  // scrolling turned off.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  content_ = new QWidget(scroll_);
  content_->setAutoFillBackground(false);
  stack_ = new QVBoxLayout(content_);
  stack_->setContentsMargins(20, 20, 20, 20);
  stack_->setSpacing(16);
  stack_->addStretch(1);
  scroll_->setWidget(content_);
  // Neither the content nor the viewport fills its background, so the window's own background
  // shows through the whole page.
  scroll_->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll_);
}

void SettingsScrollPage::addSection(QWidget* section) {
  // Before the stretch, which stays last.
  stack_->insertWidget(stack_->count() - 1, section);
}

SegmentedPicker::SegmentedPicker(const QString& accessibleName, std::vector<Segment> segments, QWidget* parent)
    : QWidget(parent), segments_(std::move(segments)) {
  setAccessibleName(accessibleName);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // Buttons are pushed in segment order, so buttons_[i] belongs to segments_[i]; every lookup
  // below relies on this.
  for (const Segment& segment : segments_) {
    auto* button = new QPushButton(segment.title, this);
    button->setCheckable(true);
    button->setAccessibleName(segment.title);
    if (!segment.toolTip.isEmpty()) button->setToolTip(segment.toolTip);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    row->addWidget(button);
    buttons_.push_back(button);
    // The value is captured by copy, so the slot needs no index into segments_.
    const std::string value = segment.value;
    // A checkable button toggles before clicked fires, so clicking a segment that is already on
    // would turn it off; setValue turns it back on, and chosen is told again with the same value.
    QObject::connect(button, &QPushButton::clicked, this, [this, value](bool) {
      setValue(value);
      if (chosen) chosen(value);
    });
  }
}

void SegmentedPicker::setValue(std::string_view value) {
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    // Keeps the button's signals quiet while setValue changes its check state.
    const QSignalBlocker blocker(buttons_[i]);
    // With segments "a", "b" and "c" and value "b", only the second button ends checked; a value
    // matching none leaves all three off.
    buttons_[i]->setChecked(segments_[i].value == value);
  }
}

std::optional<std::string> SegmentedPicker::value() const {
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    // Nothing is checked before the first setValue or click, so the result is empty until then.
    if (buttons_[i]->isChecked()) return segments_[i].value;
  }
  return std::nullopt;
}

QAbstractButton* SegmentedPicker::segment(std::string_view value) const {
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    if (segments_[i].value == value) return buttons_[i];
  }
  // nullptr when no segment carries that value.
  return nullptr;
}

}  // namespace murmurel
