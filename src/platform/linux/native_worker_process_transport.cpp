#include "platform/linux/native_worker_process_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/background_executor.h"
#include "diagnostics/logger.h"
#include "worker_channel/worker_channel_frame.h"

extern char** environ;

namespace murmurel {
namespace {

using nlohmann::json;
constexpr Logger::Component kComponent = Logger::Component::service;
using ThreadStarter = BackgroundExecutor::ThreadStarter;
const char* kInvalidatedMessage = "The connection to the worker was invalidated";
const char* kInterruptedMessage = "The connection to the worker was interrupted";
const char* kStartRefusedMessage = "Starting the worker was refused";

}  // namespace

// The worker process and its session. A named namespace, not an anonymous one: the
// transport's core, a class of the header, holds a session.
namespace native_worker_process {

// Straight system calls: the C library's header for these lacks C linkage in the
// version we build against.
int openProcessDescriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signalProcessDescriptor(int pidfd, int signalNumber) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0));
}

std::thread startPlainThread(std::function<void()> body) { return std::thread(std::move(body)); }

// A worker that will never be served: killed at once and collected, so that nothing of
// it outlives the failure.
void killAndReap(pid_t pid, int pidfd) {
  if (pidfd >= 0) {
    signalProcessDescriptor(pidfd, SIGKILL);
  } else {
    ::kill(pid, SIGKILL);
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

struct PendingMessage {
  NativeWorkerProtocol::Reply reply;
  NativeWorkerTransportErrorHandler errorHandler;
};

// One running worker: its process, its end of the channel, the messages waiting for
// it and the thread that writes what does not fit into the socket at once.
class Session {
 public:
  // Throws when the writer cannot be started; the caller still owns pid, fd and pidfd then.
  Session(pid_t pid, int fd, int pidfd, const ThreadStarter& startThread) : pid_(pid), fd_(fd), pidfd_(pidfd) {
    writer_ = startThread([this] { runWriter(); });
  }

  ~Session() {
    if (writer_.joinable()) writer_.join();
  }

  pid_t pid() const { return pid_; }
  int fd() const { return fd_; }
  // -1 when the kernel gave none.
  int processDescriptor() const { return pidfd_; }

  // Registers a message; nothing when the session has already ended.
  std::optional<std::uint64_t> addPending(PendingMessage message) {
    std::lock_guard guard(mutex_);
    if (ended_) return std::nullopt;
    const std::uint64_t id = nextMessageId_++;
    pending_.emplace(id, std::move(message));
    return id;
  }

  std::optional<PendingMessage> takePending(std::uint64_t id) {
    std::lock_guard guard(mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end()) return std::nullopt;
    PendingMessage message = std::move(found->second);
    pending_.erase(found);
    return message;
  }

  std::size_t pendingCount() const {
    std::lock_guard guard(mutex_);
    return pending_.size();
  }

  bool hasEnded() const {
    std::lock_guard guard(mutex_);
    return ended_;
  }

  // Ends the session for new messages and hands back those still waiting.
  std::unordered_map<std::uint64_t, PendingMessage> end() {
    std::lock_guard guard(mutex_);
    ended_ = true;
    return std::move(pending_);
  }

  // Queues a frame; small frames go out right here without waking the writer.
  // False when the channel has failed (the reader then ends the session).
  bool enqueue(WorkerChannelOutgoingFrame frame) {
    std::lock_guard guard(outboxMutex_);
    if (outboxStopped_) return false;
    std::size_t offset = 0;
    if (outbox_.empty()) {
      const long written = writeWorkerChannelFrameNow(fd_, frame, 0);
      if (written < 0) {
        failChannelLocked();
        return false;
      }
      offset = static_cast<std::size_t>(written);
      if (offset == frame.size()) return true;
    }
    outbox_.push_back(Write{std::move(frame), offset});
    outboxChanged_.notify_one();
    return true;
  }

  // Wakes everything blocked on the channel; the reader then sees the end of stream.
  void shutdownChannel() {
    std::lock_guard guard(mutex_);
    if (!closed_) ::shutdown(fd_, SHUT_RDWR);
  }

  void signal(int signalNumber) {
    std::lock_guard guard(mutex_);
    // Once reaped, the process id may belong to someone else.
    if (reaped_) return;
    if (pidfd_ >= 0) {
      signalProcessDescriptor(pidfd_, signalNumber);
    } else {
      ::kill(pid_, signalNumber);
    }
  }

  bool waitForExit(std::chrono::milliseconds timeout) const {
    if (pidfd_ >= 0) {
      pollfd ready{pidfd_, POLLIN, 0};
      while (true) {
        const int result = ::poll(&ready, 1, static_cast<int>(timeout.count()));
        if (result >= 0) return result > 0;
        if (errno != EINTR) return false;
      }
    }
    // Without a process descriptor: look without reaping, a few times a second.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
      if (info.si_pid == pid_) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Collects the exited worker; returns its wait status (0 when someone else reaped it).
  int reap() {
    {
      std::lock_guard guard(mutex_);
      reaped_ = true;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return 0;
    }
    return status;
  }

  // After the worker is reaped: stops the writer and releases the descriptors.
  void close() {
    {
      std::lock_guard guard(outboxMutex_);
      outboxStopped_ = true;
      outboxChanged_.notify_one();
    }
    if (writer_.joinable()) writer_.join();
    std::lock_guard guard(mutex_);
    closed_ = true;
    ::close(fd_);
    if (pidfd_ >= 0) ::close(pidfd_);
  }

 private:
  struct Write {
    WorkerChannelOutgoingFrame frame;
    std::size_t offset;
  };

  // Holds outboxMutex_; takes mutex_ inside it.
  void failChannelLocked() {
    outboxStopped_ = true;
    outboxChanged_.notify_one();
    shutdownChannel();
  }

  void runWriter() {
    std::unique_lock lock(outboxMutex_);
    while (true) {
      outboxChanged_.wait(lock, [&] { return outboxStopped_ || !outbox_.empty(); });
      if (outboxStopped_) return;
      // The front stays queued while it is written, so that senders queue behind it
      // instead of writing past it; a deque keeps it in place as they append.
      const Write& write = outbox_.front();
      lock.unlock();
      const bool written = writeWorkerChannelFrame(fd_, write.frame, write.offset);
      lock.lock();
      outbox_.pop_front();
      if (!written) {
        failChannelLocked();
        return;
      }
    }
  }

  const pid_t pid_;
  const int fd_;
  const int pidfd_;

  // Lock order: outboxMutex_ before mutex_ (a failed write shuts the channel down while
  // the outbox is held); the transport's own mutex comes before both.
  mutable std::mutex mutex_;  // pending_, nextMessageId_, ended_, reaped_, closed_
  std::unordered_map<std::uint64_t, PendingMessage> pending_;
  std::uint64_t nextMessageId_ = 1;
  bool ended_ = false;
  bool reaped_ = false;
  bool closed_ = false;

  std::mutex outboxMutex_;
  std::condition_variable outboxChanged_;
  std::deque<Write> outbox_;
  bool outboxStopped_ = false;
  std::thread writer_;
};

struct SpawnResult {
  std::shared_ptr<Session> session;
  std::string failure;
  // mayStartWorker said no: nothing was spawned, and that is no failure.
  bool refused = false;
};

// The worker's environment: the variables handed in (the process's own when none), with
// OpenBLAS told to keep to the calling thread. The worker's engines split every product
// over threads of their own; OpenBLAS reads its thread count once, as it loads, and
// would otherwise start a pool of a thread per core that only sleeps beside them.
std::vector<std::string> workerEnvironment(const std::optional<EnvironmentVariables>& handed) {
  constexpr std::string_view kBlasThreads = "OPENBLAS_NUM_THREADS";
  std::vector<std::string> entries;
  if (handed) {
    for (const auto& [name, value] : *handed) {
      if (name != kBlasThreads) entries.push_back(name + "=" + value);
    }
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view variable(*entry);
      if (variable.substr(0, variable.find('=')) != kBlasThreads) entries.emplace_back(variable);
    }
  }
  entries.push_back(std::string(kBlasThreads) + "=1");
  return entries;
}

SpawnResult spawnWorker(const NativeWorkerProcessOptions& options, const ThreadStarter& startThread) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return {nullptr, std::string("socketpair: ") + std::strerror(errno)};
  }
  // dup2 onto the same number would leave close-on-exec set, so make sure the child's
  // end sits elsewhere first.
  const int childEnd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, kWorkerChannelDescriptor + 1);
  ::close(fds[1]);
  if (childEnd < 0) {
    ::close(fds[0]);
    return {nullptr, std::string("fcntl: ") + std::strerror(errno)};
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childEnd, kWorkerChannelDescriptor);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The worker talks to nobody but us: whatever else is open without close-on-exec
  // stays behind.
  posix_spawn_file_actions_addclosefrom_np(&actions, kWorkerChannelDescriptor + 1);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t noSignals;
  sigemptyset(&noSignals);
  // A termination signal the application ignores (nohup's SIGHUP, a background job's
  // SIGINT) is meant for the worker too, which shares the application's terminal: it
  // keeps the disposition, as it would across any exec. Those the application handles
  // come to the worker as the default anyway.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signalNumber : {SIGPIPE, SIGQUIT, SIGCHLD}) sigaddset(&defaults, signalNumber);
  posix_spawnattr_setsigmask(&attributes, &noSignals);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string path = options.executable.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> environment = workerEnvironment(options.environment);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  // Asked last, right before the spawn, so that a refusal that came while the rest was
  // made ready holds.
  if (options.mayStartWorker && !options.mayStartWorker()) {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(childEnd);
    ::close(fds[0]);
    return {nullptr, kStartRefusedMessage, true};
  }
  pid_t pid = -1;
  const int result = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(childEnd);
  if (result != 0) {
    ::close(fds[0]);
    return {nullptr, "posix_spawn " + path + ": " + std::strerror(result)};
  }
  // Signals go through the process descriptor, which cannot reach a later process
  // that reuses the id; without one (old kernels) the session guards by hand.
  const int pidfd = openProcessDescriptor(pid);
  try {
    return {std::make_shared<Session>(pid, fds[0], pidfd, startThread), {}};
  } catch (const std::exception& error) {
    killAndReap(pid, pidfd);
    ::close(fds[0]);
    if (pidfd >= 0) ::close(pidfd);
    return {nullptr, std::string("the worker's writer could not be started: ") + error.what()};
  }
}

}  // namespace native_worker_process

