#pragma once

// Deterministic engines for the deterministic worker executable (test code only; the production
// worker cannot build them). They read their model files as the real engines would,
// so a worker built with them proves the runtime handed over usable files.
//
// Speech: the text is derived from the samples ("heard <count> samples peaking at
// <peak>"). The request's sessionId can direct it:
//   hold:<folder>   write the process id into the FIFO <folder>/held, then wait until
//                   the FIFO <folder>/release is opened for writing and closed
//   slow:<ms>       take that long
//   fail:<code>     throw that NativeRuntimeError
//   throw           throw an error of another type
//   say:<text>      answer with exactly <text> (possibly blank); the no-speech
//                   probability still follows the samples
// Polish: the text gets a capital first letter and a full stop. The request's requestId
// can direct it by its prefix, and so can the text's start (the application makes its
// own request ids; a transcript made with say: reaches the engine unchanged):
//   hang-           run until cancel() names the request, then answer what it has
//   slow-<ms>-      take that long
//   fail-<code>-    throw that NativeRuntimeError
//   throw-          throw an error of another type
//   reject-         answer with the fallback reason "test validation rejected"
//   exit-           end the worker process at once, mid-request
//   hold:<folder>   (text only) stop at <folder> as the speech engine's hold: does, then
//                   answer as usual: the test decides how late the answer comes
// Every cancel() the polish engine receives is logged as "test_polish_engine_cancelled".

#include <memory>

#include "worker/worker_engines.h"

namespace murmurel {

class NativeWorkerSupportLogger;

class DeterministicWorkerEngineFactory final : public WorkerEngineFactory {
 public:
  explicit DeterministicWorkerEngineFactory(std::shared_ptr<NativeWorkerSupportLogger> logger);
  WorkerEngines makeEngines(const WorkerEngineConfiguration& configuration) override;

 private:
  std::shared_ptr<NativeWorkerSupportLogger> logger_;
};

}  // namespace murmurel
