/*
 * Builds the panel shown while setup is incomplete: a heading, one row per permission ending in a
 * status symbol, a restart notice, a models notice, and Fix Setup, Check for Updates and Quit
 * buttons. The constructor subscribes to the permission manager and calls refresh, which restyles
 * both status symbols and toggles the restart notice from the manager's current states. showEvent
 * asks the manager to check both permissions before refreshing. The status menu calls
 * showModelNotice on each of its refreshes, and the destructor removes the observer whose id the
 * constructor saved.
 */
#include "ui/status_menu/simple_permission_status_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "session/permission_manager.h"
#include "ui/kit/buttons.h"
#include "ui/kit/design.h"
#include "ui/kit/symbol_icons.h"
#include "ui/status_menu/menu_button.h"
#include "ui/status_menu/status_menu.h"

namespace murmurel {
namespace {

QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  setTextColor(*l, color);
  return l;
}

}  // namespace

SimplePermissionStatusView::SimplePermissionStatusView(PermissionManager& permissions,
                                                       const StatusMenuActions& actions, QWidget* parent)
    : QWidget(parent), permissions_(permissions), actions_(actions) {
  setAccessibleName(QStringLiteral("Setup Required"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* heading = new QHBoxLayout;
  heading->setContentsMargins(12, 12, 12, 0);
  heading->setSpacing(8);
  heading->addWidget(new SymbolImageView("exclamationmark.triangle.fill", Design::Color::warning(), 16, this));
  heading->addWidget(label(QStringLiteral("Setup Required"), Design::Font::title(), Design::Color::primary(), this));
  heading->addStretch();
  column->addLayout(heading);

  auto* rows = new QVBoxLayout;
  rows->setContentsMargins(12, 12, 12, 12);
  rows->setSpacing(8);
  // Builds one permission row and stores its trailing status symbol through the status reference,
  // so refresh can restyle it later; the symbol starts as a red cross until refresh runs.
  auto row = [&](const char* symbol, const QString& title, SymbolImageView*& status) {
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    auto* icon = new SymbolImageView(symbol, Design::Color::primary(), 14, this);
    // A fixed icon width makes both row titles start at the same x whatever the symbol's own
    // width.
    icon->setFixedWidth(20);
    line->addWidget(icon);
    line->addWidget(label(title, Design::Font::body(), Design::Color::primary(), this));
    line->addStretch();
    status = new SymbolImageView("xmark.circle.fill", Design::Color::error(), 14, this);
    status->setAccessibleName(title + " status");
    line->addWidget(status);
    rows->addLayout(line);
  };
  // Both status pointers are set here, before the refresh at the end of the constructor
  // dereferences them.
  row("mic.fill", QStringLiteral("Microphone"), microphoneStatus_);
  row("accessibility", QStringLiteral("Accessibility"), accessibilityStatus_);
  column->addLayout(rows);

  // Starts visible; the constructor's refresh hides it unless Accessibility is in its
  // granted-but-event-tap-failed state.
  restartNotice_ = new QWidget(this);
  restartNotice_->setAccessibleName(QStringLiteral("Restart required"));
  auto* notice = new QHBoxLayout(restartNotice_);
  notice->setContentsMargins(12, 0, 12, 8);
  notice->setSpacing(8);
  notice->addWidget(new SymbolImageView("arrow.clockwise", Design::Color::warning(), 12, restartNotice_));
  notice->addWidget(
      label(QStringLiteral("Restart required"), Design::Font::caption(), Design::Color::warning(), restartNotice_));
  notice->addStretch();
  column->addWidget(restartNotice_);

  // Both permissions may be granted while the setup still waits on the models: the
  // reason they need the user, which the setup window says too.
  modelNotice_ = new QWidget(this);
  modelNotice_->setAccessibleName(QStringLiteral("Local models need attention"));
  auto* models = new QHBoxLayout(modelNotice_);
  models->setContentsMargins(12, 0, 12, 12);
  models->setSpacing(8);
  // Top alignment keeps the icon beside the first line when the text wraps.
  models->addWidget(new SymbolImageView("exclamationmark.triangle.fill", Design::Color::warning(), 12, modelNotice_), 0,
                    Qt::AlignTop);
  modelNoticeText_ = label(QString(), Design::Font::caption(), Design::Color::primary(), modelNotice_);
  modelNoticeText_->setWordWrap(true);
  // Stretch 1 gives the label all the width left after the icon, so it wraps inside the column.
  models->addWidget(modelNoticeText_, 1);
  modelNotice_->hide();
  column->addWidget(modelNotice_);

  auto* fixHost = new QHBoxLayout;
  fixHost->setContentsMargins(12, 0, 12, 12);
  QPushButton* fix = makeButton(QStringLiteral("Fix Setup"), ButtonStyle::borderedProminent, ControlSize::regular, this);
  fix->setIcon(symbolIcon("wrench.and.screwdriver", Qt::white, 12));
  fix->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  QObject::connect(fix, &QPushButton::clicked, this, [this] { fixSetup(); });
  fixHost->addWidget(fix);
  column->addLayout(fixHost);

  auto* updates = new MenuButton("arrow.down.circle", QStringLiteral("Check for Updates"), {}, false, this);
  QObject::connect(updates, &QAbstractButton::clicked, this, [this] {
    if (actions_.checkForUpdates) actions_.checkForUpdates();
  });
  column->addWidget(updates);
  column->addWidget(makeMenuDivider(this));
  auto* quitHost = new QVBoxLayout;
  quitHost->setContentsMargins(0, 8, 0, 8);
  auto* quit = new MenuButton("power", QStringLiteral("Quit"), QStringLiteral("Ctrl+Q"), true, this);
  QObject::connect(quit, &QAbstractButton::clicked, this, [this] {
    if (actions_.quit) actions_.quit();
  });
  quitHost->addWidget(quit);
  column->addLayout(quitHost);

  // The id is kept for the destructor; refresh runs once now so the rows match the manager before
  // any change is reported.
  observer_ = permissions_.observeChanges([this] { refresh(); });
  refresh();
}

// Removing the observer stops the manager from calling a refresh that captured this after the view
// is gone.
SimplePermissionStatusView::~SimplePermissionStatusView() { permissions_.removeObserver(observer_); }

void SimplePermissionStatusView::showEvent(QShowEvent* event) {
  // Each time it comes on screen: what the desktop says now.
  permissions_.checkMicrophonePermission();
  permissions_.checkAccessibilityPermission();
  // The two checks run first so refresh reads the states they just updated; refresh is called
  // directly whether or not the checks notify observers.
  refresh();
  QWidget::showEvent(event);
}

// Reads back the symbol on screen, not the manager, so it reports what refresh last drew.
bool SimplePermissionStatusView::microphoneShownGranted() const {
  return microphoneStatus_->symbol() == "checkmark.circle.fill";
}
bool SimplePermissionStatusView::accessibilityShownGranted() const {
  return accessibilityStatus_->symbol() == "checkmark.circle.fill";
}
bool SimplePermissionStatusView::showsRestartNotice() const { return !restartNotice_->isHidden(); }

void SimplePermissionStatusView::refresh() {
  // Only the exact granted state draws a green check; for example, Accessibility in
  // grantedButEventTapFailed keeps the red cross and shows the restart notice instead.
  auto show = [](SymbolImageView& status, bool granted) {
    if (granted) {
      status.setSymbol("checkmark.circle.fill", Design::Color::success());
    } else {
      status.setSymbol("xmark.circle.fill", Design::Color::error());
    }
  };
  show(*microphoneStatus_, permissions_.microphoneState() == MicrophonePermissionState::granted);
  show(*accessibilityStatus_, permissions_.accessibilityState() == AccessibilityPermissionState::granted);
  restartNotice_->setHidden(permissions_.accessibilityState() !=
                            AccessibilityPermissionState::grantedButEventTapFailed);
}

void SimplePermissionStatusView::showModelNotice(bool shown, const std::string& status,
                                                 const std::string& explanation) {
  // shown false gives empty text; otherwise the status, plus a newline and the explanation when
  // there is one. A status and explanation that are both empty also give empty text, which hides
  // the notice.
  const QString text =
      shown ? QString::fromStdString(explanation.empty() ? status : status + "\n" + explanation) : QString();
  // Returns early when the text is unchanged and the hidden state already matches it, e.g. shown
  // false on a hidden, empty notice; this skips the height measurement on repeated identical
  // calls.
  if (text == modelNoticeText_->text() && modelNotice_->isHidden() == text.isEmpty()) return;
  modelNoticeText_->setText(text);
  modelNoticeText_->setAccessibleName(text);
  // The tray window's layout does not ask a wrapped label for the height of its width
  // (icon, margins and spacing take 44 of it): it is told, or its last line is cut.
  modelNoticeText_->setMinimumHeight(text.isEmpty() ? 0 : modelNoticeText_->heightForWidth(StatusMenu::kWidth - 44));
  // Visible exactly when there is text; the height above was measured at 260 - 44 = 216 pixels.
  modelNotice_->setVisible(!text.isEmpty());
}

void SimplePermissionStatusView::fixSetup() {
  if (!actions_.openPermissionsSetup) return;
  // Copies the manager pointer and the flag writer into the completion callback instead of
  // capturing this, so the callback never touches the view; the manager still has to be alive when
  // it runs.
  PermissionManager* permissions = &permissions_;
  auto setFlags = actions_.setPermissionFlags;
  actions_.openPermissionsSetup([permissions, setFlags] {
    // Each flag is true only for the exact granted state the manager reports when the setup window
    // ends.
    if (!setFlags) return;
    setFlags(permissions->microphoneState() == MicrophonePermissionState::granted,
             permissions->accessibilityState() == AccessibilityPermissionState::granted);
  });
}

}  // namespace murmurel
