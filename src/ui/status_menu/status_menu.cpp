/*
 * Builds the tray window's column and keeps it in step with a StatusMenuSource. The constructor
 * builds the ready content and the setup-incomplete view, shows one of them according to
 * statusMenuGateOpen, then subscribes to the source. Each notification, window activation and
 * showing runs refreshShown, which compares the new state with shown_ to decide whether to rebuild
 * the status row and whether to fetch recent entries. Entries arrive asynchronously through a weak
 * pointer to alive_ and rebuild the Recent Transcriptions submenu, whose actions copy an entry's
 * text to the clipboard; submenuPosition places that submenu beside the window.
 */
#include "ui/status_menu/status_menu.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/kit/buttons.h"
#include "ui/kit/circular_progress.h"
#include "ui/kit/design.h"
#include "ui/kit/symbol_icons.h"
#include "ui/status_menu/menu_button.h"
#include "ui/status_menu/simple_permission_status_view.h"

namespace murmurel {
namespace {

// Plain text format shows any markup in transcriptions and messages literally instead of rendering
// it.
QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  label->setTextFormat(Qt::PlainText);
  setTextColor(*label, color);
  return label;
}

// The trailing return covers a tone value outside the four named cases.
QColor toneColor(StatusIndicatorStyle::Tone tone) {
  switch (tone) {
    case StatusIndicatorStyle::Tone::ready:
      return Design::Color::ready();
    case StatusIndicatorStyle::Tone::recording:
      return Design::Color::recording();
    case StatusIndicatorStyle::Tone::processing:
      return Design::Color::processing();
    case StatusIndicatorStyle::Tone::error:
      return Design::Color::error();
  }
  return Design::Color::primary();
}

// A filled circle, optionally with a glow of its own colour.
class Dot final : public QWidget {
 public:
  // frame is the widget's fixed square size and diameter the disc's; the difference is room for
  // the glow, e.g. the status dot's 18 frame around a 12 disc leaves 3 pixels on each side for the
  // three rings.
  Dot(QColor color, int frame, int diameter, bool glow, QWidget* parent)
      : QWidget(parent), color_(std::move(color)), diameter_(diameter), glow_(glow) {
    setFixedSize(frame, frame);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    painter.setPen(Qt::NoPen);
    if (glow_) {
      // The shadow: the same colour at half opacity, radius 3, no offset.
      QColor halo = color_;
      // For a 12 disc the rings have radius 9, 8 and 7 and alpha 0.125, about 0.167 and 0.25,
      // drawn outermost first; each inner ring overlaps the outer ones, so the halo darkens toward
      // the disc, and radius 9 just reaches the 18 frame's edge.
      for (int ring = 3; ring >= 1; --ring) {
        halo.setAlphaF(0.5f / static_cast<float>(ring + 1));
        painter.setBrush(halo);
        painter.drawEllipse(centre, diameter_ / 2.0 + ring, diameter_ / 2.0 + ring);
      }
    }
    painter.setBrush(color_);
    painter.drawEllipse(centre, diameter_ / 2.0, diameter_ / 2.0);
  }

