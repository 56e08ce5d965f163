// A program the termination-signal tests start: it takes SIGTERM, SIGINT and SIGHUP as
// the application does (first thing in main, before any thread) and says on standard
// output what it saw, one line each.
//
//   termination_signals_probe pending
//     "watching <n>..." (the signals it quits on), then "signal <n>" for each signal
//     already waiting (sent before an exec into it), then ends.
//   termination_signals_probe watch
//     "watching <n>...", then "signal <n>" for each signal as it comes; ends after
//     SIGTERM.
//   termination_signals_probe paste <rounds>
//     "watching <n>...", then pastes <rounds> times through the paste's real permission
//     check against the desktop named by DISPLAY and DBUS_SESSION_BUS_ADDRESS (the keys
//     and the clipboard are stand-ins), while the test sends it termination signals;
//     each round prints "pasted" or "aborted: <reason>", and the end "signals <count>"
//     (how many it read meanwhile).
// This program is never installed.

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/main_executor.h"
#include "base/task_pool.h"
#include "diagnostics/logger.h"
#include "platform/linux/default_permission_checker.h"
#include "platform/linux/termination_signals.h"
#include "session/app_state.h"
#include "session/keystroke_simulator.h"
#include "session/test_support/text_field_fakes.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void sayWatched(const TerminationSignals& signals) {
  std::string line = "watching";
  for (const int number : signals.watched()) line += " " + std::to_string(number);
  say(line);
}

int pending(TerminationSignals& signals) {
  while (const std::optional<int> number = signals.takeSignal()) say("signal " + std::to_string(*number));
  return 0;
}

int watch(TerminationSignals& signals) {
  for (;;) {
    pollfd entry{signals.readFd(), POLLIN, 0};
    if (::poll(&entry, 1, -1) < 0) return 3;
    while (const std::optional<int> number = signals.takeSignal()) {
      say("signal " + std::to_string(*number));
      if (*number == SIGTERM) return 0;
    }
  }
}

// The restore after the paste is not this program's concern.
class NoScheduler final : public SessionScheduler {
 public:
  void runInBackground(std::function<void(std::stop_token)>) override {}
  std::function<void()> scheduleAfter(Clock::Duration, std::function<void()>) override { return [] {}; }
};

class CountingKeystroke final : public PasteKeystroke {
 public:
  PasteShortcut shortcutForFrontApplication() override { return PasteShortcut::controlV; }
  bool sendPaste(PasteShortcut) override {
    ++sent;
    return true;
  }
  int sent = 0;
};

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

int paste(TerminationSignals& signals, int rounds) {
  testing::TempDir logs;
  Logger logger(Logger::Options{logs.path(), "/nonexistent-home", nullptr}, FileSystem::standard(),
                WallClock::instance(), TaskPool::shared());
  DefaultPermissionChecker::Options options;
  options.displayName = variable("DISPLAY");
  options.sessionBusAddress = variable("DBUS_SESSION_BUS_ADDRESS");
  // The application's own bound on each service.
  options.timeout = std::chrono::milliseconds(1000);
  DefaultPermissionChecker checker(std::move(options));
  testing::FakeClipboard clipboard;
  CountingKeystroke keystroke;
  NoScheduler scheduler;
  ManualMainExecutor mainExecutor;
  KeystrokeSimulator::Collaborators collaborators;
  collaborators.clipboard = &clipboard;
  collaborators.keystroke = &keystroke;
  collaborators.permissions = &checker;
  collaborators.scheduler = &scheduler;
  collaborators.mainExecutor = &mainExecutor;
  collaborators.clock = &MonotonicClock::instance();
  KeystrokeSimulator simulator(logger, collaborators);

  int taken = 0;
  for (int round = 0; round < rounds; ++round) {
    const int before = keystroke.sent;
    std::optional<bool> result;
    simulator.pasteText("dictated", [&result](bool pasted) { result = pasted; });
    if (keystroke.sent > before) {
      say("pasted");
    } else {
      // Why, as the paste's own check saw it.
      say("aborted: " + checker.accessibilityTrust(false).reason);
    }
    while (signals.takeSignal()) ++taken;
  }
  say("signals " + std::to_string(taken));
  return 0;
}

}  // namespace
}  // namespace murmurel

int main(int argc, char** argv) {
  using namespace murmurel;
  // Started by a shell or nohup for some tests: it ends with whoever started it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Before anything else, as the application: no thread exists yet.
  TerminationSignals signals;
  sayWatched(signals);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "pending") return pending(signals);
  if (mode == "watch") return watch(signals);
  if (mode == "paste" && argc > 2) return paste(signals, std::atoi(argv[2]));
  std::fputs("usage: termination_signals_probe pending | watch | paste <rounds>\n", stderr);
  return 2;
}
