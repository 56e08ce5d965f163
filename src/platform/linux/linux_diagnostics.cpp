/*
 * Assembles the Linux diagnostics from an environment. A run record owns the crash report
 * collector, which reads the report folders and then the journal source, and the heartbeat built
 * over that collector. LinuxDiagnostics either borrows a record from the caller or creates and
 * owns one. It then adds a log submitter that uses the record's collector, a libcurl client, a
 * netlink path monitor and the environment's main executor.
 */
#include "platform/linux/linux_diagnostics.h"

#include "base/main_executor.h"
#include "diagnostics/crash_diagnostics_service.h"
#include "diagnostics/crash_report_collector.h"
#include "diagnostics/environment.h"
#include "diagnostics/log_submitter.h"
#include "platform/linux/curl_http_post_client.h"
#include "platform/linux/journal_crash_report_source.h"
#include "platform/linux/netlink_network_path_monitor.h"

namespace murmurel {

LinuxRunRecord::LinuxRunRecord(const Environment& environment) {
  const AppPaths& paths = environment.paths;
  // The sources are listed in order: the report folders first, then the journal.
  collector_ = std::make_unique<CrashReportCollector>(
      environment.logger,
      CrashReportCollector::Options{{std::make_shared<CrashReportFolderSource>(
                                         CrashReportCollector::defaultReportDirectories(paths.supportLogFolder)),
                                     std::make_shared<JournalCrashReportSource>()},
                                    paths.home.string()});
  // The heartbeat is given *collector_, so collector_ must be built first. Declaring heartbeat_
  // after collector_ also destroys it first.
  heartbeat_ = std::make_unique<CrashDiagnosticsService>(
      environment.fileSystem, environment.wallClock, environment.logger,
      CrashDiagnosticsService::defaultOptions(paths.appSupportFolder, *collector_));
}

LinuxRunRecord::~LinuxRunRecord() = default;

// ownRecord_ is declared before record_ and is initialized first, so record_ can point at the
// record just made.
LinuxDiagnostics::LinuxDiagnostics(const Environment& environment, FdReactor& reactor, LinuxRunRecord* record)
    : ownRecord_(record == nullptr ? std::make_unique<LinuxRunRecord>(environment) : nullptr),
      record_(record == nullptr ? ownRecord_.get() : record) {
  const AppPaths& paths = environment.paths;
  // The submitter shares its executor; the environment's is borrowed, never owned.
  const std::shared_ptr<MainExecutor> mainExecutor(std::shared_ptr<MainExecutor>(), &environment.mainExecutor);
  submitter_ = std::make_unique<LogSubmitter>(
      environment.logger, environment.fileSystem, environment.taskPool, record_->collector(), environment.wallClock,
      LogSubmitter::defaultOptions(paths, {std::make_shared<CurlHttpPostClient>(),
                                           std::make_shared<NetlinkNetworkPathMonitor>(reactor), mainExecutor}));
}

// Destroys the submitter while the record and its collector, which the submitter uses, are still
// alive.
LinuxDiagnostics::~LinuxDiagnostics() { submitter_.reset(); }

}  // namespace murmurel
