#include "platform/linux/xdg_url_opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/logger.h"

extern char** environ;

namespace murmurel {

XdgUrlOpener::XdgUrlOpener(Logger& logger, TaskPool& pool) : XdgUrlOpener(logger, pool, Options{}) {}

XdgUrlOpener::XdgUrlOpener(Logger& logger, TaskPool& pool, Options options)
    : options_(std::move(options)), logger_(logger), reapers_(pool, "url-opener") {}

bool XdgUrlOpener::openUrl(const std::string& url) {
  std::string program = options_.program;
  std::string address = url;
  char* argv[] = {program.data(), address.data(), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: the browser it starts must not end with a terminal we came from.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    logger_.log(Logger::Level::warn, Logger::Component::app, "URL opener could not start",
                {{"program", options_.program}, {"error", std::generic_category().message(spawned)}});
    return false;
  }
  try {
    reapers_.start([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    });
  } catch (const std::system_error&) {
    // Without a thread to wait for it the opener is a zombie once it ends, until we
    // exit; it has started all the same.
  }
  return true;
}

void XdgUrlOpener::waitUntilOpenersCollected() const { reapers_.waitUntilIdle(); }

}  // namespace murmurel
