#pragma once

// The issue report over the application's graph: the session's last dictation and the
// diagnostics' log submitter.

#include "ui/settings/issue_report_window.h"

namespace murmurel {

class ApplicationAssembly;
class LogSubmitter;

class AssemblyIssueReportSource final : public IssueReportSource {
 public:
  explicit AssemblyIssueReportSource(ApplicationAssembly& assembly) : assembly_(assembly) {}
  std::optional<std::string> lastDictationSessionId() const override;
  std::string lastRawText() const override;
  std::string lastTranscription() const override;
  std::function<void()> observe(std::function<void()> changed) override;

 private:
  ApplicationAssembly& assembly_;
};

// Sends through `submitter` (which answers on the main thread), with no personal-data
// detection and the consent the user gave.
IssueReportUpload logSubmitterUpload(LogSubmitter& submitter);

}  // namespace murmurel
