#include "platform/linux/xdg_url_opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/logger.h"

extern char** environ;

namespace murmurel {

XdgUrlOpener::XdgUrlOpener(Logger& logger, TaskPool& pool) : XdgUrlOpener(logger, pool, Options{}) {}

XdgUrlOpener::XdgUrlOpener(Logger& logger, TaskPool& pool, Options options)
    : options_(std::move(options)), logger_(logger), reapers_(pool, "url-opener") {}

bool XdgUrlOpener::openUrl(const std::string& url) { return start(url, {}); }

void XdgUrlOpener::open(const std::string& target, Failure failed) { start(target, std::move(failed)); }

bool XdgUrlOpener::start(const std::string& target, Failure failed) {
  std::string program = options_.program;
  std::string argument = target;
  char* argv[] = {program.data(), argument.data(), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: the browser it starts must not end with a terminal we came from.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    const std::string error = std::generic_category().message(spawned);
    logger_.log(Logger::Level::warn, Logger::Component::app, "URL opener could not start",
                {{"program", options_.program}, {"error", error}});
    if (failed) failed(options_.program + " could not be started: " + error);
    return false;
  }
  try {
    reapers_.start([pid, program = options_.program, failed = std::move(failed)] {
      int status = 0;
      pid_t ended = -1;
      while ((ended = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (ended != pid || !failed) return;
      if (std::string reason = describeExit(program, status); !reason.empty()) failed(reason);
    });
  } catch (const std::system_error&) {
    // Without a thread to wait for it the opener is a zombie once it ends, until we
    // exit, and how it ended stays unknown; it has started all the same.
  }
  return true;
}

void XdgUrlOpener::waitUntilOpenersCollected() const { reapers_.waitUntilIdle(); }

std::string XdgUrlOpener::describeExit(std::string_view program, int waitStatus) {
  const std::string name(program);
  if (WIFSIGNALED(waitStatus)) {
    return name + " was ended by signal " + std::to_string(WTERMSIG(waitStatus));
  }
  if (!WIFEXITED(waitStatus)) return {};
  // xdg-open's own exit statuses; any other failure is the application's.
  switch (WEXITSTATUS(waitStatus)) {
    case 0: return {};
    case 1: return name + " did not understand the request (status 1)";
    case 2: return "it does not exist (" + name + " status 2)";
    case 3: return "no application on this desktop opens it (" + name + " status 3)";
    case 4: return "the application that opens it failed (" + name + " status 4)";
    default: return name + " failed with status " + std::to_string(WEXITSTATUS(waitStatus));
  }
}

std::string fileUrl(const std::filesystem::path& path, std::string_view fragment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path.string()) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      url.push_back(static_cast<char>(c));
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xf];
    }
  }
  if (!fragment.empty()) {
    url += '#';
    url += fragment;
  }
  return url;
}

}  // namespace murmurel
