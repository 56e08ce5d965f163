#pragma once

#include <memory>

namespace murmurel {

class CrashDiagnosticsService;
class CrashReportCollector;
struct Environment;
class FdReactor;
class LogSubmitter;

// The application's diagnostics on Linux, built from its environment: the crash report
// collector over the user's and the system's report folders and then the system
// journal's crash and out-of-memory records; the run-state heartbeat in "last_run.json"
// of the application's folder, counting the collector's reports near an unclean exit;
// and the log submitter over libcurl and rtnetlink (read on `reactor`'s thread),
// answering on the main executor. The environment's parts and the reactor must outlive
// it.
class LinuxDiagnostics {
 public:
  LinuxDiagnostics(const Environment& environment, FdReactor& reactor);
  ~LinuxDiagnostics();  // the submitter first: it cancels its uploads and the monitor
  LinuxDiagnostics(const LinuxDiagnostics&) = delete;
  LinuxDiagnostics& operator=(const LinuxDiagnostics&) = delete;

  CrashReportCollector& collector() { return *collector_; }
  CrashDiagnosticsService& heartbeat() { return *heartbeat_; }
  LogSubmitter& submitter() { return *submitter_; }

 private:
  std::unique_ptr<CrashReportCollector> collector_;
  std::unique_ptr<CrashDiagnosticsService> heartbeat_;
  std::unique_ptr<LogSubmitter> submitter_;
};

}  // namespace murmurel