class NativeWorkerProcessTransport::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(Logger& logger, TaskPool& pool, NativeWorkerProcessOptions options)
      : logger_(logger),
        options_(std::move(options)),
        startThread_(options_.startThread ? options_.startThread
                                          : ThreadStarter(native_worker_process::startPlainThread)),
        readers_(pool, "worker-reader", {.reportException = {}, .startThread = options_.startThread}) {}

  void setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard guard(mutex_);
    interruptionHandler_ = std::move(handler);
  }

  void setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard guard(mutex_);
    invalidationHandler_ = std::move(handler);
  }

  void resume() {
    std::lock_guard guard(mutex_);
    if (state_ == State::suspended) state_ = State::active;
  }

  void send(NativeWorkerOperation operation, std::string document, NativeWorkerProtocol::Reply reply,
            const NativeWorkerTransportErrorHandler& errorHandler) {
    if (document.size() > kWorkerChannelMaxFrameBytes - (kWorkerChannelHeaderBytes - 4)) {
      errorHandler(NativeWorkerTransportError("The request is too large for the worker channel"));
      return;
    }

    std::shared_ptr<native_worker_process::Session> session;
    std::optional<std::uint64_t> messageId;
    std::string failure;
    bool refused = false;
    {
      std::unique_lock lock(mutex_);
      while (failure.empty() && !messageId) {
        if (state_ == State::invalidated) {
          failure = kInvalidatedMessage;
        } else if (state_ == State::suspended) {
          failure = "The connection to the worker was not resumed";
        } else if (session_ && !session_->hasEnded()) {
          // Nests the session's mutex_ inside this mutex_ (the only order they are
          // taken in): hasEnded and addPending take it.
          session = session_;
          messageId = session->addPending(native_worker_process::PendingMessage{std::move(reply), errorHandler});
          if (!messageId) failure = kInterruptedMessage;
        } else if (starting_) {
          // Another send is starting a worker: this message goes to that one.
          startFinished_.wait(lock);
        } else {
          starting_ = true;
          // Counted from here, so that waitUntilClosed also waits for a worker that is
          // being started while the connection is invalidated.
          ++liveSessions_;
          lock.unlock();
          const native_worker_process::SpawnResult started = startWorker();
          lock.lock();
          if (started.refused) {
            refused = true;
            failure = started.failure;
          } else if (!started.failure.empty()) {
            failure = "The worker process could not be started: " + started.failure;
          }
        }
      }
    }
    if (refused) {
      errorHandler(NativeWorkerStartRefusedError(failure));
      return;
    }
    if (!failure.empty()) {
      errorHandler(NativeWorkerTransportError(failure));
      return;
    }
    // A failed write ends the session, and the reader fails this message with the rest.
    session->enqueue(encodeWorkerChannelRequest(*messageId, operation, std::move(document)));
  }

  void invalidate() {
    std::shared_ptr<native_worker_process::Session> session;
    std::function<void()> handler;
    {
      std::lock_guard guard(mutex_);
      if (state_ == State::invalidated) return;
      state_ = State::invalidated;
      session = session_;
      if (!session && !invalidationDelivered_) {
        // No session thread will deliver it. A worker being started meanwhile is not
        // this connection's: startWorker ends it.
        invalidationDelivered_ = true;
        handler = invalidationHandler_;
      }
    }
    // Sends waiting for a worker being started fail at once.
    startFinished_.notify_all();
    if (session) {
      session->shutdownChannel();
      session->signal(SIGTERM);
    }
    if (handler) handler();
  }

  std::optional<pid_t> workerProcessId() const {
    std::lock_guard guard(mutex_);
    // The session's mutex_ inside this one.
    if (!session_ || session_->hasEnded()) return std::nullopt;
    return session_->pid();
  }

  std::size_t pendingMessageCount() const {
    std::shared_ptr<native_worker_process::Session> session;
    {
      std::lock_guard guard(mutex_);
      session = session_;
    }
    return session ? session->pendingCount() : 0;
  }

  void waitUntilClosed() const {
    std::unique_lock lock(mutex_);
    sessionsChanged_.wait(lock, [&] { return liveSessions_ == 0; });
  }

 private:
  enum class State { suspended, active, invalidated };

  // Spawns a worker and starts its threads for the send that set starting_, without
  // holding mutex_: the spawn and the thread starts may take a while, and nothing else
  // (the pid, the pending count, an invalidation) waits behind them. Returns why no
  // worker was started (its failure empty when one was, and without its session, which
  // the connection holds now). A connection invalidated meanwhile does not get the new
  // worker: it is ended here and collected by its reader.
  native_worker_process::SpawnResult startWorker() {
    native_worker_process::SpawnResult spawned = native_worker_process::spawnWorker(options_, startThread_);
    if (spawned.session && !startReader(spawned.session)) {
      spawned.failure = "the worker's reader could not be started";
      spawned.session.reset();
    }
    if (spawned.session) {
      logger_.info(kComponent, "native_worker_process_started", json{{"pid", spawned.session->pid()}});
    } else if (spawned.refused) {
      logger_.info(kComponent, "native_worker_process_start_refused");
    } else {
      logger_.log(Logger::Level::warn, kComponent, "native_worker_process_spawn_failed",
                  std::string_view(spawned.failure), json::object());
    }
    bool unwanted = false;
    {
      std::lock_guard guard(mutex_);
      starting_ = false;
      if (!spawned.session) {
        --liveSessions_;
      } else if (state_ == State::active) {
        session_ = spawned.session;
      } else {
        unwanted = true;
      }
    }
    startFinished_.notify_all();
    if (!spawned.session) sessionsChanged_.notify_all();
    if (unwanted) {
      spawned.session->shutdownChannel();
      spawned.session->signal(SIGTERM);
    }
    spawned.session.reset();
    return spawned;
  }

  // False when the reader cannot be started: the worker has then been killed and
  // collected.
  bool startReader(const std::shared_ptr<native_worker_process::Session>& session) {
    try {
      readers_.start([core = shared_from_this(), session] { core->runReader(session); });
    } catch (const std::exception&) {
      session->end();
      session->signal(SIGKILL);
      session->reap();
      session->close();
      return false;
    }
    return true;
  }

  // The session's reading thread: delivers replies, then ends the session.
  void runReader(const std::shared_ptr<native_worker_process::Session>& session) {
    WorkerChannelFrameReader reader(session->fd(), session->processDescriptor());
    try {
      while (std::optional<WorkerChannelFrame> frame = reader.next()) {
        WorkerChannelReply reply = parseWorkerChannelReply(std::move(*frame));
        std::optional<native_worker_process::PendingMessage> message = session->takePending(reply.messageId);
        if (!message) {
          // Already answered, already failed, or never sent: nothing waits for it.
          logger_.log(Logger::Level::warn, kComponent, "native_worker_channel_unknown_reply_ignored",
                      json{{"message_id", reply.messageId}});
          continue;
        }
        message->reply(std::move(reply.response), std::move(reply.errorCode));
      }
    } catch (const WorkerChannelProtocolError& error) {
      logger_.log(Logger::Level::warn, kComponent, "native_worker_channel_malformed_frame",
                  std::string_view(error.what()), json{{"pid", session->pid()}});
      invalidate();
    } catch (...) {
      // A reply handler that throws: the worker is still ended and collected, and the
      // readers' executor reports the exception.
      endSession(session);
      throw;
    }
    endSession(session);
  }

  void endSession(const std::shared_ptr<native_worker_process::Session>& session) {
    auto pending = session->end();
    session->shutdownChannel();

    bool invalidated = false;
    std::function<void()> handler;
    {
      std::lock_guard guard(mutex_);
      if (session_ == session) session_.reset();
      invalidated = state_ == State::invalidated;
      if (!invalidated) {
        handler = interruptionHandler_;
      } else if (!invalidationDelivered_) {
        invalidationDelivered_ = true;
        handler = invalidationHandler_;
      }
    }

    const NativeWorkerTransportError error(invalidated ? kInvalidatedMessage : kInterruptedMessage);
    for (auto& [id, message] : pending) message.errorHandler(error);
    pending.clear();
    if (handler) handler();
    handler = nullptr;

    bool killed = false;
    if (!session->waitForExit(std::chrono::milliseconds(0))) {
      session->signal(SIGTERM);
      if (!session->waitForExit(options_.terminationGracePeriod)) {
        session->signal(SIGKILL);
        killed = true;
      }
    }
    const int status = session->reap();
    session->close();

    json data{{"pid", session->pid()}, {"killed", killed}};
    if (WIFEXITED(status)) data["exit_code"] = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) data["signal"] = WTERMSIG(status);
    logger_.info(kComponent, "native_worker_process_ended", data);

    {
      std::lock_guard guard(mutex_);
      --liveSessions_;
    }
    sessionsChanged_.notify_all();
  }

  Logger& logger_;
  const NativeWorkerProcessOptions options_;
  const ThreadStarter startThread_;
  // The sessions' readers: nobody joins them, each ends its session and then itself.
  BackgroundExecutor readers_;

  // Taken before any lock of a session; never taken while one is held, nor across a
  // spawn or a thread start.
  mutable std::mutex mutex_;
  mutable std::condition_variable sessionsChanged_;
  State state_ = State::suspended;
  std::shared_ptr<native_worker_process::Session> session_;
  // A send is starting a worker outside mutex_; other sends wait on startFinished_,
  // which the end of the start and an invalidation signal.
  bool starting_ = false;
  std::condition_variable startFinished_;
  std::function<void()> interruptionHandler_;
  std::function<void()> invalidationHandler_;
  bool invalidationDelivered_ = false;
  int liveSessions_ = 0;
};

