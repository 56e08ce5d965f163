#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/permission_manager.h"

class QVBoxLayout;

namespace murmurel {

// One tip of the troubleshooting page: a symbol and a title, a sentence or two of
// advice, and a button when the tip has something to do. A warning tip is drawn in the
// warning colour, an info tip in the muted one on the controls' background.
class TroubleshootItem final : public QWidget {
 public:
  enum class Severity { info, warning };

  // `actionUnavailable`, when given, shows the button disabled with that sentence below
  // it: what the button would do cannot be done in this build.
  TroubleshootItem(std::string icon, const QString& title, const QString& description, Severity severity,
                   std::function<void()> action = {}, std::optional<QString> actionLabel = std::nullopt,
                   std::optional<QString> actionUnavailable = std::nullopt, QWidget* parent = nullptr);

  Severity severity() const { return severity_; }
  const std::string& icon() const { return icon_; }
  QColor background() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string icon_;
  Severity severity_;
};

// One tip as the page lists it; `sendsLogs` gives it the "Send Logs" button.
struct TroubleshootTip {
  std::string icon;
  std::string title;
  std::string description;
  TroubleshootItem::Severity severity;
  bool sendsLogs = false;
};

// The tips for a diagnosis, in their fixed order: running from a temporary mount (when
// it does), the accessibility setting, the key listener failing (when it does),
// accessibility still off after ten polls (when it is), and the issue report.
std::vector<TroubleshootTip> troubleshootTips(const PermissionManager::Diagnosis& diagnosis);

// The setup window's help for permissions that do not work: a way back, a heading and
// the tips that apply now. Three tips follow the permission manager's diagnosis
// (running from a temporary mount, the key listener failing although accessibility is
// on, accessibility still off after ten polls); two are always there, the last with a
// button to the issue report. The tips change as soon as the manager publishes a change.
class TroubleshootPage final : public QWidget {
 public:
  // `permissions` must outlive the page. `onBack` is the setup window's; `openIssueReport`
  // opens, or brings forward, the issue-report window. `uploadUnavailable`, when given,
  // says why no log can be sent (a build without a log endpoint): "Send Logs" is shown
  // disabled with that sentence.
  TroubleshootPage(PermissionManager& permissions, std::function<void()> onBack,
                   std::function<void()> openIssueReport, std::optional<QString> uploadUnavailable = std::nullopt,
                   QWidget* parent = nullptr);
  ~TroubleshootPage() override;
  TroubleshootPage(const TroubleshootPage&) = delete;
  TroubleshootPage& operator=(const TroubleshootPage&) = delete;

  // The tips shown now, in order.
  std::vector<TroubleshootItem*> items() const;

 private:
  void showTips();

  PermissionManager& permissions_;
  PermissionManager::ObserverId observer_ = 0;
  std::function<void()> openIssueReport_;
  std::optional<QString> uploadUnavailable_;
  QVBoxLayout* tips_ = nullptr;
  std::vector<TroubleshootItem*> items_;
};

}  // namespace murmurel
