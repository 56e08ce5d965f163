/*
 * Builds the tutorial page from two private drawing widgets and two row builders. A filled rounded
 * block holds the two numbered rows, a tinted block holds the Super key tips, and a centred button
 * calls the page's next-step callback. The row builders hand back the description labels through a
 * reference, so refresh can rewrite them later. The constructor fills the rows and leaves the tips
 * hidden. Each show the application makes reads the keys again and decides the tips with
 * showsFnTips.
 */
#include "ui/onboarding/hotkey_tutorial_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <utility>

#include "base/user_defaults.h"
#include "session/hotkey_display_names.h"
#include "ui/kit/buttons.h"
#include "ui/kit/design.h"
#include "ui/kit/symbol_icons.h"
#include "ui/onboarding/onboarding_page_layout.h"

namespace murmurel {
namespace {

// A rounded block filled with `fill`, with the default padding inside.
class FilledBlock final : public QWidget {
 public:
  FilledBlock(QColor fill, QWidget* parent) : QWidget(parent), fill_(std::move(fill)) {}

 protected:
  // Paints only the rounded fill, radius 12, with no border; the children lie over it at the
  // margins their layout sets.
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    painter.fillPath(path, fill_);
  }

 private:
  QColor fill_;
};

// The number in a brand-coloured circle, 28 across.
class NumberBadge final : public QWidget {
 public:
  // The fixed 28 by 28 size makes drawEllipse over rect() a circle.
  NumberBadge(int number, QWidget* parent) : QWidget(parent), number_(number) { setFixedSize(28, 28); }

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Design::Color::brand());
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(rect());
    QFont font = painter.font();
    font.setPixelSize(14);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignCenter, QString::number(number_));
  }

 private:
  int number_;
};

// The description label starts empty and is handed back through `description` for refresh to fill;
// the row's accessible name is the title alone.
QWidget* tutorialRow(int number, const QString& title, QLabel*& description, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  layout->addWidget(new NumberBadge(number, row), 0, Qt::AlignVCenter);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  column->addWidget(makeLabel(title, TextStyle::headline(), Design::Color::primary(), row));
  description = makeLabel(QString(), TextStyle::caption(), StandardColor::secondaryLabel(), row);
  description->setWordWrap(true);
  column->addWidget(description);
  layout->addLayout(column, 1);
  row->setAccessibleName(title);
  return row;
}

// The symbol is held at the top so it stays beside the first line when the text wraps.
QWidget* tipRow(std::string_view text, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(new SymbolImageView("info.circle", Design::Color::brand(), 14, row), 0, Qt::AlignTop);
  auto* label = makeLabel(toQString(text), TextStyle::caption(), StandardColor::secondaryLabel(), row);
  label->setWordWrap(true);
  layout->addWidget(label, 1);
  return row;
}

}  // namespace

bool HotkeyTutorialPage::showsFnTips(bool domainOpened, std::optional<std::int64_t> fnUsageType,
                                     std::string_view hotkeyModifier) {
  // With a desktop setting, an absent or zero usage turns the tips off whatever the key; otherwise
  // only the exact string "fn" shows them. Example: (true, 2, "fn") gives true, (true, none, "fn")
  // gives false through value_or(0), and "Fn" never matches.
  if (domainOpened && fnUsageType.value_or(0) == 0) return false;
  return hotkeyModifier == "fn";
}

HotkeyTutorialPage::HotkeyTutorialPage(const UserDefaults& defaults, std::function<void()> onNext, QWidget* parent)
    : QWidget(parent), defaults_(defaults), onNext_(std::move(onNext)) {
  setAccessibleName(QStringLiteral("How It Works"));
  QVBoxLayout* stack = makeOnboardingPageStack(*this);
  stack->addStretch(1);
  stack->addWidget(makeOnboardingHeading("keyboard.fill", QStringLiteral("How It Works"), std::nullopt, this));

  // The tutorialRow calls set quickDescription_ and longDescription_, which must exist before
  // refresh runs at the end of the constructor.
  auto* rows = new FilledBlock(StandardColor::controlBackground(), this);
  auto* rowsLayout = new QVBoxLayout(rows);
  rowsLayout->setContentsMargins(16, 16, 16, 16);
  rowsLayout->setSpacing(20);
  rowsLayout->addWidget(tutorialRow(1, QStringLiteral("Quick Dictation"), quickDescription_, rows));
  rowsLayout->addWidget(tutorialRow(2, QStringLiteral("Long Dictation"), longDescription_, rows));
  stack->addWidget(rows);

  QColor tint = Design::Color::brand();
  tint.setAlphaF(0.05F);
  tips_ = new FilledBlock(tint, this);
  auto* tipsLayout = new QVBoxLayout(tips_);
  tipsLayout->setContentsMargins(16, 16, 16, 16);
  tipsLayout->setSpacing(8);
  tipsLayout->addWidget(makeLabel(toQString(kFnTipTitle), withWeight(TextStyle::subheadline(), QFont::Medium),
                                  Design::Color::primary(), tips_));
  tipsLayout->addWidget(tipRow(kFnUsageTip, tips_));
  tipsLayout->addWidget(tipRow(kDictationShortcutTip, tips_));
  tips_->setAccessibleName(toQString(kFnTipTitle));
  tips_->hide();  // the first draw has no tips; appearing decides
  stack->addWidget(tips_);

  stack->addStretch(1);
  auto* start = makeButton(QStringLiteral("Get Started"), ButtonStyle::borderedProminent, ControlSize::large, this);
  // onNext_ may be empty; a press then does nothing.
  connect(start, &QPushButton::clicked, this, [this] {
    if (onNext_) onNext_();
  });
  stack->addWidget(start, 0, Qt::AlignHCenter);
  // Gives both rows their text before the first show; the tips are left to showEvent.
  refresh();
}

QString HotkeyTutorialPage::quickDictationText() const { return quickDescription_->text(); }
QString HotkeyTutorialPage::longDictationText() const { return longDescription_->text(); }
bool HotkeyTutorialPage::fnTipsShown() const { return !tips_->isHidden(); }

void HotkeyTutorialPage::refresh() {
  // The accessible names copy the text, so a screen reader announces the same key names that are
  // shown.
  const QString quick = toQString("Hold " + holdKeyDisplayName(defaults_) + " to record, release to transcribe");
  const QString hands =
      toQString("Press " + handsFreeChordDisplayName(defaults_) + " to start, press again to stop");
  quickDescription_->setText(quick);
  quickDescription_->setAccessibleName(quick);
  longDescription_->setText(hands);
  longDescription_->setAccessibleName(hands);
}

void HotkeyTutorialPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A spontaneous show comes from the window system, for example when a minimized window is
  // restored, and changes nothing. Only a show the application makes reads the keys again, so a
  // key changed elsewhere appears after a hide and show.
  if (event->spontaneous()) return;
  refresh();
  // Linux desktops keep no setting for what the Super key does when held: the tips
  // depend on the hold-to-talk key alone.
  tips_->setVisible(showsFnTips(false, std::nullopt, defaults_.value(settings::kHotkeyModifier)));
}

}  // namespace murmurel
