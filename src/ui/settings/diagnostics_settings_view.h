#pragma once

#include <QDialog>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ui/settings/settings_widgets.h"

class QCheckBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QStackedWidget;

namespace murmurel {

class FileSystem;
class LogSubmitter;

// Whether the dictation service has its speech model loaded and its polish available
// (the worker's rule-based polish).
struct DiagnosticsServiceFlags {
  bool whisperLoaded = false;
  bool llmAvailable = false;
};

struct DiagnosticsSettingsServices {
  // The dictation service's two flags; read on the main thread. Required.
  std::function<DiagnosticsServiceFlags()> serviceFlags;
  LogSubmitter* logSubmitter = nullptr;  // without one, or without an endpoint, nothing is offered
  FileSystem* fileSystem = nullptr;      // required: clears the support log's files
  std::filesystem::path supportLogFolder;
  // Opens a file or folder with the desktop's default application; empty: nothing.
  std::function<void(const std::filesystem::path&)> openPath;
};

// The consent sheet of "Send All Logs (24h)": what a log upload holds, a checkbox that
// starts unticked every time the sheet comes on screen, and "Send Logs", which stays
// disabled until it is ticked.
class SendLogsConsentView final : public QDialog {
 public:
  SendLogsConsentView(std::function<void()> onSend, QWidget* parent);

  QCheckBox& consentCheckBox() { return *consent_; }
  QPushButton& sendButton() { return *send_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QCheckBox* consent_ = nullptr;
  QPushButton* send_ = nullptr;
};

// The Diagnostics tab: whether the speech model is loaded and the text polish ready,
// the support log and its folder, sending the last day's logs after consent, and
// clearing the logs.
class DiagnosticsSettingsView final : public SettingsScrollPage {
 public:
  // What runs, shown beside each row while it is ready.
  static constexpr std::string_view kSpeechEngine = "Whisper";
  static constexpr std::string_view kPolishEngine = "Rule-based";
  static constexpr std::string_view kPolishModelNote =
      "Text polish follows rules on this system. The polish model is downloaded and verified with the "
      "others, but it is not used.";

  // `services` must outlive the view.
  explicit DiagnosticsSettingsView(DiagnosticsSettingsServices services, QWidget* parent = nullptr);

  // The text of the result alert when one is on screen or was last shown.
  const std::optional<QString>& alertMessage() const { return alertMessage_; }
  bool isSubmittingLogs() const { return isSubmittingLogs_; }
  bool isLoadingStatus() const { return isLoadingStatus_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  struct ServiceStatus {
    bool whisperLoaded = false;
    bool llmAvailable = false;
  };

  void refreshStatus();
  void showStatus();
  void submitAllLogs();
  void clearLogs();
  void openLogFile();
  void showAlert(const QString& message);
  void updateSendButton();
  bool uploadsConfigured() const;

  DiagnosticsSettingsServices services_;
  std::optional<ServiceStatus> serviceStatus_;
  bool isLoadingStatus_ = false;
  bool isSubmittingLogs_ = false;
  std::optional<QString> alertMessage_;

  QStackedWidget* statusArea_ = nullptr;
  QWidget* statusRows_ = nullptr;
  QPushButton* sendButton_ = nullptr;
  SendLogsConsentView* consent_ = nullptr;
  QMessageBox* alert_ = nullptr;
};

}  // namespace murmurel