 private:
  QColor color_;
  int diameter_;
  bool glow_;
};

// The shape comes from statusIndicatorStyle: the idle dot ignores the style's width and height and
// uses its own 18 frame, while a symbol gets a fixed frame of the style's size, e.g. recording
// draws the waveform at 16 in a 24 by 20 frame.
QWidget* makeStatusIndicator(const DictationState& state, QWidget* parent) {
  const StatusIndicatorStyle style = statusIndicatorStyle(state);
  QWidget* mark = nullptr;
  if (style.drawing == StatusIndicatorStyle::Drawing::glowingDot) {
    // The dot is drawn at 12 with its glow around it; the frame gives the glow room.
    mark = new Dot(toneColor(style.tone), 18, 12, true, parent);
  } else {
    // The error triangle is drawn at 13 instead of 16 inside its 18 by 18 frame.
    const int size = style.symbol == "exclamationmark.triangle" ? 13 : 16;
    auto* symbol = new SymbolImageView(std::string(style.symbol), toneColor(style.tone), size, parent);
    symbol->setFixedSize(style.width, style.height);
    mark = symbol;
  }
  mark->setAccessibleName(QStringLiteral("Status indicator"));
  return mark;
}

// One row per model: a 12-pixel icon chosen by the phase, the title, a percentage while
// downloading, and below them the wrapped error text when the phase failed.
QWidget* makeModelRow(const QString& title, const ModelDownloadPhase& phase, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setAccessibleName(title);
  auto* column = new QVBoxLayout(row);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* line = new QHBoxLayout;
  line->setSpacing(8);
  QWidget* icon = nullptr;
  using Kind = ModelDownloadPhase::Kind;
  switch (phase.kind) {
    case Kind::notStarted:
      icon = new Dot(Design::Color::muted(), 12, 8, false, row);
      break;
    case Kind::downloading:
      icon = new CircularProgress(downloadFraction(phase.progress), row);
      icon->setFixedSize(12, 12);
      break;
    case Kind::loading:
      icon = new SymbolImageView("circle.dotted", Design::Color::processing(), 12, row);
      break;
    case Kind::complete:
      icon = new SymbolImageView("checkmark.circle.fill", Design::Color::success(), 12, row);
      break;
    case Kind::failed:
      icon = new SymbolImageView("xmark.circle.fill", Design::Color::error(), 12, row);
      break;
  }
  icon->setAccessibleName(title + " progress");
  line->addWidget(icon);
  line->addWidget(textLabel(title, Design::Font::caption(), Design::Color::secondary(), row));
  line->addStretch();
  if (phase.kind == Kind::downloading) {
    // Uses the same fraction as the progress ring, e.g. 0.437 shows 43%.
    auto* percent = textLabel(QString::fromStdString(downloadPercentText(downloadFraction(phase.progress))),
                              Design::Font::shortcut(), Design::Color::muted(), row);
    percent->setAccessibleName(title + " percent");
    line->addWidget(percent);
  }
  column->addLayout(line);
  if (phase.kind == Kind::failed) {
    auto* message = textLabel(toQString(phase.error), Design::Font::caption(), Design::Color::error(), row);
    message->setWordWrap(true);
    message->setAccessibleName(title + " error");
    column->addWidget(message);
  }
  return row;
}

}  // namespace

// alive_ holds a pointer to this menu; load callbacks keep only a weak reference to it.
StatusMenu::StatusMenu(StatusMenuSource& source, PermissionManager& permissions, StatusMenuActions actions,
                       QWidget* parent)
    : QWidget(parent),
      source_(source),
      permissions_(permissions),
      actions_(std::move(actions)),
      alive_(std::make_shared<StatusMenu*>(this)) {
  setAccessibleName(QStringLiteral("Status menu"));
  setFixedWidth(kWidth);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  // Must run before refresh, because refreshShown uses ready_, rawNotice_, reportIssue_ and the
  // status row host.
  buildReadyContent();
  root->addWidget(ready_);
  // Passes the member actions_, not the moved-from parameter, because the view keeps a reference
  // to it for its button handlers.
  permissionView_ = new SimplePermissionStatusView(permissions_, actions_, this);
  root->addWidget(permissionView_);
  root->addStretch();
  // Seeding shown_ and gateWasOpen_ and building the row once means the refresh just below finds
  // no status change and, with the menu not yet visible, loads nothing; the first showEvent loads
  // the entries when the gate is open.
  shown_ = source_.state();
  gateWasOpen_ = statusMenuGateOpen(shown_);
  ready_->setVisible(gateWasOpen_);
  permissionView_->setVisible(!gateWasOpen_);
  rebuildStatusRow(shown_);
  refresh();
  // Subscribes last, once every widget that refresh touches exists; the returned function ends the
  // subscription in the destructor.
  unsubscribe_ = source_.observe([this] { refresh(); });
}

// Nulls the pointer that alive_ holds first, so a load callback that still locks it finds null and
// drops its entries, then ends the subscription so the source stops calling refresh.
StatusMenu::~StatusMenu() {
  *alive_ = nullptr;
  if (unsubscribe_) unsubscribe_();
}

