#pragma once

#include <string>

#include "base/background_executor.h"
#include "session/url_opening.h"

namespace murmurel {

class Logger;
class TaskPool;

// Opens addresses with the desktop's URL opener (xdg-open, which hands a web page to
// the user's browser). The address is the opener's one argument: no shell reads it.
// The opener runs in a session of its own and is reaped by a thread of ours, so none is
// left a zombie.
class XdgUrlOpener final : public UrlOpening {
 public:
  struct Options {
    std::string program = "xdg-open";  // looked up on PATH
  };

  // Logs to `logger` and waits for the openers it starts on `pool`; both must outlive it.
  XdgUrlOpener(Logger& logger, TaskPool& pool);
  XdgUrlOpener(Logger& logger, TaskPool& pool, Options options);

  bool openUrl(const std::string& url) override;

  // Blocks until every opener started has ended and been collected (tests).
  void waitUntilOpenersCollected() const;

 private:
  Options options_;
  Logger& logger_;
  BackgroundExecutor reapers_;
};

}  // namespace murmurel