namespace {

class ProcessProxy final : public NativeWorkerProxying {
 public:
  ProcessProxy(std::shared_ptr<NativeWorkerProcessTransport::Core> core, NativeWorkerTransportErrorHandler errorHandler)
      : core_(std::move(core)), errorHandler_(std::move(errorHandler)) {}

  void initialize(std::string request, Reply reply) override { send(NativeWorkerOperation::initialize, request, reply); }
  void health(std::string request, Reply reply) override { send(NativeWorkerOperation::health, request, reply); }
  void transcribeFinal(std::string request, Reply reply) override {
    send(NativeWorkerOperation::transcribeFinal, request, reply);
  }
  void tryTranscribeEager(std::string request, Reply reply) override {
    send(NativeWorkerOperation::tryTranscribeEager, request, reply);
  }
  void polish(std::string request, Reply reply) override { send(NativeWorkerOperation::polish, request, reply); }
  void shutdown(std::string request, Reply reply) override { send(NativeWorkerOperation::shutdown, request, reply); }

 private:
  void send(NativeWorkerOperation operation, std::string& request, Reply& reply) {
    core_->send(operation, std::move(request), std::move(reply), errorHandler_);
  }

  std::shared_ptr<NativeWorkerProcessTransport::Core> core_;
  NativeWorkerTransportErrorHandler errorHandler_;
};

}  // namespace

