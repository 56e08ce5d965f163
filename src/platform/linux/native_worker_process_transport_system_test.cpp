// The Linux connection against the real scripted worker process.

#include "platform/linux/native_worker_process_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/one_shot.h"
#include "base/task_pool.h"
#include "native_runtime/protocol/native_runtime_payload_codec.h"
#include "native_runtime/test_support/native_worker_client_test_support.h"
#include "platform/linux/test_support/process_inspection.h"
#include "testing/wait_until.h"
#include "worker_channel/worker_channel_frame.h"

namespace murmurel {
namespace {

using testing::childProcesses;
using testing::LogCapture;
using testing::processStatus;
using testing::waitUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

struct Outcome {
  std::optional<std::string> response;
  std::optional<std::string> errorCode;
  std::optional<std::string> transportError;
  bool startRefused = false;  // the transport error says no worker was started
};

// The request id is the only thing that varies between requests. The assertions below expect each
// reply's text to be the worker's pid, a colon and this id, and they treat certain ids ("hold:",
// "release:", "never", "die" and so on) as instructions to the scripted worker.
std::string polishDocument(const std::string& requestId) {
  NativePolishRequest request;
  request.requestId = requestId;
  request.text = "text";
  request.modeRawValue = "default";
  request.polishTimeoutMs = 1000;
  return NativeRuntimePayloadCodec::encode(request);
}

// value() throws if the message ended with a transport error instead of a reply, so a failure
// surfaces as an exception rather than as a text mismatch.
std::string responseText(const Outcome& outcome) {
  return NativeRuntimePayloadCodec::decode<NativePolishResponse>(outcome.response.value()).text;
}

// Every transport made through these helpers is kept in transports_, and its interruption and
// invalidation handlers bump the two shared counters, so the counters sum over every transport in
// a test.
class NativeWorkerProcessTransportTest : public ::testing::Test {
 protected:
  // Each transport is invalidated and then waited on before the check, because a worker is reaped
  // on its session's reading thread, after invalidate() has already returned.
  ~NativeWorkerProcessTransportTest() override {
    for (auto& transport : transports_) {
      transport->invalidate();
      transport->waitUntilClosed();
    }
    // childProcesses() also lists zombies, so this fails both for a worker still running and for
    // one that exited but was never reaped.
    EXPECT_THAT(childProcesses(), ::testing::IsEmpty()) << "a worker or zombie was left behind";
  }

  std::shared_ptr<NativeWorkerProcessTransport> makeTransport(std::vector<std::string> arguments = {},
                                                              std::chrono::milliseconds grace = 2000ms,
                                                              std::string executable = MURMUREL_SCRIPTED_WORKER) {
    // Aggregate initialization fills executable, arguments and grace period in that order;
    // startThread, environment and mayStartWorker stay empty, meaning plain std::thread, this
    // process's environment, and spawning always allowed.
    auto transport = std::make_shared<NativeWorkerProcessTransport>(
        log_.logger(), TaskPool::shared(), NativeWorkerProcessOptions{executable, std::move(arguments), grace});
    transport->setInterruptionHandler([this] { interruptions_.fetch_add(1); });
    transport->setInvalidationHandler([this] { invalidations_.fetch_add(1); });
    transports_.push_back(transport);
    return transport;
  }

  // The shared OneShot is resolved from one of two paths: the transport error handler or the reply
  // callback. Both expect their resolve() to succeed, so a message that ends through both paths,
  // or twice, shows up as a test failure.
  std::shared_ptr<OneShot<Outcome>> send(NativeWorkerProcessTransport& transport, const std::string& requestId) {
    auto outcome = std::make_shared<OneShot<Outcome>>();
    auto proxy = transport.remoteProxy([outcome](const NativeWorkerTransportError& error) {
      // A refused start is told apart only by the dynamic type of the error, not by its text.
      const bool refused = dynamic_cast<const NativeWorkerStartRefusedError*>(&error) != nullptr;
      EXPECT_TRUE(outcome->resolve(Outcome{std::nullopt, std::nullopt, std::string(error.what()), refused}));
    });
    // A reply carries either a response document or an error code from the worker; either way it
    // is a reply, and transportError stays empty.
    proxy->polish(polishDocument(requestId), [outcome](std::optional<std::string> response,
                                                       std::optional<std::string> errorCode) {
      EXPECT_TRUE(outcome->resolve(Outcome{std::move(response), std::move(errorCode), std::nullopt}));
    });
    return outcome;
  }