void StatusMenu::buildReadyContent() {
  ready_ = new QWidget(this);
  auto* column = new QVBoxLayout(ready_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Holds only the status row, which rebuildStatusRow deletes and replaces.
  statusRowHost_ = new QVBoxLayout;
  statusRowHost_->setContentsMargins(12, 12, 12, 12);
  column->addLayout(statusRowHost_);

  rawNotice_ = new QWidget(ready_);
  rawNotice_->setAccessibleName(QStringLiteral("Raw transcription used"));
  auto* notice = new QHBoxLayout(rawNotice_);
  notice->setContentsMargins(12, 0, 12, 4);
  notice->setSpacing(8);
  notice->addWidget(new SymbolImageView("wand.and.stars.inverse", Design::Color::muted(), 10, rawNotice_));
  notice->addWidget(
      textLabel(QStringLiteral("Raw transcription used"), Design::Font::caption(), Design::Color::muted(), rawNotice_));
  notice->addStretch();
  column->addWidget(rawNotice_);
  column->addWidget(makeMenuDivider(ready_));

  auto* items = new QVBoxLayout;
  items->setContentsMargins(0, 8, 0, 8);
  items->setSpacing(0);
  recentButton_ = new MenuButton("doc.on.doc", QStringLiteral("Recent Transcriptions"), {}, false, ready_,
                                 "chevron.right");
  // Owned by the button and popped up beside the window by openRecentMenu, not attached to the
  // button.
  recentMenu_ = new QMenu(recentButton_);
  recentMenu_->setAccessibleName(QStringLiteral("Recent Transcriptions"));
  QObject::connect(recentButton_, &QAbstractButton::clicked, this, [this] { openRecentMenu(); });
  // The submenu held the pointer: the rows learn where it is now.
  QObject::connect(recentMenu_, &QMenu::aboutToHide, this, [this] {
    for (MenuButton* row : menuRowsOf(*ready_)) row->syncHoverWithPointer();
  });
  items->addWidget(recentButton_);
  // Each item's handler keeps a pointer to a StatusMenuActions member and reads actions_ when
  // clicked, calling it only when it holds a function.
  auto add = [&](const char* symbol, const QString& title, const QString& hint, bool destructive,
                 std::function<void()> StatusMenuActions::*action) {
    auto* button = new MenuButton(symbol, title, hint, destructive, ready_);
    QObject::connect(button, &QAbstractButton::clicked, this, [this, action] {
      if (actions_.*action) (actions_.*action)();
    });
    items->addWidget(button);
    return button;
  };
  // Kept so refreshShown can hide Report Issue while there is no last transcription.
  reportIssue_ = add("exclamationmark.bubble", QStringLiteral("Report Issue"), {}, false,
                     &StatusMenuActions::openIssueReport);
  add("gear", QStringLiteral("Settings"), QStringLiteral("Ctrl+,"), false, &StatusMenuActions::openSettings);
  add("arrow.down.circle", QStringLiteral("Check for Updates"), {}, false, &StatusMenuActions::checkForUpdates);
  add("power", QStringLiteral("Quit"), QStringLiteral("Ctrl+Q"), true, &StatusMenuActions::quit);
  column->addLayout(items);
  // Before any load the submenu holds only the disabled "No recent transcriptions" and "View All
  // History...".
  rebuildRecentMenu();
}

bool StatusMenu::showsSetupIncomplete() const { return !permissionView_->isHidden(); }

// refreshShown returns true when it already requested entries, so the request here covers only the
// gate-open openings it skipped, e.g. the first one, when neither the gate nor the last
// transcription changed; with the gate open, each opening loads once.
void StatusMenu::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The hotkey settings change without telling anyone: each opening reads them again.
  if (!refreshShown() && statusMenuGateOpen(shown_)) loadRecentEntries();
}

bool StatusMenu::event(QEvent* event) {
  // A window that stays open (the desktop has no tray) reads them when it is used.
  if (event->type() == QEvent::WindowActivate) refresh();
  return QWidget::event(event);
}

void StatusMenu::refresh() { refreshShown(); }

