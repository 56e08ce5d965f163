/*
 * Adapts the application assembly to the report window. The source reads the session's last
 * dictation id and the last result's raw and formatted texts, and `observe` forwards to the
 * assembly's session-change subscription, returning its unsubscribe function. `logSubmitterUpload`
 * wraps a `LogSubmitter` into the upload callback the window controller calls.
 */
#include "ui/settings/issue_report_wiring.h"

#include "application/application_assembly.h"
#include "diagnostics/log_submitter.h"
#include "session/app_state.h"
#include "session/result_delivery.h"

namespace murmurel {

std::optional<std::string> AssemblyIssueReportSource::lastDictationSessionId() const {
  return assembly_.session().lastDictationSessionId();
}

std::string AssemblyIssueReportSource::lastRawText() const { return assembly_.lastResult().lastRawText; }

std::string AssemblyIssueReportSource::lastTranscription() const { return assembly_.lastResult().lastTranscription; }

std::function<void()> AssemblyIssueReportSource::observe(std::function<void()> changed) {
  return assembly_.observeSessionChanges(std::move(changed));
}

IssueReportUpload logSubmitterUpload(LogSubmitter& submitter) {
  // The lambda holds `submitter` by reference, so the submitter must outlive every copy of the
  // returned function.
  return [&submitter](std::string sessionId, std::string rawText, std::string formattedText, bool consent,
                      std::function<void(bool, std::optional<std::string>)> done) {
    // The `{}` argument sits between the texts and the consent flag; the system test expects no
    // `piiDetected` field in the request body.
    submitter.submitLastDictation(std::move(sessionId), std::move(rawText), std::move(formattedText), {}, consent,
                                  std::move(done));
  };
}

}  // namespace murmurel