NativeWorkerProcessTransport::NativeWorkerProcessTransport(Logger& logger, TaskPool& pool,
                                                           NativeWorkerProcessOptions options)
    : core_(std::make_shared<Core>(logger, pool, std::move(options))) {}

NativeWorkerProcessTransport::~NativeWorkerProcessTransport() { core_->invalidate(); }

std::shared_ptr<NativeWorkerProxying> NativeWorkerProcessTransport::remoteProxy(
    NativeWorkerTransportErrorHandler errorHandler) {
  return std::make_shared<ProcessProxy>(core_, std::move(errorHandler));
}

void NativeWorkerProcessTransport::resume() { core_->resume(); }
void NativeWorkerProcessTransport::invalidate() { core_->invalidate(); }
void NativeWorkerProcessTransport::setInterruptionHandler(std::function<void()> handler) {
  core_->setInterruptionHandler(std::move(handler));
}
void NativeWorkerProcessTransport::setInvalidationHandler(std::function<void()> handler) {
  core_->setInvalidationHandler(std::move(handler));
}
std::optional<pid_t> NativeWorkerProcessTransport::workerProcessId() const { return core_->workerProcessId(); }
std::size_t NativeWorkerProcessTransport::pendingMessageCount() const { return core_->pendingMessageCount(); }
void NativeWorkerProcessTransport::waitUntilClosed() const { core_->waitUntilClosed(); }
std::function<void()> NativeWorkerProcessTransport::closedWaiter() const {
  return [core = core_] { core->waitUntilClosed(); };
}