// statusChanged covers every field the status row draws; a new last transcription alone does not
// rebuild the row and only feeds the notices and the load decision.
bool StatusMenu::refreshShown() {
  const StatusMenuState s = source_.state();
  const bool gateOpen = statusMenuGateOpen(s);
  const bool transcriptionChanged = s.lastTranscription != shown_.lastTranscription;
  const bool statusChanged = s.lifecycle != shown_.lifecycle || s.state != shown_.state ||
                             s.statusMessage != shown_.statusMessage ||
                             s.failureExplanation != shown_.failureExplanation ||
                             s.speechRecognitionPhase != shown_.speechRecognitionPhase ||
                             s.llmPhase != shown_.llmPhase || s.holdKeyName != shown_.holdKeyName;
  shown_ = s;
  ready_->setVisible(gateOpen);
  permissionView_->setVisible(!gateOpen);
  // The setup waits on the models as well as on the permissions: say why.
  const bool modelsWaitOnTheUser = s.lifecycle == LocalModelLifecycleState::needsRepair ||
                                   s.lifecycle == LocalModelLifecycleState::needsRelaunch ||
                                   s.lifecycle == LocalModelLifecycleState::blocked;
  // Called on every refresh even while the view is hidden; identical calls return early there.
  permissionView_->showModelNotice(modelsWaitOnTheUser, s.statusMessage, s.failureExplanation);
  // statusRow_ is null only before the first build.
  if (statusChanged || statusRow_ == nullptr) rebuildStatusRow(s);
  rawNotice_->setVisible(s.lastLLMBypassed && !s.lastTranscription.empty());
  reportIssue_->setVisible(!s.lastTranscription.empty());
  // The ready content came on screen, or a dictation finished: the list again.
  const bool load = gateOpen && isVisible() && (!gateWasOpen_ || transcriptionChanged);
  // E.g. permissions granted while the window is open flip the gate and trigger a load; a
  // dictation finishing while it is open changes lastTranscription and triggers a load; while the
  // window is hidden nothing loads until showEvent.
  if (load) loadRecentEntries();
  gateWasOpen_ = gateOpen;
  // The width is fixed at kWidth, so this only fits the height to the rows and notices now shown.
  adjustSize();
  return load;
}

