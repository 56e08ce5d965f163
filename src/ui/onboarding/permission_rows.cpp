/*
 * Builds the onboarding rows that each present one permission: a symbol, a title over a wrapping
 * subtitle and an optional note, and on the right a column of two buttons and two badges. The base
 * row creates every control once, and after that showControls only switches which of them are
 * visible, so the layout is never rebuilt. The microphone and Accessibility rows map their
 * permission state onto that choice of controls. The Accessibility row also rewrites its subtitle
 * with the hold key's name and shows its grant note only while the permission is missing.
 */
#include "ui/onboarding/permission_rows.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "session/hotkey_display_names.h"
#include "ui/kit/buttons.h"
#include "ui/kit/design.h"
#include "ui/kit/symbol_icons.h"
#include "ui/onboarding/onboarding_page_layout.h"

namespace murmurel {
namespace {

// Builds a small icon-and-caption pair in one color. Its accessible name is the caption, so a
// visible badge can be identified by name, for example "Granted".
QWidget* badge(const std::string& symbol, const QString& text, const QColor& color, QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  row->addWidget(new SymbolImageView(symbol, color, 13, holder), 0, Qt::AlignVCenter);
  row->addWidget(makeLabel(text, TextStyle::caption(), color, holder), 0, Qt::AlignVCenter);
  holder->setAccessibleName(text);
  return holder;
}

}  // namespace

// Every control is created here and stays for the row's lifetime; the derived rows only pick which
// of them are visible.
PermissionRow::PermissionRow(const std::string& symbol, const QString& title, const QString& subtitle,
                             std::function<void()> onGrant, std::function<void()> onOpenSettings, QWidget* parent)
    : QWidget(parent) {
  setAccessibleName(title);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  auto* symbolView = new SymbolImageView(symbol, Design::Color::brand(), 22, this);
  symbolView->setFixedWidth(32);
  row->addWidget(symbolView, 0, Qt::AlignVCenter);
  // The text column is added with stretch 1, so it takes the spare width and pushes the controls
  // column to the right edge.
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  column->addWidget(makeLabel(title, TextStyle::headline(), Design::Color::primary(), this));
  subtitle_ = makeLabel(subtitle, TextStyle::caption(), StandardColor::secondaryLabel(), this);
  subtitle_->setWordWrap(true);
  column->addWidget(subtitle_);
  // The note starts empty and hidden; only setGrantNote fills it and shows it.
  grantNote_ = makeLabel(QString(), TextStyle::caption(), StandardColor::secondaryLabel(), this);
  grantNote_->setWordWrap(true);
  grantNote_->hide();
  column->addWidget(grantNote_);
  row->addLayout(column, 1);

  grant_ = makeButton(QStringLiteral("Grant"), ButtonStyle::borderedProminent, ControlSize::small, this);
  // The callbacks are moved into the lambdas. An empty std::function is checked first, so a row
  // built without a handler gets a button that does nothing when clicked.
  connect(grant_, &QPushButton::clicked, this, [onGrant = std::move(onGrant)] {
    if (onGrant) onGrant();
  });
  openSettings_ = makeButton(QStringLiteral("Open Settings"), ButtonStyle::bordered, ControlSize::small, this);
  connect(openSettings_, &QPushButton::clicked, this, [onOpenSettings = std::move(onOpenSettings)] {
    if (onOpenSettings) onOpenSettings();
  });
  grantedBadge_ = badge("checkmark.circle.fill", QStringLiteral("Granted"), Design::Color::success(), this);
  restartBadge_ =
      badge("exclamationmark.triangle.fill", QStringLiteral("Restart needed"), Design::Color::warning(), this);
  auto* controls = new QVBoxLayout;
  controls->setSpacing(4);
  // The casts give the initializer list a single element type (QWidget*), because the buttons are
  // QPushButton*. All four controls stay in the layout, so the column's height follows whichever
  // of them are visible.
  for (QWidget* control : {static_cast<QWidget*>(grant_), static_cast<QWidget*>(openSettings_), grantedBadge_,
                           restartBadge_}) {
    controls->addWidget(control, 0, Qt::AlignRight | Qt::AlignVCenter);
  }
  row->addLayout(controls);
}

// The single Badge value makes the two badges mutually exclusive; Badge::none hides both.
void PermissionRow::showControls(bool grant, bool openSettings, Badge badge) {
  grant_->setVisible(grant);
  openSettings_->setVisible(openSettings);
  grantedBadge_->setVisible(badge == Badge::granted);
  restartBadge_->setVisible(badge == Badge::restartNeeded);
}

// The accessible name mirrors the text so assistive tools read the same words. The text is
// replaced even when visible is false.
void PermissionRow::setGrantNote(const QString& note, bool visible) {
  grantNote_->setText(note);
  grantNote_->setAccessibleName(note);
  grantNote_->setVisible(visible);
}

MicrophonePermissionRow::MicrophonePermissionRow(std::function<void()> onGrant, std::function<void()> onOpenSettings,
                                                 QWidget* parent)
    : PermissionRow("mic.fill", QStringLiteral("Microphone"), QStringLiteral("Capture your voice for transcription"),
                    std::move(onGrant), std::move(onOpenSettings), parent) {
  // The row starts in the unknown state (Grant only) until its owner pushes a real state.
  setState(MicrophonePermissionState::unknown);
}

void MicrophonePermissionRow::setState(MicrophonePermissionState state) {
  // unknown and notDetermined offer Grant alone; denied offers only Open Settings; granted hides
  // both buttons and shows the Granted badge.
  switch (state) {
    case MicrophonePermissionState::unknown:
    case MicrophonePermissionState::notDetermined:
      showControls(true, false, Badge::none);
      break;
    case MicrophonePermissionState::denied:
      showControls(false, true, Badge::none);
      break;
    case MicrophonePermissionState::granted:
      showControls(false, false, Badge::granted);
      break;
  }
}

AccessibilityPermissionRow::AccessibilityPermissionRow(std::function<void()> onGrant,
                                                       std::function<void()> onOpenSettings, QWidget* parent)
    : PermissionRow("accessibility", QStringLiteral("Accessibility"), QString(), std::move(onGrant),
                    std::move(onOpenSettings), parent) {
  // Grant's tooltip and accessible description carry the same note that setState shows under the
  // subtitle.
  grantButton()->setToolTip(QString::fromUtf8(kGrantNote));
  grantButton()->setAccessibleDescription(QString::fromUtf8(kGrantNote));
  // The subtitle names the "fn" modifier until a caller supplies the user's hold key.
  setHoldKeyName(hotkeyModifierDisplayName("fn"));
  setState(AccessibilityPermissionState::unknown);
}

void AccessibilityPermissionRow::setHoldKeyName(const std::string& key) {
  // For example, key "Ctrl" gives "Capture Ctrl hotkey and type text".
  const QString text = QStringLiteral("Capture %1 hotkey and type text").arg(QString::fromStdString(key));
  subtitle()->setText(text);
  subtitle()->setAccessibleName(text);
}

void AccessibilityPermissionRow::setState(AccessibilityPermissionState state) {
  switch (state) {
    case AccessibilityPermissionState::unknown:
    case AccessibilityPermissionState::notDetermined:
      showControls(true, false, Badge::none);
      break;
    case AccessibilityPermissionState::denied:
      // Unlike the microphone row, a refused state still offers Grant next to Open Settings.
      showControls(true, true, Badge::none);
      break;
    case AccessibilityPermissionState::granted:
      showControls(false, false, Badge::granted);
      break;
    case AccessibilityPermissionState::grantedButEventTapFailed:
      // Permission present but the event tap failing shows the Restart needed badge and no
      // buttons.
      showControls(false, false, Badge::restartNeeded);
      break;
  }
  // missing is true for unknown, notDetermined and denied, which are exactly the states where
  // Grant is visible, so the note always appears together with that button.
  const bool missing = state != AccessibilityPermissionState::granted &&
                       state != AccessibilityPermissionState::grantedButEventTapFailed;
  setGrantNote(QString::fromUtf8(kGrantNote), missing);
}

}  // namespace murmurel
