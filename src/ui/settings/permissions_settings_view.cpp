/*
 * Builds the Permissions tab. `permissionsServicesFor` turns an `AppState` into callbacks,
 * `PermissionStatusRow` shows one flag, and `PermissionsSettingsView` lays out two rows and two
 * buttons. The rows read `services_.flags` again in three cases: after a check when the view is
 * shown, after a check on "Refresh Status", and on every notification from `observe`. The
 * subscription lasts from construction until the destructor ends it.
 */
#include "ui/settings/permissions_settings_view.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <utility>

#include "session/app_state.h"
#include "ui/kit/design.h"
#include "ui/kit/frosted_section_view.h"
#include "ui/kit/symbol_icons.h"
#include "ui/settings/settings_tab_parts.h"
#include "ui/settings/settings_widgets.h"

namespace murmurel {
PermissionsSettingsServices permissionsServicesFor(AppState& appState, PermissionsSettingsServices::Observe observe,
                                                   std::function<void()> openAccessibilitySettings) {
  PermissionsSettingsServices services;
  // Both lambdas capture `appState` by reference, so it must outlive the returned services.
  services.flags = [&appState] {
    return PermissionFlags{appState.hasMicrophonePermission(), appState.hasAccessibilityPermission()};
  };
  services.checkPermissions = [&appState] { appState.checkPermissions(); };
  services.openAccessibilitySettings = std::move(openAccessibilitySettings);
  services.observe = std::move(observe);
  return services;
}

PermissionStatusRow::PermissionStatusRow(std::string icon, const QString& title, bool granted, QWidget* parent) : QWidget(parent) {
  setAccessibleName(title);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  auto* symbol = new SymbolImageView(std::move(icon), Design::Color::primary(), 20, this);
  symbol->setFixedWidth(24);
  row->addWidget(symbol, 0, Qt::AlignVCenter);
  auto* name = new QLabel(title, this);
  name->setFont(Design::Font::body());
  setTextColor(*name, Design::Color::primary());
  row->addWidget(name, 0, Qt::AlignVCenter);
  row->addStretch(1);
  auto* status = new QHBoxLayout();
  status->setSpacing(8);
  // The state symbol starts as the warning cross and the state label starts with no text; the
  // `setGranted` call at the end gives them their real look.
  stateSymbol_ = new SymbolImageView("xmark.circle.fill", Design::Color::warning(), 13, this);
  stateSymbol_->setAccessibleName(title + QStringLiteral(" symbol"));
  status->addWidget(stateSymbol_, 0, Qt::AlignVCenter);
  state_ = new QLabel(this);
  state_->setFont(Design::Font::caption());
  state_->setAccessibleName(title + QStringLiteral(" state"));
  status->addWidget(state_, 0, Qt::AlignVCenter);
  row->addLayout(status);
  // Storing the opposite value defeats `setGranted`'s early return, so the initial state is always
  // painted. For example, `granted=false` sets `granted_=true`, and `setGranted(false)` then
  // writes "Required"; without this, that label would stay empty.
  granted_ = !granted;
  setGranted(granted);
}

void PermissionStatusRow::setGranted(bool granted) {
  // Returns early when the value is unchanged, so repeated notifications or refreshes with the
  // same flags leave the widgets untouched.
  if (granted == granted_) return;
  granted_ = granted;
  const QColor color = granted ? Design::Color::success() : Design::Color::warning();
  stateSymbol_->setSymbol(granted ? "checkmark.circle.fill" : "xmark.circle.fill", color);
  state_->setText(granted ? QStringLiteral("Granted") : QStringLiteral("Required"));
  setTextColor(*state_, color);
}

PermissionsSettingsView::PermissionsSettingsView(PermissionsSettingsServices services, QWidget* parent)
    : SettingsScrollPage(parent), services_(std::move(services)) {

  auto* rows = new QWidget();
  auto* rowStack = new QVBoxLayout(rows);
  rowStack->setContentsMargins(0, 0, 0, 0);
  rowStack->setSpacing(12);
  // With no `flags` callback, both flags are false and both rows show "Required".
  const PermissionFlags flags = services_.flags ? services_.flags() : PermissionFlags{};
  microphone_ = new PermissionStatusRow("mic", QStringLiteral("Microphone"), flags.microphone, rows);
  accessibility_ = new PermissionStatusRow("accessibility", QStringLiteral("Accessibility"), flags.accessibility, rows);
  rowStack->addWidget(microphone_);
  rowStack->addWidget(dividerLine(rows));
  rowStack->addWidget(accessibility_);
  addSection(new FrostedSectionView(QStringLiteral("Required Permissions"), "lock.shield", rows));

  auto* buttons = new QWidget();
  auto* buttonStack = new QVBoxLayout(buttons);
  buttonStack->setContentsMargins(0, 0, 0, 0);
  buttonStack->setSpacing(12);
  QPushButton* open =
      makeFullWidthTabButton(QStringLiteral("Open Accessibility Settings"), ButtonStyle::borderedProminent, "gear", buttons);
  connect(open, &QPushButton::clicked, this, [this] {
    if (services_.openAccessibilitySettings) services_.openAccessibilitySettings();
  });
  QPushButton* refresh =
      makeFullWidthTabButton(QStringLiteral("Refresh Status"), ButtonStyle::bordered, "arrow.clockwise", buttons);
  // This runs the check and then reads the flags again, the same path as showing the view.
  connect(refresh, &QPushButton::clicked, this, [this] { checkPermissions(); });
  buttonStack->addWidget(open);
  buttonStack->addWidget(refresh);
  addSection(new FrostedSectionView(std::nullopt, std::nullopt, buttons));

  // The state tells its changes on the main thread, where the rows live: whoever
  // changed the flags (a check, the shell on a permission change), the rows follow.
  if (services_.observe) unobserve_ = services_.observe([this] { updateRows(); });
}

PermissionsSettingsView::~PermissionsSettingsView() {
  // `std::exchange` empties `unobserve_` before it runs, so it runs at most once and the member is
  // already empty during the call.
  if (unobserve_) std::exchange(unobserve_, nullptr)();
}

void PermissionsSettingsView::showEvent(QShowEvent* event) {
  SettingsScrollPage::showEvent(event);
  // Checking again on each show means a permission changed elsewhere while the tab was hidden
  // shows up as soon as the tab appears.
  checkPermissions();
}

void PermissionsSettingsView::checkPermissions() {
  if (services_.checkPermissions) services_.checkPermissions();
  // The rows are updated even when no observer is set. If the check also triggers a notification,
  // the second `updateRows` finds the same flags and `setGranted` returns early.
  updateRows();
}

void PermissionsSettingsView::updateRows() {
  const PermissionFlags flags = services_.flags ? services_.flags() : PermissionFlags{};
  microphone_->setGranted(flags.microphone);
  accessibility_->setGranted(flags.accessibility);
}

}  // namespace murmurel