// With ready models the row is the indicator beside the title and optional hint; otherwise it is a
// column of the title, one row per model, the wrapped explanation and, when offersModelRepair
// allows, the repair button. Deleting the old row also takes it out of statusRowHost_; on the
// first call it is null.
void StatusMenu::rebuildStatusRow(const StatusMenuState& s) {
  delete statusRow_;
  statusRow_ = new QWidget(ready_);
  statusRow_->setAccessibleName(QStringLiteral("Status"));
  auto* title = textLabel(toQString(statusTitle(s)), Design::Font::headline(), Design::Color::primary(), statusRow_);
  title->setAccessibleName(QStringLiteral("Status title"));
  title->setWordWrap(true);
  if (s.lifecycle == LocalModelLifecycleState::ready) {
    auto* line = new QHBoxLayout(statusRow_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    line->addWidget(makeStatusIndicator(s.state, statusRow_));
    const std::string hint = statusHint(s);
    if (hint.empty()) {
      line->addWidget(title, 1);
    } else {
      auto* texts = new QVBoxLayout;
      texts->setSpacing(2);
      texts->addWidget(title);
      auto* hintLabel = textLabel(toQString(hint), Design::Font::caption(), Design::Color::secondary(), statusRow_);
      hintLabel->setAccessibleName(QStringLiteral("Status hint"));
      hintLabel->setWordWrap(true);
      texts->addWidget(hintLabel);
      line->addLayout(texts, 1);
    }
  } else {
    auto* column = new QVBoxLayout(statusRow_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(title);
    column->addWidget(makeModelRow(QStringLiteral("Speech Recognition"), s.speechRecognitionPhase, statusRow_));
    column->addWidget(makeModelRow(QStringLiteral("Text Polish"), s.llmPhase, statusRow_));
    if (!s.failureExplanation.empty()) {
      auto* explanation =
          textLabel(toQString(s.failureExplanation), Design::Font::caption(), Design::Color::primary(), statusRow_);
      // 24 is the host's two 12-pixel margins, so the label is measured at 236.
      explanation->setWordWrap(true);
      // The window's layout does not ask a wrapped label for the height of its width:
      // it is told, or its third line is cut.
      explanation->setMinimumHeight(explanation->heightForWidth(kWidth - 24));
      explanation->setAccessibleName(QStringLiteral("Why the models need you"));
      explanation->setAccessibleDescription(toQString(s.failureExplanation));
      column->addWidget(explanation);
    }
    if (offersModelRepair(s.lifecycle)) {
      QPushButton* repair = makeButton(QStringLiteral("Open Model Repair..."), ButtonStyle::borderedProminent,
                                       ControlSize::small, statusRow_);
      QObject::connect(repair, &QPushButton::clicked, this, [this] {
        if (actions_.openModelRepair) actions_.openModelRepair();
      });
      column->addWidget(repair, 0, Qt::AlignLeft);
    }
  }
  statusRowHost_->addWidget(statusRow_);
  // A child added to an already visible widget is not shown on its own, so the new row is shown
  // explicitly.
  statusRow_->setVisible(true);
}

void StatusMenu::loadRecentEntries() {
  loadedOnce_ = true;
  // The callback holds only a weak pointer, so a menu destroyed before the answer arrives is never
  // touched.
  std::weak_ptr<StatusMenu*> alive = alive_;
  // Loads are independent: the last to answer wins.
  source_.loadRecentEntries(kRecentEntryCount, [alive](std::vector<HistoryEntry> entries) {
    auto menu = alive.lock();
    if (!menu || *menu == nullptr) return;
    (*menu)->recentEntries_ = std::move(entries);
    (*menu)->rebuildRecentMenu();
  });
}

// Clears the previous actions and adds one per entry, in the order given, labelled by
// recentEntryLabel and carrying the entry's id string as data; then a placeholder or a separator,
// and always "View All History...", which opens the settings.
void StatusMenu::rebuildRecentMenu() {
  recentMenu_->clear();
  for (const HistoryEntry& entry : recentEntries_) {
    QString label = toQString(recentEntryLabel(entry.text));
    // "&" would mark a mnemonic.
    label.replace('&', QStringLiteral("&&"));
    QAction* action = recentMenu_->addAction(label);
    action->setData(toQString(entry.id.toString()));
    // The handler keeps the full text, not the shortened label, so the clipboard gets the whole
    // entry, and a later load that replaces recentEntries_ leaves it intact.
    const std::string text = entry.text;
    QObject::connect(action, &QAction::triggered, this, [this, text] { copyEntry(text); });
  }
  if (recentEntries_.empty()) {
    QAction* none = recentMenu_->addAction(QStringLiteral("No recent transcriptions"));
    none->setEnabled(false);
  } else {
    recentMenu_->addSeparator();
  }
  QAction* all = recentMenu_->addAction(QStringLiteral("View All History..."));
  QObject::connect(all, &QAction::triggered, this, [this] {
    if (actions_.openSettings) actions_.openSettings();
  });
}

// Polishing first lets sizeHint reflect the menu's style, which the placement needs; with no
// screen the area is invalid and the menu opens to the right of the window without adjustment.
void StatusMenu::openRecentMenu() {
  recentMenu_->ensurePolished();
  const QSize size = recentMenu_->sizeHint();
  QScreen* screen = this->screen();
  const QRect area = screen != nullptr ? screen->availableGeometry() : QRect();
  recentMenu_->popup(
      submenuPosition(window()->frameGeometry(), recentButton_->mapToGlobal(QPoint(0, 0)).y(), size, area));
}

// E.g. a window frame from x 1000 to 1259, a row top of 500, a 200 by 300 menu and a 1440 by 900
// area: the right side at 1260 would end at 1460, past 1440, so x becomes 1000 - 200 = 800; y
// stays 500, while a top of 700 would move up to 900 - 300 = 600. The +1s turn QRect's inclusive
// right and bottom into edges.
QPoint submenuPosition(const QRect& window, int top, const QSize& menu, const QRect& area) {
  QPoint at(window.right() + 1, top);
  if (!area.isValid()) return at;
  if (at.x() + menu.width() > area.right() + 1) at.setX(window.left() - menu.width());
  // std::max keeps the upper bound at least the lower one when the menu is wider or taller than
  // the area, which std::clamp requires; such a menu is pinned to the area's left or top.
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - menu.width())));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - menu.height())));
  return at;
}

void StatusMenu::copyEntry(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear(QClipboard::Clipboard);
  clipboard->setText(toQString(text), QClipboard::Clipboard);
}

}  // namespace murmurel
