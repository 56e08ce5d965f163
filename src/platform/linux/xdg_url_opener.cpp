/*
 * Starts the desktop's opener program through ProgramLauncher with the target as its one argument.
 * A failure to start is logged and reported at once. When an opener ends, its wait status is
 * turned into a reason for the user, passed to a callback run when the launcher reports the end.
 * fileUrl builds file URLs by percent-encoding the path byte by byte.
 */
#include "platform/linux/xdg_url_opener.h"

#include <sys/wait.h>

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "diagnostics/logger.h"

namespace murmurel {

XdgUrlOpener::XdgUrlOpener(Logger& logger, FdReactor& reactor) : XdgUrlOpener(logger, reactor, Options{}) {}

XdgUrlOpener::XdgUrlOpener(Logger& logger, FdReactor& reactor, Options options)
    : options_(std::move(options)), logger_(logger), launcher_(reactor) {}

bool XdgUrlOpener::openUrl(const std::string& url) { return start(url, {}); }

void XdgUrlOpener::open(const std::string& target, Failure failed) { start(target, std::move(failed)); }

bool XdgUrlOpener::start(const std::string& target, Failure failed) {
  // The exit callback is handed over at launch. When launched.pid is negative, launched.error
  // holds the errno turned into text below.
  const ProgramLauncher::Launched launched =
      launcher_.launch({options_.program, target}, reportFailedExit(options_.program, failed));
  if (launched.pid < 0) {
    const std::string error = std::generic_category().message(launched.error);
    logger_.log(Logger::Level::warn, Logger::Component::app, "URL opener could not start",
                {{"program", options_.program}, {"error", error}});
    if (failed) failed(options_.program + " could not be started: " + error);
    return false;
  }
  return true;
}

void XdgUrlOpener::waitUntilOpenersCollected() const { launcher_.waitUntilCollected(); }

std::string XdgUrlOpener::describeExit(std::string_view program, int waitStatus) {
  const std::string name(program);
  if (WIFSIGNALED(waitStatus)) {
    return name + " was ended by signal " + std::to_string(WTERMSIG(waitStatus));
  }
  // A status that neither exited nor was signalled yields no reason, so nothing is reported.
  if (!WIFEXITED(waitStatus)) return {};
  // xdg-open's own exit statuses; any other failure is the application's.
  switch (WEXITSTATUS(waitStatus)) {
    case 0: return {};
    case 1: return name + " did not understand the request (status 1)";
    case 2: return "it does not exist (" + name + " status 2)";
    // For example, the default program exiting with 3 gives "no application on this desktop opens
    // it (xdg-open status 3)".
    case 3: return "no application on this desktop opens it (" + name + " status 3)";
    case 4: return "the application that opens it failed (" + name + " status 4)";
    default: return name + " failed with status " + std::to_string(WEXITSTATUS(waitStatus));
  }
}

ProgramLauncher::Ended XdgUrlOpener::reportFailedExit(std::string program, Failure failed) {
  // Without a callback there is nothing to tell, so the launcher gets an empty Ended.
  if (!failed) return {};
  // The lambda owns its own program name and callback, so it can run after the opener object is
  // gone.
  return [program = std::move(program), failed = std::move(failed)](int status) {
    if (std::string reason = describeExit(program, status); !reason.empty()) failed(reason);
  };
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
