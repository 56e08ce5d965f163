// Rewrites one store in an endless loop, one change per save, and writes the number
// of each change to stdout once its save has returned. The crash-safety test kills it
// with SIGKILL at random moments.
//
//   murmurel_store_rewrite_child config|history <support folder>
//   murmurel_store_rewrite_child open-config|open-history <support folder>
//       opens the store, as the next launch would, and exits

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "diagnostics/logger.h"
#include "session/config_manager.h"
#include "session/history_manager.h"

namespace {

void report(long number) {
  const std::string line = std::to_string(number) + "\n";
  // Unbuffered: a line on the pipe means that save is complete.
  if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace murmurel;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s [open-]config|[open-]history <folder>\n", argv[0]);
    return 2;
  }
  const std::string_view kind = argv[1];
  const std::filesystem::path folder = argv[2];
  Logger logger(Logger::Options{folder / "logs", "", std::make_shared<NullSystemLogSink>(), 1'000'000, 2},
                FileSystem::standard(), WallClock::instance(), TaskPool::shared());

  if (kind == "open-config") {
    ConfigManager store(FileSystem::standard(), WallClock::instance(), logger, ConfigManager::Options{folder});
    return 0;
  }
  if (kind == "open-history") {
    HistoryManager store(FileSystem::standard(), WallClock::instance(), logger, HistoryManager::Options{folder});
    return 0;
  }
  if (kind == "config") {
    ConfigManager store(FileSystem::standard(), WallClock::instance(), logger, ConfigManager::Options{folder});
    // Carries on where the previous, killed run stopped.
    for (long number = static_cast<long>(store.getCustomWords().size()) + 1;; ++number) {
      if (!store.addCustomWord("word " + std::to_string(number))) return 1;
      report(number);
    }
  }
  if (kind == "history") {
    HistoryManager store(FileSystem::standard(), WallClock::instance(), logger, HistoryManager::Options{folder});
    const auto newest = store.getRecentEntries(1);
    for (long number = newest.empty() ? 1 : std::stol(newest[0].text.substr(6)) + 1;; ++number) {
      if (!store.addEntry("entry " + std::to_string(number))) return 1;
      report(number);
    }
  }
  return 2;
}
