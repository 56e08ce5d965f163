/*
 * Builds the Diagnostics tab and its consent sheet, and routes their actions to the injected
 * services. Status goes from refreshStatus through a deferred read of serviceFlags into
 * serviceStatus_, then to showStatus, which rebuilds the rows and switches a stacked area between
 * loading (0), rows (1) and "Unable to get status" (2). A send goes from "Send All Logs (24h)" to
 * the consent sheet, then submitAllLogs and LogSubmitter::submitLogs; the callback clears
 * isSubmittingLogs_, and updateSendButton must follow every change to that flag. Clearing and
 * opening logs act on supportLogFolder, and every result is shown through the one alert box in
 * showAlert.
 */
#include "ui/settings/diagnostics_settings_view.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>
#include <vector>

#include "diagnostics/log_submitter.h"
#include "diagnostics/support_log_clearing.h"
#include "ui/kit/design.h"
#include "ui/kit/frosted_section_view.h"
#include "ui/kit/symbol_icons.h"
#include "ui/settings/about_settings_view.h"
#include "ui/settings/settings_tab_parts.h"
#include "ui/settings/settings_widgets.h"

namespace murmurel {
namespace {

// A small indeterminate progress indicator, as the loading and sending states show.
QProgressBar* makeSpinner(QWidget* parent) {
  auto* spinner = new QProgressBar(parent);
  // A 0 to 0 range makes QProgressBar show a busy animation without a value.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedSize(16, 8);
  spinner->setAccessibleName(QStringLiteral("Progress"));
  return spinner;
}

// One line of the status list: the label, then the detail (only when loaded), the symbol
// and "Ready" or "Not loaded" in the state's colour.
QWidget* makeStatusRow(const QString& label, bool isLoaded, const std::optional<QString>& detail, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setAccessibleName(label);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(makeTabLabel(label, Design::Font::body(), Design::Color::primary(), row));
  layout->addStretch(1);
  auto* state = new QHBoxLayout();
  state->setSpacing(8);
  if (detail && isLoaded) {
    QLabel* text = makeTabLabel(*detail, Design::Font::caption(), Design::Color::secondary(), row);
    // Accessible names are built from the row label, e.g. "Speech Model detail", "Speech Model
    // symbol" and "Speech Model state", which is how the tests find each part.
    text->setAccessibleName(label + QStringLiteral(" detail"));
    state->addWidget(text);
  }
  const QColor color = isLoaded ? Design::Color::success() : Design::Color::warning();
  auto* symbol = new SymbolImageView(isLoaded ? "checkmark.circle.fill" : "xmark.circle.fill", color, 13, row);
  symbol->setAccessibleName(label + QStringLiteral(" symbol"));
  state->addWidget(symbol);
  QLabel* stateText =
      makeTabLabel(isLoaded ? QStringLiteral("Ready") : QStringLiteral("Not loaded"), Design::Font::caption(), color, row);
  stateText->setAccessibleName(label + QStringLiteral(" state"));
  state->addWidget(stateText);
  layout->addLayout(state);
  return row;
}

}  // namespace

SendLogsConsentView::SendLogsConsentView(std::function<void()> onSend, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Send Diagnostic Logs"));
  setAccessibleName(QStringLiteral("Send Diagnostic Logs"));
  // Window-modal: it blocks only the window of the tab, not the whole application.
  setWindowModality(Qt::WindowModal);
  setFixedWidth(400);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(20, 20, 20, 20);
  stack->setSpacing(16);

  stack->addWidget(makeTabLabel(QStringLiteral("Send Diagnostic Logs"), TextStyle::headline(), Design::Color::primary(), this));
  QLabel* intro = makeTabLabel(QStringLiteral("You're about to send recent local diagnostics. This may include:"),
                            TextStyle::subheadline(), StandardColor::secondaryLabel(), this);
  intro->setWordWrap(true);
  stack->addWidget(intro);

  auto* items = new QVBoxLayout();
  items->setSpacing(4);
  const std::pair<const char*, const char*> kItems[] = {
      {"App events, errors, and timing metrics", "exclamationmark.triangle"},
      // What the system's crash collector and the kernel's out-of-memory killer record.
      {"Crash and memory-pressure reports from the system", "waveform.path.ecg"},
      {"App version and operating system version", "info.circle"},
      {"Dictation text if present in recent debug logs", "text.quote"},
  };
  for (const auto& [text, symbol] : kItems) {
    auto* row = new QHBoxLayout();
    row->setSpacing(6);
    row->addWidget(new SymbolImageView(symbol, StandardColor::secondaryLabel(), 11, this));
    row->addWidget(makeTabLabel(QString::fromUtf8(text), TextStyle::caption(), StandardColor::secondaryLabel(), this));
    row->addStretch(1);
    items->addLayout(row);
  }
  stack->addLayout(items);

  QLabel* promise = makeTabLabel(QStringLiteral("This data helps us diagnose issues and improve the app. It will not be "
                                             "shared with third parties."),
                              TextStyle::caption(), StandardColor::secondaryLabel(), this);
  promise->setWordWrap(true);
  stack->addWidget(promise);

  consent_ = new QCheckBox(QStringLiteral("I consent to sending this data"), this);
  consent_->setAccessibleName(consent_->text());
  stack->addWidget(consent_);

  auto* buttons = new QHBoxLayout();
  QPushButton* cancel = makeTabButton(QStringLiteral("Cancel"), ButtonStyle::bordered, nullptr, this);
  // Escape runs the Cancel handler, which also clears the tick.
  cancel->setShortcut(QKeySequence(Qt::Key_Escape));
  send_ = makeTabButton(QStringLiteral("Send Logs"), ButtonStyle::borderedProminent, nullptr, this);
  send_->setDefault(true);
  // Starts disabled; the toggled connection below keeps its enabled state in step with the
  // checkbox.
  send_->setEnabled(false);
  buttons->addWidget(cancel);
  buttons->addStretch(1);
  buttons->addWidget(send_);
  stack->addSpacing(8);
  stack->addLayout(buttons);

  connect(consent_, &QCheckBox::toggled, send_, &QPushButton::setEnabled);
  connect(cancel, &QPushButton::clicked, this, [this] {
    // Clears the tick before rejecting. A reject from anywhere else leaves the tick in place until
    // showEvent clears it.
    consent_->setChecked(false);
    reject();
  });
  connect(send_, &QPushButton::clicked, this, [this, onSend = std::move(onSend)] {
    // The button is disabled without consent; a click that still gets here sends nothing.
    if (!consent_->isChecked()) return;
    // The sheet is accepted and closed before onSend runs, so the sending state and the result
    // alert appear over the tab rather than over the sheet.
    accept();
    if (onSend) onSend();
  });
}

void SendLogsConsentView::showEvent(QShowEvent* event) {
  // Every showing starts unticked, so a tick from an earlier showing never carries into a new
  // send; the toggled connection then disables "Send Logs" again.
  consent_->setChecked(false);
  QDialog::showEvent(event);
}

DiagnosticsSettingsView::DiagnosticsSettingsView(DiagnosticsSettingsServices services, QWidget* parent)
    : SettingsScrollPage(parent), services_(std::move(services)) {

  // Service Status: loading, the two rows, or the note that there is no status yet.
  auto* statusContent = new QWidget();
  auto* statusStack = new QVBoxLayout(statusContent);
  statusStack->setContentsMargins(0, 0, 0, 0);
  statusStack->setSpacing(12);
  // Page order matters: setCurrentIndex uses 0 for loading, 1 for the rows and 2 for unavailable.
  statusArea_ = new QStackedWidget(statusContent);
  auto* loading = new QWidget(statusArea_);
  auto* loadingRow = new QHBoxLayout(loading);
  loadingRow->setContentsMargins(0, 0, 0, 0);
  loadingRow->addWidget(makeSpinner(loading));
  QLabel* checking = makeTabLabel(QStringLiteral("Checking status..."), Design::Font::body(), Design::Color::secondary(), loading);
  checking->setAccessibleName(checking->text());
  loadingRow->addWidget(checking);
  loadingRow->addStretch(1);
  statusRows_ = new QWidget(statusArea_);
  new QVBoxLayout(statusRows_);
  statusRows_->layout()->setContentsMargins(0, 0, 0, 0);
  QLabel* unavailable =
      makeTabLabel(QStringLiteral("Unable to get status"), Design::Font::body(), Design::Color::secondary(), statusArea_);
  unavailable->setAccessibleName(unavailable->text());
  statusArea_->addWidget(loading);
  statusArea_->addWidget(statusRows_);
  statusArea_->addWidget(unavailable);
  // Shows "Unable to get status" until the first refresh, which showEvent starts.
  statusArea_->setCurrentIndex(2);
  statusStack->addWidget(statusArea_);
  QLabel* polishNote =
      makeTabLabel(toQString(kPolishModelNote), Design::Font::caption(), Design::Color::secondary(), statusContent);
  polishNote->setAccessibleName(QStringLiteral("Polish model note"));
  polishNote->setWordWrap(true);
  statusStack->addWidget(polishNote);
  QPushButton* refresh = makeTabButton(QStringLiteral("Refresh"), ButtonStyle::bordered, "arrow.clockwise", statusContent);
  statusStack->addWidget(refresh, 0, Qt::AlignHCenter);
  connect(refresh, &QPushButton::clicked, this, [this] { refreshStatus(); });
  addSection(new FrostedSectionView(QStringLiteral("Service Status"), "server.rack", statusContent));

  // Logs.
  auto* logsContent = new QWidget();
  auto* logsStack = new QVBoxLayout(logsContent);
  logsStack->setContentsMargins(0, 0, 0, 0);
  logsStack->setSpacing(12);
  // Linux has no one log viewer: the log opens in whatever the desktop opens text with.
  QPushButton* openLog = makeFullWidthTabButton(QStringLiteral("Open Log File"), ButtonStyle::bordered, "terminal", logsContent);
  connect(openLog, &QPushButton::clicked, this, [this] { openLogFile(); });
  logsStack->addWidget(openLog);
  logsStack->addWidget(makeOpenLogsFolderButton(services_.supportLogFolder, services_.openPath, logsContent));
  logsStack->addWidget(dividerLine(logsContent));
  sendButton_ =
      makeFullWidthTabButton(QStringLiteral("Send All Logs (24h)"), ButtonStyle::borderedProminent, "arrow.up.doc",
                             logsContent);
  connect(sendButton_, &QPushButton::clicked, this, [this] {
    // Opens the sheet only when uploads are configured; updateSendButton keeps the button disabled
    // otherwise.
    if (uploadsConfigured()) consent_->open();
  });
  logsStack->addWidget(sendButton_);
  // A build without a log endpoint says so here, before anyone fills the consent sheet.
  if (!uploadsConfigured()) {
    QLabel* unavailable = makeTabLabel(toQString(LogSubmitter::kNotConfiguredMessage) + QStringLiteral("."),
                                       Design::Font::caption(), Design::Color::secondary(), logsContent);
    unavailable->setAccessibleName(QStringLiteral("Log upload unavailable"));
    unavailable->setAlignment(Qt::AlignCenter);
    unavailable->setWordWrap(true);
    logsStack->addWidget(unavailable);
  }
  QPushButton* clear = makeFullWidthTabButton(QStringLiteral("Clear Logs"), ButtonStyle::bordered, nullptr, logsContent);
  tintTabButton(*clear, Design::Color::error(), "trash");
  connect(clear, &QPushButton::clicked, this, [this] { clearLogs(); });
  logsStack->addWidget(clear);
  QLabel* note = makeTabLabel(QStringLiteral("Logs may contain dictation content. Review before sending."),
                           Design::Font::caption(), Design::Color::secondary(), logsContent);
  note->setAlignment(Qt::AlignCenter);
  note->setWordWrap(true);
  logsStack->addWidget(note);
  addSection(new FrostedSectionView(QStringLiteral("Logs"), "doc.text", logsContent));

  // The sheet is created once and reused for every send; its callback calls submitAllLogs.
  consent_ = new SendLogsConsentView([this] { submitAllLogs(); }, this);
  alert_ = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Logs"), QString(), QMessageBox::NoButton, this);
  alert_->setAccessibleName(QStringLiteral("Logs"));
  alert_->setWindowModality(Qt::WindowModal);
  // With the reject role, OK closes the box.
  QPushButton* ok = alert_->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
  ok->setAccessibleName(QStringLiteral("OK"));
  // Sets the button's enabled state, title and icon right away, so a build without an endpoint
  // starts with the button disabled.
  updateSendButton();
}

void DiagnosticsSettingsView::showEvent(QShowEvent* event) {
  SettingsScrollPage::showEvent(event);
  // Each time the tab is shown, the flags are read again.
  refreshStatus();
}

void DiagnosticsSettingsView::refreshStatus() {
  isLoadingStatus_ = true;
  statusArea_->setCurrentIndex(0);
  // The flags are read after this event, so "Checking status..." is what shows until
  // they are in; each refresh writes its own result, the last one stays.
  QTimer::singleShot(0, this, [this] {
    // Without serviceFlags both flags default to false, which gives two "Not loaded" rows rather
    // than the unavailable page.
    const DiagnosticsServiceFlags flags = services_.serviceFlags ? services_.serviceFlags() : DiagnosticsServiceFlags{};
    // Once a read completes serviceStatus_ is always set, so the unavailable page appears only
    // before the first read.
    serviceStatus_ = ServiceStatus{flags.whisperLoaded, flags.llmAvailable};
    isLoadingStatus_ = false;
    showStatus();
  });
}

void DiagnosticsSettingsView::showStatus() {
  QLayout* rows = statusRows_->layout();
  // takeAt(0) repeats until the layout is empty, removing every old row and divider; deleteLater
  // frees their widgets from the event loop.
  while (QLayoutItem* item = rows->takeAt(0)) {
    if (QWidget* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  if (!serviceStatus_) {
    statusArea_->setCurrentIndex(2);
    return;
  }
  rows->addWidget(makeStatusRow(QStringLiteral("Speech Model"), serviceStatus_->whisperLoaded, toQString(kSpeechEngine),
                                statusRows_));
  rows->addWidget(dividerLine(statusRows_));
  rows->addWidget(
      makeStatusRow(QStringLiteral("Text Polish"), serviceStatus_->llmAvailable, toQString(kPolishEngine), statusRows_));
  statusArea_->setCurrentIndex(1);
}

bool DiagnosticsSettingsView::uploadsConfigured() const {
  return services_.logSubmitter != nullptr && services_.logSubmitter->uploadsConfigured();
}

void DiagnosticsSettingsView::updateSendButton() {
  // Disabled while a submission runs, so the button cannot start a second one, and also disabled
  // when no endpoint exists.
  sendButton_->setEnabled(!isSubmittingLogs_ && uploadsConfigured());
  const QString title = isSubmittingLogs_ ? QStringLiteral("Sending...") : QStringLiteral("Send All Logs (24h)");
  setTabButtonTitle(*sendButton_, title);
  // While sending, the button has no icon.
  sendButton_->setIcon(isSubmittingLogs_ ? QIcon() : symbolIcon("arrow.up.doc", Qt::white));
}

void DiagnosticsSettingsView::submitAllLogs() {
  if (!uploadsConfigured()) return;
  isSubmittingLogs_ = true;
  updateSendButton();
  // The QPointer becomes null if the view is destroyed before the submitter answers, and the
  // callback then does nothing.
  QPointer<DiagnosticsSettingsView> self(this);
  // Only ever reached from the sheet's "Send Logs", which needs the ticked checkbox.
  services_.logSubmitter->submitLogs(true, [self](bool success, std::optional<std::string> message) {
    if (self.isNull()) return;
    self->isSubmittingLogs_ = false;
    self->updateSendButton();
    // A message from the submitter takes priority, e.g. "Server returned 503" or "Logs queued.
    // Will send when online."; otherwise the text depends only on success.
    if (message) {
      self->showAlert(QString::fromStdString(*message));
    } else {
      self->showAlert(success ? QStringLiteral("Logs sent successfully. Thank you!") : QStringLiteral("Failed to send logs"));
    }
  });
}

void DiagnosticsSettingsView::clearLogs() {
  if (services_.fileSystem == nullptr) return;
  // Returns the names it could not clear. An empty list counts as success, even when the folder is
  // missing, in which case nothing is created.
  const std::vector<std::string> failed = clearSupportLogFiles(*services_.fileSystem, services_.supportLogFolder);
  if (failed.empty()) {
    showAlert(QStringLiteral("Logs cleared"));
    return;
  }
  QString names;
  for (const std::string& name : failed) {
    // Names are joined with ", ", as in "Failed to clear: app.log.1".
    if (!names.isEmpty()) names += QStringLiteral(", ");
    names += QString::fromStdString(name);
  }
  showAlert(QStringLiteral("Failed to clear: ") + names);
}

void DiagnosticsSettingsView::openLogFile() {
  const std::filesystem::path log = services_.supportLogFolder / "app.log";
  std::error_code error;
  // A missing log opens nothing and says nothing; a link planted there is not followed.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(log, error))) return;
  if (services_.openPath) services_.openPath(log);
}

void DiagnosticsSettingsView::showAlert(const QString& message) {
  // alertMessage_ keeps the text after the box is closed.
  alertMessage_ = message;
  alert_->setText(message);
  // open() returns at once and leaves the window-modal box on screen.
  alert_->open();
}

}  // namespace murmurel
