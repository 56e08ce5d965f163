#include "platform/linux/linux_diagnostics.h"

#include "diagnostics/crash_report_collector.h"
#include "diagnostics/log_submitter.h"
#include "platform/linux/curl_http_post_client.h"
#include "platform/linux/journal_crash_report_source.h"
#include "platform/linux/netlink_network_path_monitor.h"

namespace murmurel {

void configureLinuxDiagnostics(std::shared_ptr<MainExecutor> mainExecutor) {
  CrashReportCollector::configureShared({std::make_shared<JournalCrashReportSource>()});
  LogSubmitter::configureShared({std::make_shared<CurlHttpPostClient>(), std::make_shared<NetlinkNetworkPathMonitor>(),
                                 std::move(mainExecutor)});
}

}  // namespace murmurel
