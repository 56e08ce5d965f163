/*
 * Builds the setup window's troubleshooting page. troubleshootTips turns a permission manager's
 * diagnosis into an ordered list of tips, TroubleshootItem draws one tip as a rounded card with a
 * symbol, title, description and optional button, and TroubleshootPage lays out a back button, a
 * heading and a scrollable list of those cards. The page registers an observer on the permission
 * manager in its constructor and removes it in its destructor. Each published change reruns
 * showTips, which drops the current cards and builds new ones from a fresh diagnose().
 */
#include "ui/onboarding/troubleshoot_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <utility>

#include "ui/kit/design.h"
#include "ui/kit/symbol_icons.h"
#include "ui/settings/settings_tab_parts.h"

namespace murmurel {
namespace {

using Severity = TroubleshootItem::Severity;

// Word wrap lets long advice break across lines, and the accessible name is the text itself, so a
// tip's label can be found by what it says.
QLabel* makeTipLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  QLabel* label = makeTabLabel(text, font, color, parent);
  label->setWordWrap(true);
  label->setAccessibleName(text);
  return label;
}

}  // namespace

// The order is the order of the pushes: the three conditional tips fall between and around the two
// standing ones. An empty diagnosis gives two tips and a full one gives five; with only
// eventTapFailed set the list is accessibility, listener, logs.
std::vector<TroubleshootTip> troubleshootTips(const PermissionManager::Diagnosis& diagnosis) {
  std::vector<TroubleshootTip> tips;
  if (diagnosis.isRunningFromDiskImage) {
    tips.push_back({"externaldrive.fill", "Running from a temporary mount",
                    "Murmurel runs from an AppImage's mount or a temporary folder, whose path changes from run to "
                    "run. Install it or move it to a folder of its own, then reopen it.",
                    Severity::warning});
  }
  // Pushed unconditionally, so every list holds at least two tips.
  tips.push_back({"accessibility", "Accessibility still missing?",
                  "Turn on assistive technologies in your desktop's accessibility settings (or press Grant), then "
                  "come back to this window. There is no list of allowed apps to add Murmurel to.",
                  Severity::info});
  if (diagnosis.eventTapFailed) {
    tips.push_back({"arrow.clockwise", "Permission granted but not working",
                    "Another program may hold one of Murmurel's keys. Quit Murmurel completely from its tray menu "
                    "and reopen it.",
                    Severity::warning});
  }
  if (diagnosis.likelyMissingFromAccessibilityList) {
    tips.push_back({"building.2.fill", "Work computer?",
                    "IT may restrict accessibility permissions. Contact your IT department.", Severity::info});
  }
  // The trailing true sets sendsLogs. Only this tip has it, and it is always pushed last, so the
  // final tip is the one that gets the Send Logs button.
  tips.push_back({"envelope.fill", "Still having issues?", "Send diagnostic logs to help us investigate.",
                  Severity::info, true});
  return tips;
}

TroubleshootItem::TroubleshootItem(std::string icon, const QString& title, const QString& description,
                                   Severity severity, std::function<void()> action, std::optional<QString> actionLabel,
                                   std::optional<QString> actionUnavailable, QWidget* parent)
    : QWidget(parent), icon_(std::move(icon)), severity_(severity) {
  // The title becomes the card's accessible name, which is what callers of the page's items() read
  // to learn which tips are listed.
  setAccessibleName(title);
  setAccessibleDescription(description);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(12, 12, 12, 12);
  stack->setSpacing(8);
  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  // Severity picks the symbol's colour: the warning colour for warnings, the muted one for info.
  // background() makes the same split for the card's fill.
  const QColor symbolColor = severity == Severity::warning ? Design::Color::warning() : Design::Color::muted();
  auto* symbol = new SymbolImageView(icon_, symbolColor, 14, this);
  // The " symbol" suffix keeps the symbol's accessible name distinct from the title label, whose
  // name is the bare title.
  symbol->setAccessibleName(title + QStringLiteral(" symbol"));
  header->addWidget(symbol, 0, Qt::AlignVCenter);
  header->addWidget(makeTipLabel(title, TextStyle::headline(), Design::Color::primary(), this), 1);
  stack->addLayout(header);
  stack->addWidget(makeTipLabel(description, TextStyle::caption(), StandardColor::secondaryLabel(), this));
  // The button only with both its action and its label.
  if (action && actionLabel) {
    QPushButton* button = makeButton(*actionLabel, ButtonStyle::bordered, ControlSize::small, this);
    setTabButtonTitle(*button, *actionLabel);
    // The card is the connection's context, so the action can no longer be called once the card is
    // destroyed.
    connect(button, &QPushButton::clicked, this, std::move(action));
    stack->addWidget(button, 0, Qt::AlignLeft);
    if (actionUnavailable) {
      // A disabled button emits no clicked signal, so the connected action cannot run from it.
      button->setEnabled(false);
      QLabel* why = makeTipLabel(*actionUnavailable, TextStyle::caption(), StandardColor::secondaryLabel(), this);
      // Renamed from its sentence to "<label> unavailable", so the explanation can be found under
      // a fixed name whatever it says.
      why->setAccessibleName(*actionLabel + QStringLiteral(" unavailable"));
      stack->addWidget(why);
    }
  }
}

