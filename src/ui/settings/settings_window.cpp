#include "ui/settings/settings_window.h"

#include <QTabWidget>
#include <QVBoxLayout>

#include "ui/settings/settings_placeholder_tab.h"

namespace murmurel {

namespace {

QString qtText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

SettingsWindow::SettingsWindow(const SettingsServices& services, QWidget* parent) : QWidget(parent) {
  (void)services;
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
  addTab(new SettingsPlaceholderTab(QStringLiteral("General")));
  addTab(new SettingsPlaceholderTab(QStringLiteral("Permissions")));
  addTab(new SettingsPlaceholderTab(QStringLiteral("Snippets")));
  addTab(new SettingsPlaceholderTab(QStringLiteral("History")));
  addTab(new SettingsPlaceholderTab(QStringLiteral("Diagnostics")));
  addTab(new SettingsPlaceholderTab(QStringLiteral("About")));
}

void SettingsWindow::addTab(QWidget* page) {
  const auto& info = kTabs.at(static_cast<std::size_t>(tabs_->count()));
  page->setAccessibleName(qtText(info.label));
  page->setProperty("symbol", qtText(info.symbol));
  tabs_->addTab(page, qtText(info.label));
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
