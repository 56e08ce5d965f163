#pragma once

// What the worker process does from start to exit, shared by the production worker and
// the deterministic worker, which differ only in the engines they can build.

#include <functional>
#include <memory>

namespace murmurel {

class NativeWorkerSupportLogger;
class WorkerEngineFactory;

// Builds the engine factory of this executable; it may log through the worker's logger.
using NativeWorkerEngineFactoryMaker =
    std::function<std::shared_ptr<WorkerEngineFactory>(std::shared_ptr<NativeWorkerSupportLogger> logger)>;

// Serves the application on the channel descriptor this process inherited, and on
// nothing else: there is no named socket, so no other process can reach the worker.
// When the application closes its end, the runtime gets a shutdown bounded by its
// drain time-out and the process exits at once: a request stuck in an engine is not
// waited for, so nothing here runs the destructors that would wait for it. SIGTERM,
// SIGINT and SIGHUP end it at once only when the application sent them; a signal from
// anyone else (a logout or a closed terminal signalling the application too) is left to
// the application's quit, which shuts the worker down (worker_termination_signals.h).
[[noreturn]] void runNativeWorker(const NativeWorkerEngineFactoryMaker& makeEngineFactory);

}  // namespace murmurel
