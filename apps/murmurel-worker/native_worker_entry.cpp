#include "native_worker_entry.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/paths.h"
#include "base/task_pool.h"
#include "worker/native_worker_service.h"
#include "worker/native_worker_support_logger.h"
#include "worker/worker_runtime.h"
#include "worker_channel/worker_channel_frame.h"
#include "worker_channel/worker_channel_server.h"
#include "worker_termination_signals.h"

namespace murmurel {
namespace {

// Well below the application's 2 s wait for the shutdown reply, so that a drain that
// times out is still answered in time.
constexpr std::chrono::milliseconds kShutdownDrainTimeout(1000);

constexpr int kExitPeerClosed = 0;
constexpr int kExitMalformedChannel = 1;
constexpr int kExitNotSpawnedByTheApplication = 2;
constexpr int kExitCannotStart = 3;

bool inheritedChannelIsASocket() {
  struct stat status {};
  return ::fstat(kWorkerChannelDescriptor, &status) == 0 && S_ISSOCK(status.st_mode);
}

}  // namespace

void runNativeWorker(const NativeWorkerEngineFactoryMaker& makeEngineFactory) {
  // Before any thread exists, so that every thread leaves them to the watch started below.
  blockWorkerTerminationSignals();
  const pid_t application = ::getppid();
  if (!inheritedChannelIsASocket()) {
    std::fputs("murmurel-worker is started by Murmurel itself, with its channel on descriptor 3.\n", stderr);
    std::exit(kExitNotSpawnedByTheApplication);
  }
  // The channel's writes never raise SIGPIPE; nothing else here should end the worker
  // that way either.
  ::signal(SIGPIPE, SIG_IGN);

  std::shared_ptr<NativeWorkerSupportLogger> logger;
  std::shared_ptr<WorkerRuntime> runtime;
  // The worker's parts: the real file system, clocks, task pool, variables and folders,
  // chosen here and only here.
  TaskPool& pool = TaskPool::shared();
  try {
    FileSystem& fileSystem = FileSystem::standard();
    const WorkerClocks clocks{WallClock::instance(), MonotonicClock::instance(), ContinuousClock::instance()};
    const EnvironmentVariables variables = processEnvironmentVariables();
    const AppPaths paths = AppPaths::from(variables);
    // The worker appends to the application's own log; the writer's file lock keeps
    // the two processes' lines whole.
    createPrivateFolders(fileSystem, paths.supportLogFolder);
    logger = std::make_shared<NativeWorkerSupportLogger>(fileSystem, clocks.wall, pool,
                                                         paths.supportLogFolder / "app.log");
    // A signal sent before this waited, blocked, and is taken now.
    startWorkerTerminationSignalWatch(logger, {application, workerTerminationGrace(variables)});
    WorkerRuntimeOptions options;
    options.engineFactory = makeEngineFactory(logger);
    options.allowlist = [&fileSystem, paths] { return WorkerModelPathAllowlist::forPaths(fileSystem, paths); };
    // The model files come from the application's configuration: the runtime opens
    // them by identity and builds its engines for them.
    runtime = std::make_shared<WorkerRuntime>(WorkerRuntimeEngines{.configurableModelPaths = true},
                                              kShutdownDrainTimeout, logger, clocks, pool, fileSystem,
                                              std::move(options));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "murmurel-worker cannot start: %s\n", error.what());
    std::exit(kExitCannotStart);
  }

  NativeWorkerService service(runtime, logger, pool);
  WorkerChannelServer server(kWorkerChannelDescriptor);
  const WorkerChannelServer::StopReason reason = server.serve(service);

  // The application is gone or broke the channel; nobody reads another reply. Unload
  // the engines if the work in progress lets us within the drain time-out.
  runtime->shutdown({});
  std::_Exit(reason == WorkerChannelServer::StopReason::peerClosed ? kExitPeerClosed : kExitMalformedChannel);
}

}  // namespace murmurel
