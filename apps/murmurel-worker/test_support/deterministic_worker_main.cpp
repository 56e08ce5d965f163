// The deterministic worker, the worker process of the end-to-end tests: the production
// worker's entry and library, with deterministic engines in place of the real ones.
// MURMUREL_TEST_FIRST_TRANSCRIPTION directs the first transcription the process is asked
// for (see deterministic_worker_engines.h): the application's system tests reach the
// worker it spawns that way.

#include <cstdlib>
#include <memory>
#include <string>

#include "native_worker_entry.h"
#include "worker/test_support/deterministic_worker_engines.h"

int main() {
  using namespace murmurel;
  const char* first = std::getenv("MURMUREL_TEST_FIRST_TRANSCRIPTION");
  runNativeWorker([first = std::string(first != nullptr ? first : "")](std::shared_ptr<NativeWorkerSupportLogger> logger) {
    return std::make_shared<DeterministicWorkerEngineFactory>(std::move(logger), first);
  });
}