struct NativeWorkerProcessTransportFactory::State {
  State(Logger& logger, TaskPool& pool, NativeWorkerProcessOptions options)
      : logger(logger), pool(pool), options(std::move(options)) {}

  Logger& logger;
  TaskPool& pool;
  const NativeWorkerProcessOptions options;
  std::mutex mutex;
  // One entry per connection ever made; a client makes a handful in a lifetime.
  std::vector<std::function<void()>> closedWaiters;
};

NativeWorkerProcessTransportFactory::NativeWorkerProcessTransportFactory(Logger& logger, TaskPool& pool,
                                                                         NativeWorkerProcessOptions options)
    : state_(std::make_shared<State>(logger, pool, std::move(options))) {}

NativeWorkerClient::TransportFactory NativeWorkerProcessTransportFactory::transportFactory() const {
  return [state = state_](const std::string&) -> std::shared_ptr<NativeWorkerClientTransport> {
    auto transport = std::make_shared<NativeWorkerProcessTransport>(state->logger, state->pool, state->options);
    std::lock_guard guard(state->mutex);
    state->closedWaiters.push_back(transport->closedWaiter());
    return transport;
  };
}

void NativeWorkerProcessTransportFactory::waitUntilAllClosed() const {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard guard(state_->mutex);
    waiters = state_->closedWaiters;
  }
  for (const auto& wait : waiters) wait();
}

}  // namespace murmurel
