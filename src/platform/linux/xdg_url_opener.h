#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/linux/program_launcher.h"
#include "session/url_opening.h"

namespace murmurel {

class FdReactor;
class Logger;

// Opens addresses, files and folders with the desktop's URL opener (xdg-open, which
// hands a web page to the user's browser and a folder to the file manager). The target
// is the opener's one argument: no shell reads it. The opener runs in a session of its
// own and is reaped on the reactor's thread (ProgramLauncher), so none is left a zombie
// and a quit never waits for one; how it ended tells whether anything could open the
// target.
class XdgUrlOpener final : public UrlOpening {
 public:
  struct Options {
    std::string program = "xdg-open";  // looked up on PATH
  };
  // Why a target could not be opened, in words for the user.
  using Failure = std::function<void(const std::string& reason)>;

  // Logs to `logger` and watches the openers it starts on `reactor`; both must outlive it.
  XdgUrlOpener(Logger& logger, FdReactor& reactor);
  XdgUrlOpener(Logger& logger, FdReactor& reactor, Options options);

  bool openUrl(const std::string& url) override;

  // Opens `target` (an address, or an absolute path). `failed` is told once when the
  // opener could not start (before this returns) or ended with a failure (later, on the
  // reactor's thread: the target does not exist, nothing on this desktop opens it, the
  // application that does failed); an opener still running waits for the application it
  // started, which has opened it. `failed` may run after the opener object is gone, and
  // is never told of an opener still running when the reactor goes.
  void open(const std::string& target, Failure failed);

  // Blocks until every opener started has ended and been collected, or been left to run
  // on its own because the reactor went (tests).
  void waitUntilOpenersCollected() const;

  // What an opener's wait status means, for `failed`; empty for a success.
  static std::string describeExit(std::string_view program, int waitStatus);
  // What tells `failed` how `program` ended, when it failed; empty without `failed`.
  static ProgramLauncher::Ended reportFailedExit(std::string program, Failure failed);

 private:
  bool start(const std::string& target, Failure failed);

  Options options_;
  Logger& logger_;
  ProgramLauncher launcher_;
};

// `path` as a file URL, every byte outside the unreserved ones and "/" percent-encoded;
// `fragment`, when given, after a "#".
std::string fileUrl(const std::filesystem::path& path, std::string_view fragment = {});

}  // namespace murmurel
