// A stand-in application run for the heartbeat's system tests. It builds the real
// environment and the service from it as the application does, in the folders of HOME
// and the XDG variables:
//   record  start a run, record a dictation in progress, say "ready" on stdout and
//           wait to be killed
//   clean   start a run, dictate, and end it with a clean exit
//   report  start a run and print the data of "previous_run_unclean_exit", or "none"
//   log     write one entry through the environment's logger and say "logged"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/main_executor.h"
#include "diagnostics/crash_diagnostics_service.h"
#include "diagnostics/crash_report_collector.h"
#include "diagnostics/environment.h"
#include "diagnostics/logger.h"

int main(int argc, char** argv) {
  using murmurel::CrashDiagnosticsService;
  using murmurel::CrashRunPhase;
  if (argc != 2) return 2;
  murmurel::ManualMainExecutor main;
  // Stays alive to the end: the run may be killed in any state.
  auto* standard = new murmurel::StandardEnvironment(main, nullptr);
  const murmurel::Environment& environment = standard->environment();
  if (std::strcmp(argv[1], "log") == 0) {
    environment.logger.info(murmurel::Logger::Component::app, "Probe logged");
    environment.logger.flush();
    std::fputs("logged\n", stdout);
    return 0;
  }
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
