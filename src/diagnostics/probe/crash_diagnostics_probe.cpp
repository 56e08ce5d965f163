// A stand-in application run for the heartbeat's system tests. It builds the real
// environment and the service from it as the application does, in the folders of HOME
// and the XDG variables:
//   record  start a run, record a dictation in progress, say "ready" on stdout and
//           wait to be killed
//   clean   start a run, dictate, and end it with a clean exit
//   report  start a run and print the data of "previous_run_unclean_exit", or "none"
//   log     write one entry through the environment's logger and say "logged"; what
//           reaches the system log is printed as "system log: <text>" lines

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/main_executor.h"
#include "diagnostics/crash_diagnostics_service.h"
#include "diagnostics/crash_report_collector.h"
#include "diagnostics/environment.h"
#include "diagnostics/logger.h"

namespace {

// Entries come from the caller's thread and from the logger's queue.
class PrintingSystemLog final : public murmurel::SystemLogSink {
 public:
  void write(Type, std::string_view, std::string_view, std::string_view text) override {
    std::lock_guard lock(mutex_);
    std::printf("system log: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  using murmurel::CrashDiagnosticsService;
  using murmurel::CrashRunPhase;
  if (argc != 2) return 2;
  murmurel::ManualMainExecutor main;
  if (std::strcmp(argv[1], "log") == 0) {
    const murmurel::StandardEnvironment standard(main, std::make_shared<PrintingSystemLog>(),
                                                murmurel::processEnvironmentVariables());
    const murmurel::Environment& environment = standard.environment();
    environment.logger.info(murmurel::Logger::Component::app, "Probe logged");
    environment.logger.flush();
    std::fputs("logged\n", stdout);
    std::fflush(stdout);
    // Lines logged after this are written by the environment's flush on the way out.
    environment.logger.info(murmurel::Logger::Component::app, "Probe exiting");
    return 0;
  }
  // Alive until main returns (the run may also be killed in any state); destroyed
  // after the service and the collector that use it.
  const murmurel::StandardEnvironment standard(main, nullptr, murmurel::processEnvironmentVariables());
  const murmurel::Environment& environment = standard.environment();
  const murmurel::CrashReportCollector collector(
      environment.logger,
      {{std::make_shared<murmurel::CrashReportFolderSource>(
           murmurel::CrashReportCollector::defaultReportDirectories(environment.paths.supportLogFolder))},
       environment.paths.home.string()});
  CrashDiagnosticsService service(environment.fileSystem, environment.wallClock, environment.logger,
                                  CrashDiagnosticsService::defaultOptions(environment.paths.appSupportFolder, collector));

  if (std::strcmp(argv[1], "record") == 0) {
    service.startRun();
    service.updatePhase(CrashRunPhase::idle);
    service.updatePhase(CrashRunPhase::recording, "5e55a0n1", 32000);
    service.recordEagerSnapshot(1);
    service.updateNativeRuntime(murmurel::NativeRuntimeState::ready, "connected", murmurel::NativeASRRequestKind::eager,
                                0);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    while (true) ::pause();
  }
  if (std::strcmp(argv[1], "clean") == 0) {
    service.startRun();
    service.updatePhase(CrashRunPhase::recording, "5e55a0n2", 16000);
    service.clearActiveSession();
    service.updatePhase(CrashRunPhase::terminating);
    service.markCleanExit();
    return 0;
  }
  if (std::strcmp(argv[1], "report") == 0) {
    const auto observation = service.startRun();
    const std::string text = observation ? service.uncleanExitLogData(*observation).dump() : "none";
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  return 2;
}
