// A stand-in application run for the heartbeat's system tests. It uses the
// process-wide service exactly as the application does, from the environment's
// folders:
//   record  start a run, record a dictation in progress, say "ready" on stdout and
//           wait to be killed
//   clean   start a run, dictate, and end it with a clean exit
//   report  start a run and print the data of "previous_run_unclean_exit", or "none"
//   log     write one entry through the process-wide logger and say "logged"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "diagnostics/crash_diagnostics_service.h"
#include "diagnostics/logger.h"

int main(int argc, char** argv) {
  using murmurel::CrashDiagnosticsService;
  using murmurel::CrashRunPhase;
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "log") == 0) {
    murmurel::Logger::shared().info(murmurel::Logger::Component::app, "Probe logged");
    murmurel::Logger::shared().flush();
    std::fputs("logged\n", stdout);
    return 0;
  }
  CrashDiagnosticsService& service = CrashDiagnosticsService::shared();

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