  // A transport whose worker threads are started by `startThread`; `target` is set to it
  // before any thread is started, for a starter that calls back into it.
  std::shared_ptr<NativeWorkerProcessTransport> makeTransportStartingThreadsWith(
      std::function<std::thread(std::function<void()>)> startThread) {
    NativeWorkerProcessOptions options{MURMUREL_SCRIPTED_WORKER, {}, 2000ms};
    options.startThread = std::move(startThread);
    return makeTransportWith(std::move(options));
  }

  // This does the same as makeTransport but takes complete options, for tests that set startThread
  // or mayStartWorker.
  std::shared_ptr<NativeWorkerProcessTransport> makeTransportWith(NativeWorkerProcessOptions options) {
    auto transport = std::make_shared<NativeWorkerProcessTransport>(log_.logger(), TaskPool::shared(),
                                                                    std::move(options));
    transport->setInterruptionHandler([this] { interruptions_.fetch_add(1); });
    transport->setInvalidationHandler([this] { invalidations_.fetch_add(1); });
    transports_.push_back(transport);
    return transport;
  }

  // This passes once at least `count` messages are pending. On a timeout it records a non-fatal
  // failure only, so the later workerProcessId().value() is what stops the test.
  static void waitForPending(const NativeWorkerProcessTransport& transport, std::size_t count) {
    EXPECT_TRUE(waitUntil([&] { return transport.pendingMessageCount() >= count; })) << "never " << count << " pending";
  }

