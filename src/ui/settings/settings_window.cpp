#include "ui/settings/settings_window.h"

#include <QTabWidget>
#include <QVBoxLayout>

#include "session/login_item.h"
#include "ui/kit/design.h"
#include "ui/kit/symbol_icons.h"
#include "ui/settings/general_settings_view.h"
#include "ui/settings/settings_placeholder_tab.h"
#include "ui/settings/settings_widgets.h"
#include "ui/settings/snippets_settings_view.h"

namespace murmurel {

namespace {

// The switch starts on only when the entry is there and in force; a desktop that was
// told to skip it, or an entry we cannot read, shows off.
bool launchesAtLogin(LoginItem* item) { return item != nullptr && item->status() == LoginItemStatus::enabled; }

}  // namespace

SettingsWindow::SettingsWindow(const SettingsServices& services, QWidget* parent) : QWidget(parent) {
  setWindowTitle(QStringLiteral("Murmurel Settings"));
  setAccessibleName(QStringLiteral("Settings"));
  setFixedSize(kWidth, kHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tabs_ = new QTabWidget(this);
  tabs_->setAccessibleName(QStringLiteral("Settings tabs"));
  tabs_->setDocumentMode(true);
  layout->addWidget(tabs_);

  // One line per tab, in the order of kTabs.
  addTab(new GeneralSettingsView(services, launchesAtLogin(services.loginItem)));
  addTab(new SettingsPlaceholderTab(QStringLiteral("Permissions")));
  addTab(new SnippetsSettingsView(services));
  addTab(new SettingsPlaceholderTab(QStringLiteral("History")));
  addTab(new SettingsPlaceholderTab(QStringLiteral("Diagnostics")));
  addTab(new SettingsPlaceholderTab(QStringLiteral("About")));
}

void SettingsWindow::addTab(QWidget* page) {
  const auto& info = kTabs.at(static_cast<std::size_t>(tabs_->count()));
  page->setAccessibleName(qtText(info.label));
  page->setProperty("symbol", qtText(info.symbol));
  tabs_->addTab(page, symbolIcon(info.symbol, Design::Color::primary()), qtText(info.label));
}

QWidget* SettingsWindow::page(std::string_view label) const {
  for (int i = 0; i < tabs_->count(); ++i) {
    if (tabs_->tabText(i) == qtText(label)) return tabs_->widget(i);
  }
  return nullptr;
}

SettingsWindowController::SettingsWindowController(SettingsServices services) : services_(std::move(services)) {}

SettingsWindowController::~SettingsWindowController() { delete window_.data(); }

void SettingsWindowController::show() {
  if (window_.isNull()) {
    window_ = new SettingsWindow(services_);
    window_->setAttribute(Qt::WA_DeleteOnClose);
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace murmurel
