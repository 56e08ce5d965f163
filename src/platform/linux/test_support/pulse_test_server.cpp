/*
 * Runs a private pulseaudio whose runtime, home and state live in the object's temporary folder,
 * with a null sink and, as default source, a float32 mono pipe source read from a FIFO. The
 * constructor writes the startup script, calls start, which waits for READY=1 on a notify socket,
 * and then asks pactl for the pipe source's module index. pactl runs one command against the
 * native socket and carries addPipeSource, unloadModule and setDefaultSource; feed writes samples
 * into a source's FIFO. pid_ is -1 whenever no server runs, and start, stop and kill all check it.
 */
#include "platform/linux/test_support/pulse_test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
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
#include <utility>

#include "base/file_system.h"
#include "testing/executables.h"
#include "testing/tied_child.h"

extern char** environ;

namespace murmurel::testing {
namespace {

// Bounds the whole wait for READY=1.
constexpr auto kStartLimit = std::chrono::seconds(20);
// Restarted after each write that moves bytes, so it bounds a stall rather than a whole feed.
constexpr auto kFeedLimit = std::chrono::seconds(10);

// The caller's environment without what would point a child at another server,
// session bus or display, plus `extra`.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable(*entry);
    const std::string name = variable.substr(0, variable.find('='));
    if (name.rfind("PULSE_", 0) == 0 || name == "DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" ||
        name == "NOTIFY_SOCKET" || name == "HOME" || name == "XDG_RUNTIME_DIR") {
      continue;
    }
    variables.push_back(variable);
  }
  variables.insert(variables.end(), extra.begin(), extra.end());
  return variables;
}

// Reads errno at the throw, so it must be called right after the failing call, before anything
// else changes errno.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

std::optional<std::string> PulseTestServer::unavailableReason() {
  for (const char* tool : {"pulseaudio", "pactl"}) {
    if (!executableOnPath(tool)) return std::string(tool) + " is not installed (scripts/bootstrap installs it)";
  }
  return std::nullopt;
}

// runtime_ is the temporary folder itself; home and pulse must exist before the script is written
// into pulse.
PulseTestServer::PulseTestServer() : runtime_(dir_.path()) {
  std::filesystem::create_directories(runtime_ / "home");
  std::filesystem::create_directories(runtime_ / "pulse");
  defaultSource_ = PipeSource{"murmurel_test_source", runtime_ / "pulse" / "source.fifo", 0, 48000};
  std::ofstream script(runtime_ / "pulse" / "default.pa");
  // .fail makes the server abort when any later line of the script fails, so a module that cannot
  // load shows up as a start failure.
  script << ".fail\n"
         << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (runtime_ / "pulse" / "native").string()
         << "\n"
         << "load-module module-null-sink sink_name=murmurel_null_sink\n"
         << "load-module module-pipe-source source_name=" << defaultSource_.name
         << " file=" << defaultSource_.fifo.string() << " format=float32le rate=48000 channels=1\n"
         << "set-default-source " << defaultSource_.name << "\n";
  script.close();
  start();
  // The module index is only known once the server runs; lines of `list short modules` start with
  // it, so stoul on a matching line yields it, and with no match module stays 0.
  std::stringstream modules(pactl({"list", "short", "modules"}));
  for (std::string line; std::getline(modules, line);) {
    if (line.find("module-pipe-source") != std::string::npos) defaultSource_.module = std::stoul(line);
  }
}

PulseTestServer::~PulseTestServer() { stop(); }

std::string PulseTestServer::address() const { return "unix:" + (runtime_ / "pulse" / "native").string(); }

void PulseTestServer::start() {
  // Throws rather than start a second server over the same folder and socket paths.
  if (pid_ > 0) throw std::logic_error("the test server is running already");
  // A server that was killed leaves its FIFO behind, and the source refuses to start
  // on one it did not make.
  std::filesystem::remove(defaultSource_.fifo);
  // The server says READY=1 on this socket once it serves clients.
  const std::filesystem::path notifyPath = runtime_ / "notify";
  // A socket file left by an earlier start would make bind fail, so it is removed first.
  std::filesystem::remove(notifyPath);
  UniqueFd notify(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (notify.get() < 0) fail("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short and the struct was zeroed, so a path too long for sun_path is
  // cut rather than left unterminated.
  std::strncpy(address.sun_path, notifyPath.c_str(), sizeof(address.sun_path) - 1);
  if (::bind(notify.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) fail("bind");

  // -n skips the default script so only default.pa given with -F is loaded; the other flags keep
  // the server in the foreground, unprivileged, writing warnings to stderr.
  std::vector<std::string> arguments = {"pulseaudio",
                                        "-n",
                                        "--daemonize=no",
                                        // Outlives no test that died without stopping it.
                                        "--exit-idle-time=30",
                                        "--use-pid-file=no",
                                        "--system=no",
                                        "--realtime=no",
                                        "--high-priority=no",
                                        "--log-target=stderr",
                                        "--log-level=warning",
                                        "-F",
                                        (runtime_ / "pulse" / "default.pa").string()};
  std::vector<std::string> environment = childEnvironment({
      "HOME=" + (runtime_ / "home").string(),
      "XDG_RUNTIME_DIR=" + runtime_.string(),
      "PULSE_RUNTIME_PATH=" + (runtime_ / "pulse").string(),
      "PULSE_STATE_PATH=" + (runtime_ / "pulse" / "state").string(),
      "NOTIFY_SOCKET=" + notifyPath.string(),
  });
  const std::string log = (runtime_ / "pulseaudio.log").string();
  try {
    // The log is attached as stdout, and stderr is listed after it as a copy of stdout, so
    // warnings end up in pulseaudio.log.
    pid_ = spawnTiedChild({arguments,
                           {TiedChildDescriptor::open(STDIN_FILENO, "/dev/null", O_RDONLY),
                            TiedChildDescriptor::open(STDOUT_FILENO, log, O_WRONLY | O_CREAT | O_APPEND),
                            TiedChildDescriptor::from(STDOUT_FILENO, STDERR_FILENO)},
                           environment});
  } catch (const std::system_error& error) {
    // Set back to -1 so the destructor's stop does nothing for a server that never ran.
    pid_ = -1;
    throw std::system_error(error.code(), "start pulseaudio");
  }

  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (true) {
    pollfd ready{notify.get(), POLLIN, 0};
    // Short rounds, to notice a server that died on the way instead of waiting it out.
    const int polled = ::poll(&ready, 1, 100);
    // The buffer is zeroed and recv takes at most 255 bytes; a datagram without READY=1 is skipped
    // and the wait goes on.
    if (polled > 0) {
      char message[256] = {};
      const ssize_t got = ::recv(notify.get(), message, sizeof(message) - 1, 0);
      if (got > 0 && std::string_view(message, static_cast<std::size_t>(got)).find("READY=1") != std::string_view::npos) {
        return;
      }
    }
    int status = 0;
    // A server that exited while starting is reaped here and its whole log is quoted in the error.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream log(runtime_ / "pulseaudio.log");
      throw std::runtime_error("pulseaudio exited while starting: " +
                               std::string(std::istreambuf_iterator<char>(log), {}));
    }
    // The server is stopped before throwing, since a throwing constructor runs no destructor.
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("pulseaudio did not become ready");
    }
  }
}

// SIGKILL leaves the FIFO and socket files behind, which is why start removes them before starting
// again.
void PulseTestServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Gives the server 5 s after SIGTERM, checking every 5 ms without blocking, then kills it and
// waits for it.
void PulseTestServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    ::poll(nullptr, 0, 5);
  }
  pid_ = -1;
}