// Info cards use the controls' background. Warning cards use the warning colour at alpha 0.1, a
// faint tint of the same colour as their symbol.
QColor TroubleshootItem::background() const {
  if (severity_ == Severity::info) return StandardColor::controlBackground();
  QColor color = Design::Color::warning();
  color.setAlphaF(0.1F);
  return color;
}

void TroubleshootItem::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath box;
  // Only the rounded rectangle with radius 8 is filled; the child labels and button draw over it.
  box.addRoundedRect(QRectF(rect()), 8, 8);
  painter.fillPath(box, background());
}

TroubleshootPage::TroubleshootPage(PermissionManager& permissions, std::function<void()> onBack,
                                   std::function<void()> openIssueReport, std::optional<QString> uploadUnavailable,
                                   QWidget* parent)
    : QWidget(parent),
      permissions_(permissions),
      openIssueReport_(std::move(openIssueReport)),
      uploadUnavailable_(std::move(uploadUnavailable)) {
  setAccessibleName(QStringLiteral("Troubleshooting"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(24);

  // Back: the symbol alone; assistive tools read its name.
  auto* top = new QHBoxLayout();
  // An empty title leaves the chevron alone on the button; the accessible name "Back" tells
  // assistive tools what it does.
  QPushButton* back = makeTabButton(QString(), ButtonStyle::plain, "chevron.left", this);
  back->setAccessibleName(QStringLiteral("Back"));
  // onBack may be empty, so the click only calls it when it holds a target.
  connect(back, &QPushButton::clicked, this, [onBack = std::move(onBack)] {
    if (onBack) onBack();
  });
  top->addWidget(back);
  top->addStretch(1);
  column->addLayout(top);

  auto* heading = new QVBoxLayout();
  heading->setSpacing(12);
  heading->addWidget(new SymbolImageView("wrench.and.screwdriver.fill", Design::Color::warning(), 40, this), 0,
                     Qt::AlignHCenter);
  QLabel* title = makeTabLabel(QStringLiteral("Troubleshooting"), withWeight(TextStyle::title2(), QFont::DemiBold),
                               Design::Color::primary(), this);
  heading->addWidget(title, 0, Qt::AlignHCenter);
  column->addLayout(heading);

  auto* scroll = new QScrollArea(this);
  // A resizable widget stretches the list to the viewport's width, and with the horizontal bar
  // off, long tips wrap instead of scrolling sideways.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* list = new QWidget(scroll);
  tips_ = new QVBoxLayout(list);
  tips_->setContentsMargins(12, 12, 12, 12);
  tips_->setSpacing(20);
  // The trailing stretch keeps the cards packed at the top; showTips inserts each card just before
  // it.
  tips_->addStretch(1);
  scroll->setWidget(list);
  column->addWidget(scroll, 1);

  // The lambda captures this, so the observer must be removed before the page goes; the destructor
  // does that with the stored id.
  observer_ = permissions_.observeChanges([this] { showTips(); });
  showTips();
}

// Without this removal the manager could call showTips on a destroyed page, which is why the
// manager must outlive the page.
TroubleshootPage::~TroubleshootPage() { permissions_.removeObserver(observer_); }

std::vector<TroubleshootItem*> TroubleshootPage::items() const { return items_; }

void TroubleshootPage::showTips() {
  for (TroubleshootItem* item : items_) {
    tips_->removeWidget(item);
    // The card leaves the layout at once but is deleted later, through the event loop.
    item->deleteLater();
  }
  // Cleared now, so items() reports only the new cards even while the old widgets await deletion.
  items_.clear();

  QWidget* list = tips_->parentWidget();
  for (const TroubleshootTip& tip : troubleshootTips(permissions_.diagnose())) {
    std::function<void()> action;
    std::optional<QString> label;
    std::optional<QString> unavailable;
    if (tip.sendsLogs) {
      // The check is made at click time, so an empty openIssueReport or a given uploadUnavailable
      // never opens the report, even if the button were clicked.
      action = [this] {
        if (openIssueReport_ && !uploadUnavailable_) openIssueReport_();
      };
      label = QStringLiteral("Send Logs");
      unavailable = uploadUnavailable_;
    }
    auto* item = new TroubleshootItem(tip.icon, QString::fromStdString(tip.title), QString::fromStdString(tip.description),
                                      tip.severity, std::move(action), std::move(label), std::move(unavailable), list);
    // count() - 1 is the stretch's index, so the stretch stays last and the cards keep the tips'
    // order. With only the stretch, count is 1 and the first card goes in at 0; the second then
    // goes in at 1.
    tips_->insertWidget(tips_->count() - 1, item);
    // Shown explicitly, since showTips reruns while the list may already be on screen.
    item->show();
    items_.push_back(item);
  }
}

}  // namespace murmurel
