#pragma once

// "Report Issue": sends the last dictation (what was heard, what was inserted and the
// log lines of its session) after the user ticks the consent box. One window at most;
// opening it again brings it forward.

#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QPushButton;

namespace murmurel {

class MainThreadTimer;
class SymbolImageView;

// What the report reads of the session; main thread only.
class IssueReportSource {
 public:
  virtual ~IssueReportSource() = default;
  virtual std::optional<std::string> lastDictationSessionId() const = 0;
  virtual std::string lastRawText() const = 0;
  virtual std::string lastTranscription() const = 0;
  // Calls `changed` after the session changed; returns the function that ends it.
  virtual std::function<void()> observe(std::function<void()> changed) = 0;
};

// Hands the report to the log submitter; `done` is called on the main thread once.
using IssueReportUpload =
    std::function<void(std::string sessionId, std::string rawText, std::string formattedText, bool consent,
                       std::function<void(bool success, std::optional<std::string> message)> done)>;

// The window's content.
class IssueReportView final : public QWidget {
 public:
  static constexpr char kNoSessionMessage[] = "No session ID available";
  static constexpr char kSentMessage[] = "Report sent successfully";
  static constexpr char kFailedMessage[] = "Failed to send report";

  // `onDismiss` closes the window; `onSent` is told after a successful send.
  // `uploadUnavailable`, when given, says why nothing can be sent (a build without a log
  // endpoint): the window says so at once and offers no send.
  IssueReportView(IssueReportSource& source, IssueReportUpload upload, std::function<void()> onDismiss,
                  std::function<void()> onSent, std::optional<std::string> uploadUnavailable = std::nullopt,
                  QWidget* parent = nullptr);
  ~IssueReportView() override;

  // Both texts as the session has them now.
  void refresh();
  void sendReport();

  bool consent() const;
  bool isSending() const { return isSending_; }
  // The banner: none, or (success, message).
  std::optional<std::pair<bool, std::string>> result() const { return result_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void updateControls();

  IssueReportSource& source_;
  IssueReportUpload upload_;
  std::function<void()> onDismiss_;
  std::function<void()> onSent_;
  std::function<void()> unsubscribe_;
  std::shared_ptr<IssueReportView*> alive_;
  bool isSending_ = false;
  std::optional<std::pair<bool, std::string>> result_;
  std::optional<std::string> uploadUnavailable_;
  QLabel* rawText_;
  QLabel* finalText_;
  QCheckBox* consent_;
  QWidget* banner_;
  SymbolImageView* bannerSymbol_;
  QLabel* bannerText_;
  QPushButton* send_;
  QWidget* sending_;
};

// Owns the one window.
class IssueReportWindowController {
 public:
  static constexpr int kWidth = 450;
  static constexpr int kHeight = 520;
  static constexpr std::chrono::milliseconds kCloseAfterSuccess{1500};

  // All must outlive the controller. `uploadUnavailable`: as for the view.
  IssueReportWindowController(IssueReportSource& source, IssueReportUpload upload, MainThreadTimer& timer,
                              std::optional<std::string> uploadUnavailable = std::nullopt);
  ~IssueReportWindowController();
  IssueReportWindowController(const IssueReportWindowController&) = delete;
  IssueReportWindowController& operator=(const IssueReportWindowController&) = delete;

  // Brings the open window forward, or opens a new one (unticked, without a banner).
  void show();
  // The window held now; null before the first show and after a dismissal.
  QWidget* window() const;
  IssueReportView* view() const;

 private:
  void dismiss(std::uint64_t which);

  IssueReportSource& source_;
  IssueReportUpload upload_;
  MainThreadTimer& timer_;
  std::optional<std::string> uploadUnavailable_;
  std::unique_ptr<QWidget> window_;
  IssueReportView* view_ = nullptr;  // in window_
  std::uint64_t windowNumber_ = 0;  // of the window held
  std::shared_ptr<IssueReportWindowController*> alive_;
};

}  // namespace murmurel
