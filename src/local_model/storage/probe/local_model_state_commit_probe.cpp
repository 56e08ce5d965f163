// Writes one state file in a process of its own and stops at a fault point, so that a
// test can kill it there and look at what the disk holds.
//
//   local_model_state_commit_probe <app-support folder> <state file> <fault point> <arrival> <value>
//
// Opens the managed root for writing and writes <value> into the state file (its raw
// value, e.g. "generation"). When the write reaches the fault point (given by number)
// for the <arrival>-th time, it prints "reached" on stdout and waits there for ever.
// Should the write end without getting there, it prints "finished " and its outcome.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/background_executor.h"
#include "base/file_system.h"
#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_state_commit_test_support.h"

int main(int argc, char** argv) {
  using namespace murmurel;
  if (argc != 6) {
    std::cerr << "usage: local_model_state_commit_probe <app-support> <state file> <fault point> <arrival> <value>\n";
    return 2;
  }
  const auto file = localModelManagedStateFileFromString(argv[2]);
  const int point = std::atoi(argv[3]);
  const int arrival = std::atoi(argv[4]);
  if (!file || point < 0 || point >= static_cast<int>(kLocalModelStorageFaultPointCount) || arrival < 1) {
    std::cerr << "bad arguments\n";
    return 2;
  }

  auto injector = std::make_shared<LocalModelStorageFaultInjector>();
  const auto storage = LocalModelManagedStorage::open(argv[1], injector, FileSystem::standard());
  const auto blocked = injector->blockAt(static_cast<LocalModelStorageFaultPoint>(point));
  // Watches the fault point beside the write; the process ends with it still waiting
  // there, so nobody waits for it.
  BackgroundExecutor watcher(TaskPool::shared(), "probe-watcher");
  watcher.start([blocked, arrival] {
    for (int seen = 1;; ++seen) {
      blocked->waitUntilReached();
      if (seen == arrival) break;
      blocked->release();
    }
    std::cout << "reached" << std::endl;
  });

  const std::string outcome = testing::commitStateFile(storage, *file, argv[5]);
  std::cout << "finished " << outcome << std::endl;
  return 0;
}