// The server is named on the command line and home and cookie point inside the folder; all stdout
// is gathered until the pipe closes, and a nonzero exit throws naming the arguments.
std::string PulseTestServer::pactl(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"pactl", "--server=" + address()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environment = childEnvironment({
      "HOME=" + (runtime_ / "home").string(),
      "PULSE_COOKIE=" + (runtime_ / "pulse" / "client-cookie").string(),
  });
  int out[2];
  if (::pipe2(out, O_CLOEXEC) < 0) fail("pipe");
  UniqueFd readEnd(out[0]);
  UniqueFd writeEnd(out[1]);
  const pid_t child = spawnTiedChild({command,
                                      {TiedChildDescriptor::open(STDIN_FILENO, "/dev/null", O_RDONLY),
                                       TiedChildDescriptor::from(writeEnd.get(), STDOUT_FILENO)},
                                      environment});
  ::close(writeEnd.release());
  // The write end was released and closed above; while this process held it, the read loop would
  // never see end of file.
  std::string output;
  char buffer[4096];
  // Loops until read returns 0; EINTR retries, and any other error stops reading and leaves the
  // exit status to decide.
  for (ssize_t got; (got = ::read(readEnd.get(), buffer, sizeof(buffer))) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    output.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string joined;
    for (const auto& argument : arguments) joined += " " + argument;
    throw std::runtime_error("pactl" + joined + " failed");
  }
  return output;
}

// load-module prints the new module's index, e.g. "25\n", which stoul turns into 25; the FIFO lies
// in the pulse folder, named after the source.
PulseTestServer::PipeSource PulseTestServer::addPipeSource(const std::string& name, std::uint32_t rate) {
  PipeSource source{name, runtime_ / "pulse" / (name + ".fifo"), 0, rate};
  const std::string index = pactl({"load-module", "module-pipe-source", "source_name=" + name,
                                   "file=" + source.fifo.string(), "format=float32le",
                                   "rate=" + std::to_string(rate), "channels=1"});
  source.module = static_cast<std::uint32_t>(std::stoul(index));
  return source;
}

void PulseTestServer::unloadModule(std::uint32_t module) { pactl({"unload-module", std::to_string(module)}); }

void PulseTestServer::setDefaultSource(const std::string& name) { pactl({"set-default-source", name}); }

// Writes the samples as raw float32, matching the format each pipe source is loaded with; the
// source's rate plays no part here.
void PulseTestServer::feed(const PipeSource& source, std::span<const float> samples) {
  // The server holds the FIFO open for reading and writing, so this open never waits.
  UniqueFd fifo(::open(source.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (fifo.get() < 0) fail("open " + source.fifo.string());
  const auto* bytes = reinterpret_cast<const char*>(samples.data());
  std::size_t left = samples.size_bytes();
  auto deadline = std::chrono::steady_clock::now() + kFeedLimit;
  while (left > 0) {
    // The FIFO is nonblocking, so a full one gives EAGAIN and the loop waits up to 100 ms for room
    // instead of hanging.
    const ssize_t wrote = ::write(fifo.get(), bytes, left);
    if (wrote > 0) {
      bytes += wrote;
      left -= static_cast<std::size_t>(wrote);
      // Each write that moves data restarts the 10 s limit; one second at 48000 Hz is 192000
      // bytes, more than a FIFO usually holds, so it takes several rounds.
      deadline = std::chrono::steady_clock::now() + kFeedLimit;
      continue;
    }
    // EAGAIN, EINTR and a write of 0 fall through to the deadline check and the wait for room.
    if (wrote < 0 && errno != EAGAIN && errno != EINTR) fail("write " + source.fifo.string());
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the server stopped reading its FIFO");
    pollfd writable{fifo.get(), POLLOUT, 0};
    ::poll(&writable, 1, 100);
  }
}

}  // namespace murmurel::testing
