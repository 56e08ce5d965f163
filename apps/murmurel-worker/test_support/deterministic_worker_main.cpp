// The deterministic worker, the worker process of the end-to-end tests: the production
// worker's entry and library, with deterministic engines in place of the real ones.

#include <memory>

#include "native_worker_entry.h"
#include "worker/test_support/deterministic_worker_engines.h"

int main() {
  using namespace murmurel;
  runNativeWorker([](std::shared_ptr<NativeWorkerSupportLogger> logger) {
    return std::make_shared<DeterministicWorkerEngineFactory>(std::move(logger));
  });
}
