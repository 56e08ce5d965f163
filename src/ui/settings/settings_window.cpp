#include "ui/settings/settings_window.h"

#include <QStyleOptionTab>
#include <QStylePainter>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "session/login_item.h"
#include "ui/kit/design.h"
#include "ui/kit/symbol_icons.h"
#include "ui/settings/about_settings_view.h"
#include "ui/settings/diagnostics_settings_view.h"
#include "ui/settings/general_settings_view.h"
#include "ui/settings/history_settings_view.h"
#include "ui/settings/permissions_settings_view.h"
#include "ui/settings/settings_placeholder_tab.h"
#include "ui/settings/settings_widgets.h"
#include "ui/settings/snippets_settings_view.h"

namespace murmurel {

namespace {

// The switch starts on only when the entry is there and in force; a desktop that was
// told to skip it, or an entry we cannot read, shows off.
// Six tabs share 500 pixels. The style's own tab width, with its wide margins, would
// push the last ones out of sight behind scroll arrows; these tabs are as wide as their
// icon and label with a small margin, and share what is left.
class CompactTabBar final : public QTabBar {
 public:
  explicit CompactTabBar(QWidget* parent) : QTabBar(parent) {
    setUsesScrollButtons(false);
    setExpanding(true);
    setElideMode(Qt::ElideNone);
    QFont small = font();
    small.setPixelSize(12);
    setFont(small);
  }

 protected:
  QSize tabSizeHint(int index) const override {
    const QSize styled = QTabBar::tabSizeHint(index);
    const int compact = iconSize().width() + 6 + fontMetrics().horizontalAdvance(tabText(index)) + 2 * kMargin;
    return QSize(std::min(styled.width(), compact), styled.height());
  }
  QSize minimumTabSizeHint(int index) const override { return tabSizeHint(index); }

  // The style draws each tab's shape; the icon and label are drawn here, centred, since
  // the style would clip them to its own, wider margins.
  void paintEvent(QPaintEvent* /*event*/) override {
    QStylePainter painter(this);
    for (int i = 0; i < count(); ++i) {
      QStyleOptionTab option;
      initStyleOption(&option, i);
      const QString text = option.text;
      const QIcon icon = option.icon;
      option.text.clear();
      option.icon = QIcon();
      painter.drawControl(QStyle::CE_TabBarTabShape, option);
      const QRect rect = tabRect(i);
      const int textWidth = fontMetrics().horizontalAdvance(text);
      const int contentWidth = iconSize().width() + 6 + textWidth;
      int x = rect.left() + (rect.width() - contentWidth) / 2;
      const int top = rect.top() + (rect.height() - iconSize().height()) / 2;
      painter.drawPixmap(x, top, icon.pixmap(iconSize(), devicePixelRatioF()));
      x += iconSize().width() + 6;
      painter.setPen(palette().color(QPalette::WindowText));
      painter.drawText(QRect(x, rect.top(), textWidth + 1, rect.height()), Qt::AlignVCenter | Qt::AlignLeft, text);
    }
  }

 private:
  static constexpr int kMargin = 5;
};

class SettingsTabWidget final : public QTabWidget {
 public:
  explicit SettingsTabWidget(QWidget* parent) : QTabWidget(parent) { setTabBar(new CompactTabBar(this)); }
};

bool launchesAtLogin(LoginItem* item) { return item != nullptr && item->status() == LoginItemStatus::enabled; }

HistorySettingsServices historyServices(const SettingsServices& services) {
  if (services.history == nullptr || services.clipboard == nullptr || services.wallClock == nullptr) return {};
  HistorySettingsServices history =
      historyServicesFor(*services.history, *services.clipboard, *services.wallClock, services.historyLocaleId);
  history.userDefaults = services.userDefaults;
  return history;
}

PermissionsSettingsServices permissionsServices(const SettingsServices& services) {
  if (services.appState == nullptr) return {{}, {}, services.openAccessibilitySettings, {}};
  return permissionsServicesFor(*services.appState, services.observeAppState, services.openAccessibilitySettings);
}

}  // namespace

SettingsWindow::SettingsWindow(const SettingsServices& services, QWidget* parent) : QWidget(parent) {
  setWindowTitle(QStringLiteral("Murmurel Settings"));
  setAccessibleName(QStringLiteral("Settings"));
  setFixedSize(kWidth, kHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tabs_ = new SettingsTabWidget(this);
  tabs_->setAccessibleName(QStringLiteral("Settings tabs"));
  tabs_->setDocumentMode(true);
  // Six tabs share 500 pixels: a smaller label and tighter padding keep every one in
  // sight, without the scroll arrows that would hide the last.
  tabs_->setIconSize(QSize(14, 14));
  layout->addWidget(tabs_);

  // One line per tab, in the order of kTabs.
  addTab(new GeneralSettingsView(services, launchesAtLogin(services.loginItem)));
  addTab(new PermissionsSettingsView(permissionsServices(services)));
  addTab(new SnippetsSettingsView(services));
  addTab(new HistorySettingsView(historyServices(services)));
  addTab(new DiagnosticsSettingsView({services.serviceFlags, services.logSubmitter, services.fileSystem,
                                      services.supportLogFolder, services.environment, services.openPath}));
  addTab(new AboutSettingsView(services.environment));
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