  LogCapture log_;
  std::vector<std::shared_ptr<NativeWorkerProcessTransport>> transports_;
  std::atomic<int> interruptions_{0};
  std::atomic<int> invalidations_{0};
};

// No worker exists after resume() alone; the first send spawns it.
TEST_F(NativeWorkerProcessTransportTest, FirstMessageStartsAWorkerThatInheritsOnlyTheChannel) {
  auto transport = makeTransport();
  transport->resume();
  EXPECT_FALSE(transport->workerProcessId());
  EXPECT_THAT(childProcesses(), ::testing::IsEmpty());

  // A descriptor someone opened without close-on-exec must stay behind too.
  const int zero = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(zero, 0);
  // F_DUPFD gives a copy without close-on-exec at the lowest free number from 40 up. Closing the
  // original leaves this copy as the only one, and it is open while the worker is spawned.
  const int leaky = ::fcntl(zero, F_DUPFD, 40);
  ::close(zero);
  ASSERT_GE(leaky, 40);
  auto held = send(*transport, "hold:a");
  // Waiting until the message is pending shows the worker was spawned while `leaky` was still
  // open, so its absence in the child is meaningful.
  waitForPending(*transport, 1);
  ::close(leaky);
  const pid_t pid = transport->workerProcessId().value();
  const std::set<int> descriptors = testing::openDescriptors(pid);
  // The standard descriptors and the channel must be present, with standard input pointing at
  // /dev/null.
  for (int fd : {0, 1, 2, kWorkerChannelDescriptor}) EXPECT_TRUE(descriptors.count(fd)) << fd;
  EXPECT_EQ(testing::descriptorTarget(pid, 0), "/dev/null");
  EXPECT_THAT(testing::descriptorTarget(pid, kWorkerChannelDescriptor), HasSubstr("socket:"));
  // Above the channel descriptor, only files the child opened itself may appear: no socket, no
  // inherited /dev/zero, and no application log.
  for (int fd : descriptors) {
    if (fd <= kWorkerChannelDescriptor) continue;
    // The sanitizers' runtimes open files of their own in the child; nothing of ours
    // may be there.
    const std::string target = testing::descriptorTarget(pid, fd);
    EXPECT_THAT(target, ::testing::Not(HasSubstr("socket:"))) << fd;
    EXPECT_NE(target, "/dev/zero") << fd;
    EXPECT_THAT(target, ::testing::Not(HasSubstr("app.log"))) << fd;
  }

  // "release:a" answers and also lets "hold:a" be answered. The pid prefix on both replies shows
  // the same worker served them.
  const Outcome released = send(*transport, "release:a")->wait({});
  EXPECT_EQ(responseText(released), std::to_string(pid) + ":release:a");
  EXPECT_EQ(responseText(held->wait({})), std::to_string(pid) + ":hold:a");
  EXPECT_EQ(log_.withMessage("native_worker_process_started").at(0)["pid"], pid);
}

// This sends 8 × 25 = 200 messages from 8 threads at once, and checks that each reply reaches the
// message that asked for it.
TEST_F(NativeWorkerProcessTransportTest, ManyMessagesInFlightFromManyThreadsEachGetTheirOwnReply) {
  auto transport = makeTransport();
  transport->resume();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::shared_ptr<OneShot<Outcome>>>> outcomes(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every third one waits for the release at the end, so replies come out of order.
        const std::string id = (i % 3 == 0 ? "hold:all#" : "r") + std::to_string(t) + "-" + std::to_string(i);
        outcomes[t].push_back(send(*transport, id));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // For i in 0..24, i % 3 == 0 holds for 9 values, and (25 + 2) / 3 = 9. So 8 × 9 = 72 held
  // messages must be pending before they are released.
  waitForPending(*transport, kThreads * ((kPerThread + 2) / 3));
  const pid_t pid = transport->workerProcessId().value();
  // One "release:all" frees every "hold:all#..." message.
  send(*transport, "release:all")->wait({});

  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string id = (i % 3 == 0 ? "hold:all#" : "r") + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(responseText(outcomes[t][i]->wait({})), std::to_string(pid) + ":" + id);
    }
  }
  EXPECT_EQ(transport->pendingMessageCount(), 0u);
  // All 200 messages went through a single worker.
  EXPECT_EQ(log_.count("native_worker_process_started"), 1u);
}

// "never" messages are not answered, so they stay pending until the connection ends.
TEST_F(NativeWorkerProcessTransportTest, InvalidationFailsWaitingMessagesAndReapsTheWorker) {
  auto transport = makeTransport();
  transport->resume();
  auto first = send(*transport, "never");
  auto second = send(*transport, "never");
  waitForPending(*transport, 2);
  const pid_t pid = transport->workerProcessId().value();

  transport->invalidate();
  EXPECT_EQ(first->wait({}).transportError, "The connection to the worker was invalidated");
  EXPECT_EQ(second->wait({}).transportError, "The connection to the worker was invalidated");
  transport->waitUntilClosed();
  // processStatus() finding nothing in /proc means the worker was reaped, not just signalled.
  EXPECT_FALSE(processStatus(pid)) << "worker still in /proc";
  EXPECT_EQ(invalidations_, 1);
  EXPECT_EQ(interruptions_, 0);

  // Invalidation is for good.
  EXPECT_EQ(send(*transport, "reply")->wait({}).transportError, "The connection to the worker was invalidated");
  transport->invalidate();
  EXPECT_EQ(invalidations_, 1);
  EXPECT_FALSE(transport->workerProcessId());
  const auto ended = log_.withMessage("native_worker_process_ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["pid"], pid);
  // killed == false: the worker exited on SIGTERM within the grace period.
  EXPECT_EQ(ended[0]["killed"], false);
}

TEST_F(NativeWorkerProcessTransportTest, WorkerIgnoringSigtermIsKilledAfterTheGracePeriod) {
  // The worker ignores SIGTERM and keeps running, so only the SIGKILL sent after the 100 ms grace
  // period can end it.
  auto transport = makeTransport({"--ignore-sigterm", "--linger"}, 100ms);
  transport->resume();
  EXPECT_TRUE(send(*transport, "reply")->wait({}).response);
  const pid_t pid = transport->workerProcessId().value();
  transport->invalidate();
  transport->waitUntilClosed();
  EXPECT_FALSE(processStatus(pid));
  const auto ended = log_.withMessage("native_worker_process_ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["killed"], true);
  // The ended log records the signal that ended the worker.
  EXPECT_EQ(ended[0]["signal"], SIGKILL);
}

class NativeWorkerProcessDeathTest : public NativeWorkerProcessTransportTest,
                                     public ::testing::WithParamInterface<bool> {};

// The parameter chooses whether the worker is killed from outside or ends itself on a "die"
// message. Both must interrupt the connection, not invalidate it.
TEST_P(NativeWorkerProcessDeathTest, WorkerDeathInterruptsAndTheNextMessageStartsAFreshWorker) {
  const bool killedFromOutside = GetParam();
  auto transport = makeTransport();
  transport->resume();
  std::vector<std::shared_ptr<OneShot<Outcome>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(send(*transport, "never"));
  waitForPending(*transport, 3);
  const pid_t pid = transport->workerProcessId().value();

  if (killedFromOutside) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  } else {
    // The "die" message's own outcome is dropped; only the three earlier messages are checked.
    send(*transport, "die");
  }
  for (auto& outcome : waiting) {
    EXPECT_EQ(outcome->wait({}).transportError, "The connection to the worker was interrupted");
  }
  transport->waitUntilClosed();
  EXPECT_FALSE(processStatus(pid));
  EXPECT_EQ(interruptions_, 1);
  EXPECT_EQ(invalidations_, 0);

  // After an interruption, the next send spawns a new worker with a different pid. The started log
  // therefore counts two workers.
  const Outcome next = send(*transport, "again")->wait({});
  const pid_t fresh = transport->workerProcessId().value();
  EXPECT_NE(fresh, pid);
  EXPECT_EQ(responseText(next), std::to_string(fresh) + ":again");
  EXPECT_EQ(log_.count("native_worker_process_started"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Deaths, NativeWorkerProcessDeathTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "killedFromOutside" : "diesByItself";
                         });

// A worker that started a process of its own: that process holds the worker's end of
// the channel, so the end of the stream never comes. The worker's exit must still
// interrupt the connection at once.
TEST_F(NativeWorkerProcessTransportTest, WorkerDeathIsNoticedWhileAnotherProcessHoldsItsChannel) {
  // The "spawn-holder" reply text is the pid of the process the worker started, which keeps the
  // worker's channel end open.
  auto transport = makeTransport();
  transport->resume();
  const Outcome spawned = send(*transport, "spawn-holder")->wait({});
  const pid_t holder = std::stoi(responseText(spawned));
  ASSERT_GT(holder, 0);
  // A pidfd lets the test wait for the holder's exit later without polling its pid.
  const int holderProcess = static_cast<int>(::syscall(SYS_pidfd_open, holder, 0));
  ASSERT_GE(holderProcess, 0);
  auto waiting = send(*transport, "never");
  waitForPending(*transport, 1);
  const pid_t pid = transport->workerProcessId().value();

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(waiting->wait({}).transportError, "The connection to the worker was interrupted");
  transport->waitUntilClosed();
  EXPECT_EQ(interruptions_, 1);
  // The holder is still alive after waitUntilClosed(), so the channel never reached end of stream.
  // The interruption must have come from the worker's own exit.
  EXPECT_TRUE(processStatus(holder)) << "the holder still runs, and still holds the channel";

  ::kill(holder, SIGKILL);
  // A pidfd polls readable once its process has ended; this waits at most 20 s for the holder to
  // die.
  pollfd gone{holderProcess, POLLIN, 0};
  EXPECT_EQ(::poll(&gone, 1, 20'000), 1);
  ::close(holderProcess);
}

// Every thread a worker needs, tried failing in turn: the worker started for the
// message is killed and collected, the message fails, nothing waits for it, and the
// next message starts a worker as usual.
TEST_F(NativeWorkerProcessTransportTest, AWorkerWhoseThreadsCannotStartIsKilledAndReaped) {
  // Thread starts are numbered 1, 2, ... in the order the worker needs them: 1 is its writer, 2
  // its reader.
  for (const int failing : {1, 2}) {
    SCOPED_TRACE(failing == 1 ? "writer" : "reader");
    auto started = std::make_shared<std::atomic<int>>(0);
    NativeWorkerProcessOptions options{MURMUREL_SCRIPTED_WORKER, {}, 2000ms};
    options.startThread = [started, failing](std::function<void()> body) {
      // fetch_add returns the previous count, so adding 1 gives this start's ordinal. The thrown
      // error is the same kind std::thread reports when it cannot create a thread.
      if (started->fetch_add(1) + 1 == failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    };
    auto transport = std::make_shared<NativeWorkerProcessTransport>(log_.logger(), TaskPool::shared(),
                                                                    std::move(options));
    // No handlers are set here; the transport is kept only so the fixture tears it down.
    transports_.push_back(transport);
    transport->resume();
    const Outcome failed = send(*transport, "first")->wait({});
    EXPECT_THAT(failed.transportError.value_or(""), HasSubstr("could not be started"));
    // This is checked before waitUntilClosed(), so the failed worker is already reaped by the time
    // its message fails.
    EXPECT_THAT(childProcesses(), ::testing::IsEmpty()) << "the worker started for it is gone and collected";
    transport->waitUntilClosed();

    // The counter is now past `failing`, so the next worker's threads start and it serves the
    // message.
    const Outcome next = send(*transport, "second")->wait({});
    EXPECT_EQ(responseText(next), std::to_string(transport->workerProcessId().value()) + ":second");
    transport->invalidate();
    transport->waitUntilClosed();
  }
}

// While a worker is being started (spawned, then its writer and its reader started),
// another thread asks for the worker's pid and the pending count, or invalidates the
// connection: none of it waits for the start. An invalidation that comes meanwhile
// ends the new worker, collects it, and fails the message that started it.
TEST_F(NativeWorkerProcessTransportTest, CallsFromOtherThreadsAreNotHeldUpWhileAWorkerStarts) {
  struct Case {
    const char* name;
    // Same numbering as above: the hook fires on the first or the second thread start of the
    // worker.
    int atStart;  // 1: the writer, 2: the reader
    bool invalidates;
  };
  const Case cases[] = {
      {"queries while the writer starts", 1, false},
      {"queries while the reader starts", 2, false},
      {"invalidation while the writer starts", 1, true},
      {"invalidation while the reader starts", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int invalidationsBefore = invalidations_;
    const std::size_t startedBefore = log_.count("native_worker_process_started");
    const std::size_t endedBefore = log_.count("native_worker_process_ended");
    // `target` is atomic because the async call reads it from another thread. It is set right
    // after construction and before resume(), so before any thread start.
    std::atomic<NativeWorkerProcessTransport*> target = nullptr;
    std::atomic<int> starts = 0;
    // The values -1 and 99 are overwritten by the query, so unchanged values would show the call
    // never completed.
    std::optional<pid_t> pidSeen = -1;
    std::size_t pendingSeen = 99;
    // Kept beyond the start, so that a call stuck behind it cannot hold up the starter.
    std::vector<std::future<void>> calls;
    auto transport = makeTransportStartingThreadsWith([&](std::function<void()> body) {
      // At the chosen start, a call runs on another thread while the starter waits up to 20 s for
      // it. A call blocked behind the start would time out here.
      if (starts.fetch_add(1) + 1 == c.atStart) {
        calls.push_back(std::async(std::launch::async, [&] {
          if (c.invalidates) {
            target.load()->invalidate();
          } else {
            pidSeen = target.load()->workerProcessId();
            pendingSeen = target.load()->pendingMessageCount();
          }
        }));
        EXPECT_EQ(calls.back().wait_for(20s), std::future_status::ready) << "the call waited for the worker's start";
      }
      return std::thread(std::move(body));
    });
    target = transport.get();
    transport->resume();
    const Outcome outcome = send(*transport, "first")->wait({});
    // get() rethrows anything the call threw.
    for (auto& call : calls) call.get();
    EXPECT_EQ(log_.count("native_worker_process_started"), startedBefore + 1);

    if (c.invalidates) {
      // The invalidation that came mid-start fails the message that started the worker, as any
      // waiting message fails.
      EXPECT_EQ(outcome.transportError, "The connection to the worker was invalidated");
      EXPECT_EQ(invalidations_, invalidationsBefore + 1);
      transport->waitUntilClosed();
      EXPECT_THAT(childProcesses(), ::testing::IsEmpty()) << "the worker started meanwhile is gone and collected";
      EXPECT_EQ(log_.count("native_worker_process_ended"), endedBefore + 1);
      EXPECT_EQ(send(*transport, "later")->wait({}).transportError, "The connection to the worker was invalidated");
      EXPECT_EQ(invalidations_, invalidationsBefore + 1) << "the invalidation handler runs once";
    } else {
      // During the start, no pid is reported and the message that triggered it is not yet counted
      // as pending.
      EXPECT_EQ(pidSeen, std::nullopt) << "no worker is reported before it has started";
      EXPECT_EQ(pendingSeen, 0u);
      EXPECT_EQ(responseText(outcome), std::to_string(transport->workerProcessId().value()) + ":first");
    }
    transport->invalidate();
    transport->waitUntilClosed();
  }
}

// A send that comes while another one is starting the worker waits for that worker
// instead of starting a second one; when the connection is invalidated meanwhile, both
// fail as any waiting message does, and the worker started is ended and collected.
TEST_F(NativeWorkerProcessTransportTest, SendsThatArriveWhileAWorkerStartsUseThatWorker) {
  // The first pass lets the start finish; the second invalidates while the start is held.
  for (const bool invalidated : {false, true}) {
    SCOPED_TRACE(invalidated ? "invalidated meanwhile" : "started");
    const std::size_t startedBefore = log_.count("native_worker_process_started");
    const std::size_t endedBefore = log_.count("native_worker_process_ended");
    std::atomic<int> starts = 0;
    // firstStarting signals that the first thread start has begun; `release` keeps that start
    // blocked until the test resolves it.
    std::promise<void> firstStarting;
    auto firstIsStarting = firstStarting.get_future();
    OneShot<bool> release;
    auto transport = makeTransportStartingThreadsWith([&](std::function<void()> body) {
      // Only the first start, the writer of the first worker, is held.
      if (starts.fetch_add(1) == 0) {
        firstStarting.set_value();
        release.wait({});
      }
      return std::thread(std::move(body));
    });
    transport->resume();
    auto first = std::async(std::launch::async, [&] { return send(*transport, "first"); });
    firstIsStarting.wait();
    std::atomic<pid_t> secondThread = 0;
    auto second = std::async(std::launch::async, [&] {
      // The thread id lets the test read the second sender's state from /proc.
      secondThread = static_cast<pid_t>(::syscall(SYS_gettid));
      return send(*transport, "second");
    });
    // Asleep: waiting for the first send's worker (or, were it starting a worker of its
    // own, inside that start, which the count of starts below would show).
    EXPECT_TRUE(waitUntil([&] {
      const pid_t thread = secondThread;
      if (thread == 0) return false;
      const auto status = processStatus(thread);
      return status && status->state == 'S';
    })) << "the second send never waited";

    if (invalidated) {
      // invalidate() must return while the starter is still blocked inside the writer's start.
      auto invalidation = std::async(std::launch::async, [&] { transport->invalidate(); });
      EXPECT_EQ(invalidation.wait_for(20s), std::future_status::ready) << "the invalidation waited for the start";
      // After release, the starter finishes a start for a connection that is already invalidated.
      release.resolve(true);
      invalidation.get();
      EXPECT_EQ(first.get()->wait({}).transportError, "The connection to the worker was invalidated");
      EXPECT_EQ(second.get()->wait({}).transportError, "The connection to the worker was invalidated");
      transport->waitUntilClosed();
      EXPECT_THAT(childProcesses(), ::testing::IsEmpty());
      EXPECT_EQ(log_.count("native_worker_process_ended"), endedBefore + 1);
    } else {
      release.resolve(true);
      const Outcome firstOutcome = first.get()->wait({});
      const Outcome secondOutcome = second.get()->wait({});
      const std::string pid = std::to_string(transport->workerProcessId().value());
      EXPECT_EQ(responseText(firstOutcome), pid + ":first");
      EXPECT_EQ(responseText(secondOutcome), pid + ":second");
    }
    EXPECT_EQ(starts, 2) << "one worker's writer and reader";
    // Both sends shared one worker: exactly one spawn was logged in both passes.
    EXPECT_EQ(log_.count("native_worker_process_started"), startedBefore + 1);
    transport->invalidate();
    transport->waitUntilClosed();
  }
}

class NativeWorkerProcessMalformedTest : public NativeWorkerProcessTransportTest,
                                         public ::testing::WithParamInterface<const char*> {};

// "hold:h" keeps a message pending. The malformed frame the worker sends then invalidates the
// connection, failing both the bad message and the held one.
TEST_P(NativeWorkerProcessMalformedTest, FrameThatIsNotAReplyInvalidatesTheConnection) {
  auto transport = makeTransport();
  transport->resume();
  auto held = send(*transport, "hold:h");
  waitForPending(*transport, 1);
  const pid_t pid = transport->workerProcessId().value();

  auto bad = send(*transport, GetParam());
  EXPECT_EQ(bad->wait({}).transportError, "The connection to the worker was invalidated");
  EXPECT_EQ(held->wait({}).transportError, "The connection to the worker was invalidated");
  transport->waitUntilClosed();
  EXPECT_FALSE(processStatus(pid));
  EXPECT_EQ(invalidations_, 1);
  // Exactly one malformed-frame event is logged, and later sends fail at once.
  EXPECT_EQ(log_.count("native_worker_channel_malformed_frame"), 1u);
  EXPECT_EQ(send(*transport, "reply")->wait({}).transportError, "The connection to the worker was invalidated");
}

INSTANTIATE_TEST_SUITE_P(Frames, NativeWorkerProcessMalformedTest,
                         ::testing::Values("garbage-frame", "request-frame", "oversize-frame"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Hyphens are removed because gtest accepts only letters, digits and
                           // underscores in parameter names; "garbage-frame" becomes
                           // "garbageframe".
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

// A reply whose id matches no pending message is logged and dropped; it neither interrupts nor
// invalidates the connection.
TEST_F(NativeWorkerProcessTransportTest, RepliesNobodyWaitsForAreLoggedAndDropped) {
  auto transport = makeTransport();
  transport->resume();
  const Outcome unknown = send(*transport, "unknown-id")->wait({});
  const pid_t pid = transport->workerProcessId().value();
  EXPECT_EQ(responseText(unknown), std::to_string(pid) + ":unknown-id");
  const Outcome twice = send(*transport, "twice")->wait({});
  EXPECT_EQ(responseText(twice), std::to_string(pid) + ":twice");
  // Replies travel in order, so once this one is back the ignored ones were seen.
  EXPECT_EQ(responseText(send(*transport, "after")->wait({})), std::to_string(pid) + ":after");

  const auto ignored = log_.withMessage("native_worker_channel_unknown_reply_ignored");
  ASSERT_EQ(ignored.size(), 2u);
  // The test expects the first message to carry id 1 and a stray reply with id 1 + 1,000,000. It
  // expects "twice", the second message, to have id 2, and its second reply to be the one ignored.
  EXPECT_EQ(ignored[0]["message_id"], 1u + 1'000'000u);
  EXPECT_EQ(ignored[1]["message_id"], 2u);
  EXPECT_EQ(interruptions_ + invalidations_, 0);
}

// This hashes the bytes into 64 bits and prints them as 16 zero-padded lowercase hex digits; the
// 17th char holds the terminator.
std::string fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

TEST_F(NativeWorkerProcessTransportTest, SixHundredSecondsOfAudioArriveIntact) {
  // That is 600 × 16000 = 9,600,000 samples.
  std::vector<float> samples(600 * 16000);
  // Each sample is derived from its index and lies in [0, 1). A dropped, doubled or reordered byte
  // therefore changes the hash.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>((i * 2654435761u) % 65536) / 65536.0f;
  NativeTranscriptionRequest request;
  request.requestId = "checksum";
  request.sessionId = "s";
  request.audioSampleData = NativeRuntimePayloadCodec::encodeSamples(samples);
  request.sampleRate = 16000;
  // The worker's reply text must equal the hash of the encoded sample bytes, so it proves every
  // byte arrived unchanged.
  const std::string expected = fnv1a(request.audioSampleData);
  std::string document = NativeRuntimePayloadCodec::encode(request);
  EXPECT_GT(document.size(), 51'000'000u);

  auto transport = makeTransport();
  transport->resume();
  OneShot<Outcome> outcome;
  // The proxy is used only in this expression; `outcome` is captured by reference, which works
  // because the test waits on it before leaving scope.
  transport->remoteProxy([&](const NativeWorkerTransportError& error) { outcome.resolve({{}, {}, error.what()}); })
      ->transcribeFinal(std::move(document), [&](std::optional<std::string> response, std::optional<std::string> code) {
        outcome.resolve({std::move(response), std::move(code), {}});
      });
  const Outcome result = outcome.wait({});
  ASSERT_TRUE(result.response) << result.transportError.value_or(result.errorCode.value_or(""));
  EXPECT_EQ(NativeRuntimePayloadCodec::decode<NativeTranscriptionResponse>(*result.response).text, expected);
}

TEST_F(NativeWorkerProcessTransportTest, MessageAboveTheFrameLimitFailsAloneAndTheConnectionStays) {
  auto transport = makeTransport();
  transport->resume();
  EXPECT_TRUE(send(*transport, "first")->wait({}).response);
  const pid_t pid = transport->workerProcessId().value();

  OneShot<Outcome> tooLarge;
  transport->remoteProxy([&](const NativeWorkerTransportError& error) { tooLarge.resolve({{}, {}, error.what()}); })
      ->polish(std::string(kWorkerChannelMaxFrameBytes, 'x'),
               [&](std::optional<std::string>, std::optional<std::string>) { ADD_FAILURE() << "sent"; });
  EXPECT_EQ(tooLarge.wait({}).transportError, "The request is too large for the worker channel");
  // Only that message failed: the same worker still answers.
  EXPECT_EQ(responseText(send(*transport, "second")->wait({})), std::to_string(pid) + ":second");
}

// A transport that was never resumed fails sends at once and spawns nothing.
TEST_F(NativeWorkerProcessTransportTest, MessagesBeforeResumeOrWithoutAnExecutableFailAtOnce) {
  auto suspended = makeTransport();
  EXPECT_EQ(send(*suspended, "reply")->wait({}).transportError, "The connection to the worker was not resumed");
  EXPECT_FALSE(suspended->workerProcessId());

  // An executable that does not exist makes the spawn fail. That is logged once, and no child is
  // left.
  auto missing = makeTransport({}, 2000ms, "/nonexistent/murmurel-worker");
  missing->resume();
  const Outcome outcome = send(*missing, "reply")->wait({});
  EXPECT_THAT(outcome.transportError.value_or(""), HasSubstr("The worker process could not be started"));
  EXPECT_EQ(log_.count("native_worker_process_spawn_failed"), 1u);
  EXPECT_THAT(childProcesses(), ::testing::IsEmpty());
}

// The gate is asked right before every spawn. While it says no, no worker process is
// started, neither the first one nor a new one after the last went away, and the message
// that needed it fails as refused; a worker that runs keeps serving.
TEST_F(NativeWorkerProcessTransportTest, NoWorkerIsSpawnedWhileTheGateSaysNo) {
  // The gate is an atomic because the transport reads it on the sending thread while the test
  // flips it.
  std::atomic<bool> mayStart{false};
  NativeWorkerProcessOptions options{MURMUREL_SCRIPTED_WORKER, {}, 2000ms};
  options.mayStartWorker = [&mayStart] { return mayStart.load(); };
  auto transport = makeTransportWith(std::move(options));
  transport->resume();

  const Outcome first = send(*transport, "reply")->wait({});
  // Refused before any worker exists: no pid is reported and no child appears.
  EXPECT_TRUE(first.startRefused) << first.transportError.value_or("no transport error");
  EXPECT_FALSE(transport->workerProcessId());
  EXPECT_THAT(childProcesses(), ::testing::IsEmpty());

  mayStart = true;
  EXPECT_THAT(send(*transport, "a")->wait({}).response, ::testing::Optional(::testing::_));
  const pid_t pid = transport->workerProcessId().value();
  // Closing the gate has no effect on a worker already running; "b" is still served by it.
  mayStart = false;
  EXPECT_EQ(responseText(send(*transport, "b")->wait({})), std::to_string(pid) + ":b");

  // Gone, by a signal from outside as a logout sends it: the next message would need a
  // new worker.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  transport->waitUntilClosed();
  EXPECT_EQ(interruptions_, 1);
  const Outcome afterwards = send(*transport, "c")->wait({});
  EXPECT_TRUE(afterwards.startRefused) << afterwards.transportError.value_or("no transport error");
  EXPECT_THAT(childProcesses(), ::testing::IsEmpty());
  EXPECT_EQ(invalidations_, 0) << "a refusal leaves the connection usable";
  EXPECT_EQ(log_.count("native_worker_process_started"), 1u);
  // Two refusals were logged, one for the first message and one for "c", and no spawn failure,
  // because the gate stops the spawn before it is tried.
  EXPECT_EQ(log_.count("native_worker_process_start_refused"), 2u);
  EXPECT_EQ(log_.count("native_worker_process_spawn_failed"), 0u);
}

// This transport is not in transports_, so reset() drops the last reference to it, and its
// destructor invalidates it.
TEST_F(NativeWorkerProcessTransportTest, DroppingTheTransportEndsItsWorker) {
  auto transport = std::make_shared<NativeWorkerProcessTransport>(
      log_.logger(), TaskPool::shared(), NativeWorkerProcessOptions{MURMUREL_SCRIPTED_WORKER, {}, 2000ms});
  transport->resume();
  auto held = send(*transport, "never");
  waitForPending(*transport, 1);
  const pid_t pid = transport->workerProcessId().value();
  // The waiter is taken before reset(), so it can still wait for the worker to be reaped after the
  // transport is gone.
  const auto waitUntilClosed = transport->closedWaiter();
  transport.reset();
  // Destruction fails waiting messages as an invalidation does.
  EXPECT_EQ(held->wait({}).transportError, "The connection to the worker was invalidated");
  waitUntilClosed();
  EXPECT_FALSE(processStatus(pid));
  EXPECT_EQ(log_.count("native_worker_process_ended"), 1u);
}

}  // namespace
}  // namespace murmurel
