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
// The factory's `firstTranscription` directs the first request of the process instead
// (final or eager, whatever its session id), so that a test can reach into a worker the
// application spawned and whose session ids it makes itself.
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

#include <atomic>
#include <memory>
#include <string>

#include "worker/worker_engines.h"

namespace murmurel {

class NativeWorkerSupportLogger;

class DeterministicWorkerEngineFactory final : public WorkerEngineFactory {
 public:
  // Which request took `firstTranscription` is shared by every engine the factory makes.
  struct FirstTranscription {
    std::string directive;
    std::atomic<bool> taken{false};
  };

  // `firstTranscription`: a directive for the process's first transcription; empty: none.
  explicit DeterministicWorkerEngineFactory(std::shared_ptr<NativeWorkerSupportLogger> logger,
                                            std::string firstTranscription = {});
  WorkerEngines makeEngines(const WorkerEngineConfiguration& configuration) override;

 private:
  std::shared_ptr<NativeWorkerSupportLogger> logger_;
  std::shared_ptr<FirstTranscription> firstTranscription_;
};

}  // namespace murmurel
