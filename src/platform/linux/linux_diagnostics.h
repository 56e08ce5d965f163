#pragma once

#include <memory>

namespace murmurel {

class CrashDiagnosticsService;
class CrashReportCollector;
struct Environment;
class FdReactor;
class LogSubmitter;

// What a run of the application keeps of itself for the next one: the crash report
// collector over the user's and the system's report folders and then the system
// journal's crash and out-of-memory records, and the run-state heartbeat in
// "last_run.json" of the application's folder, counting the collector's reports near an
// unclean exit. The program's main keeps it past everything else of the run, the Qt
// application included, so that the run's clean exit can be the last thing it records.
// The environment's parts must outlive it.
class LinuxRunRecord {
 public:
  explicit LinuxRunRecord(const Environment& environment);
  ~LinuxRunRecord();
  LinuxRunRecord(const LinuxRunRecord&) = delete;
  LinuxRunRecord& operator=(const LinuxRunRecord&) = delete;

  CrashReportCollector& collector() { return *collector_; }
  CrashDiagnosticsService& heartbeat() { return *heartbeat_; }

 private:
  std::unique_ptr<CrashReportCollector> collector_;
  std::unique_ptr<CrashDiagnosticsService> heartbeat_;
};

// The application's diagnostics on Linux, built from its environment: the run's record
// (above) and the log submitter over libcurl and rtnetlink (read on `reactor`'s thread),
// answering on the main executor. The environment's parts, the reactor and a record
// handed in must outlive it.
class LinuxDiagnostics {
 public:
  // `record`: the run's record the program keeps; nullptr: one of its own.
  LinuxDiagnostics(const Environment& environment, FdReactor& reactor, LinuxRunRecord* record = nullptr);
  ~LinuxDiagnostics();  // the submitter first: it cancels its uploads and the monitor
  LinuxDiagnostics(const LinuxDiagnostics&) = delete;
  LinuxDiagnostics& operator=(const LinuxDiagnostics&) = delete;

  CrashReportCollector& collector() { return record_->collector(); }
  CrashDiagnosticsService& heartbeat() { return record_->heartbeat(); }
  LogSubmitter& submitter() { return *submitter_; }

 private:
  std::unique_ptr<LinuxRunRecord> ownRecord_;
  LinuxRunRecord* record_;
  std::unique_ptr<LogSubmitter> submitter_;
};

}  // namespace murmurel
