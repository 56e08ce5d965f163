#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/background_executor.h"
#include "session/url_opening.h"

namespace murmurel {

class Logger;
class TaskPool;

// Opens addresses, files and folders with the desktop's URL opener (xdg-open, which
// hands a web page to the user's browser and a folder to the file manager). The target
// is the opener's one argument: no shell reads it. The opener runs in a session of its
// own and is reaped by a thread of ours, so none is left a zombie; how it ended tells
// whether anything could open the target.
class XdgUrlOpener final : public UrlOpening {
 public:
  struct Options {
    std::string program = "xdg-open";  // looked up on PATH
  };
  // Why a target could not be opened, in words for the user.
  using Failure = std::function<void(const std::string& reason)>;

  // Logs to `logger` and waits for the openers it starts on `pool`; both must outlive it.
  XdgUrlOpener(Logger& logger, TaskPool& pool);
  XdgUrlOpener(Logger& logger, TaskPool& pool, Options options);

  bool openUrl(const std::string& url) override;

  // Opens `target` (an address, or an absolute path). `failed` is told once, on a thread
  // of the opener, when the opener could not start or ended with a failure (the target
  // does not exist, nothing on this desktop opens it, the application that does failed);
  // an opener still running waits for the application it started, which has opened it.
  // `failed` may run after the opener object is gone.
  void open(const std::string& target, Failure failed);

  // Blocks until every opener started has ended and been collected (tests).
  void waitUntilOpenersCollected() const;

  // What an opener's wait status means, for `failed`; empty for a success.
  static std::string describeExit(std::string_view program, int waitStatus);

 private:
  bool start(const std::string& target, Failure failed);

  Options options_;
  Logger& logger_;
  BackgroundExecutor reapers_;
};

// `path` as a file URL, every byte outside the unreserved ones and "/" percent-encoded;
// `fragment`, when given, after a "#".
std::string fileUrl(const std::filesystem::path& path, std::string_view fragment = {});

}  // namespace murmurel
