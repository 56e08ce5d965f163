/*
 * Starts a dbus-daemon listening on a socket inside the object's own temporary folder, reads the
 * address it prints, and can later start the accessibility bus launcher on that bus and drive it
 * with gdbus. Every child gets the caller's environment without the display, bus and
 * settings-backend variables, with settings kept in memory, and appends its errors to a log in
 * that folder. The constructor must return before run, startAccessibilityBus or
 * setAccessibilityEnabled are used, since those point their children at address_. The destructor
 * stops the launcher's tree before the daemon's.
 */
#include "platform/linux/test_support/private_session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/linux/test_support/process_inspection.h"
#include "testing/executables.h"
#include "testing/tied_child.h"

extern char** environ;

namespace murmurel::testing {
namespace {

// Returns the first of the two usual install paths that is executable, so unavailableReason and
// startAccessibilityBus agree on which launcher is used.
std::optional<std::string> accessibilityLauncher() {
  for (const char* candidate : {"/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"}) {
    if (::access(candidate, X_OK) == 0) return std::string(candidate);
  }
  return std::nullopt;
}

// The caller's environment pointed at `busAddress`, with no display (a launcher that
// saw one would publish its bus on that display's root window) and settings kept in
// memory (the launcher keeps its accessibility switch there; no settings service runs
// on a private bus).
std::vector<std::string> childEnvironment(const std::string& busAddress) {
  std::vector<std::string> variables;
  // The name is everything before the first '=', or the whole entry when there is none; each
  // variable naming the run's display, bus or settings backend is dropped before the replacements
  // are appended.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable(*entry);
    const std::string name = variable.substr(0, variable.find('='));
    if (name == "DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" || name == "AT_SPI_BUS_ADDRESS" ||
        name == "GSETTINGS_BACKEND") {
      continue;
    }
    variables.push_back(variable);
  }
  variables.push_back("GSETTINGS_BACKEND=memory");
  // An empty address leaves the child with no session bus at all, which is how the daemon itself
  // is started.
  if (!busAddress.empty()) variables.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
  return variables;
}

// Stdin comes from /dev/null and stderr is appended to `log`; stdout goes to `stdoutFd` when one
// is given (the daemon's address pipe), else to the same log, and endSignal is passed along in the
// launch.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, int stdoutFd,
            const std::filesystem::path& log, int endSignal = SIGKILL) {
  TiedChildLaunch launch{arguments, {TiedChildDescriptor::open(STDIN_FILENO, "/dev/null", O_RDONLY)}, environment,
                         endSignal};
  if (stdoutFd >= 0) {
    launch.descriptors.push_back(TiedChildDescriptor::from(stdoutFd, STDOUT_FILENO));
  } else {
    launch.descriptors.push_back(TiedChildDescriptor::open(STDOUT_FILENO, log.string(), O_WRONLY | O_CREAT | O_APPEND));
  }
  launch.descriptors.push_back(TiedChildDescriptor::open(STDERR_FILENO, log.string(), O_WRONLY | O_CREAT | O_APPEND));
  return spawnTiedChild(launch);
}

// Stops `pid` and everything below it, children first, each by its id.
void stopTree(pid_t pid) {
  // Children are listed while `pid` still lives; once it is killed they would be reparented and no
  // longer found under its id.
  for (pid_t child : childProcesses(pid)) stopTree(child);
  ::kill(pid, SIGTERM);
  // Ours to reap only when it is our child; the others are reaped by their parent.
  if (auto status = processStatus(pid); status && status->parent == ::getpid()) ::waitpid(pid, nullptr, 0);
}

}  // namespace

// Checks the tools in order and names the first one missing, so with neither dbus-daemon nor the
// launcher present it reports dbus-daemon.
std::optional<std::string> PrivateSessionBus::unavailableReason() {
  for (const char* tool : {"dbus-daemon", "gdbus"}) {
    if (!executableOnPath(tool)) return std::string(tool) + " is not installed (scripts/bootstrap installs it)";
  }
  if (!accessibilityLauncher()) return "at-spi-bus-launcher is not installed (scripts/bootstrap installs at-spi2-core)";
  return std::nullopt;
}

PrivateSessionBus::PrivateSessionBus() {
  // The config lets any client own any name and send anywhere, and listens only on a socket inside
  // the temporary folder.
  const std::filesystem::path config = dir_.path() / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << (dir_.path() / "bus").string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  // The daemon prints its address once it accepts connections.
  busPid_ = spawn({executableOnPath("dbus-daemon").value(), "--config-file=" + config.string(), "--nofork", "--nopidfile",
                   "--print-address=1"},
                  childEnvironment(""), pipeFds[1], dir_.path() / "dbus-daemon.log");
  ::close(pipeFds[1]);
  // The write end was closed just above, so a daemon that dies makes read return 0 instead of
  // blocking.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buffer[512];
  // Reads until a newline arrives; a passed 20 s deadline, a poll timeout or error, or end of pipe
  // all stop it, and poll waits only for the time left, so several partial reads share one
  // deadline.
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{pipeFds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t got = ::read(pipeFds[0], buffer, sizeof(buffer));
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeFds[0]);
  // The daemon is stopped before throwing because a constructor that throws never runs the
  // destructor.
  if (line.find('\n') == std::string::npos) {
    stopTree(busPid_);
    throw std::runtime_error("the private dbus-daemon did not start");
  }
  // Only the first line is kept as the address.
  address_ = line.substr(0, line.find('\n'));
}

// The launcher is stopped first, while the daemon it uses still runs; a field still at -1 means
// that process was never started.
PrivateSessionBus::~PrivateSessionBus() {
  if (launcherPid_ > 0) stopTree(launcherPid_);
  if (busPid_ > 0) stopTree(busPid_);
}

// Runs one command to its end on this bus; a nonzero exit throws with arguments[1] (the gdbus
// subcommand) and the whole gdbus.log, which holds the output of every run so far because it is
// opened for appending.
void PrivateSessionBus::run(const std::vector<std::string>& arguments) {
  const pid_t pid = spawn(arguments, childEnvironment(address_), -1, dir_.path() / "gdbus.log");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream log(dir_.path() / "gdbus.log");
    throw std::runtime_error(arguments[1] + " failed: " + std::string(std::istreambuf_iterator<char>(log), {}));
  }
}

// The launcher ends with SIGTERM; gdbus wait then blocks up to 20 s until org.a11y.Bus has an
// owner, and only after that is IsEnabled set, since the Set call needs that owner to answer.
void PrivateSessionBus::startAccessibilityBus() {
  // The launcher stops the bus it started on SIGTERM; killed, it would leave it running.
  launcherPid_ = spawn({accessibilityLauncher().value(), "--launch-immediately"}, childEnvironment(address_), -1,
                       dir_.path() / "at-spi-bus-launcher.log", SIGTERM);
  run({executableOnPath("gdbus").value(), "wait", "--session", "--timeout", "20", "org.a11y.Bus"});
  setAccessibilityEnabled(true);
}

// The value is given as a gdbus variant literal, <true> or <false>.
void PrivateSessionBus::setAccessibilityEnabled(bool enabled) {
  run({executableOnPath("gdbus").value(), "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
       "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled",
       enabled ? "<true>" : "<false>"});
}

}  // namespace murmurel::testing
