#pragma once

// The worker's side of the channel: reads requests from the inherited descriptor,
// hands each to a handler and writes the replies, which may come from any thread and
// in any order, so many requests can be in flight at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "native_runtime/protocol/native_worker_messages.h"
#include "worker_channel/worker_channel_frame.h"

namespace murmurel {

// Serialises whole frames onto the channel for every thread that replies.
class WorkerChannelWriter {
 public:
  explicit WorkerChannelWriter(int fd) : fd_(fd) {}

  // False once the application's end is gone; later writes are dropped.
  bool write(const WorkerChannelOutgoingFrame& frame);
  bool writeBytes(std::string_view bytes);

 private:
  std::mutex mutex_;
  int fd_;
  bool failed_ = false;
};

// Answers one request. Copyable; the reply is written whenever it is called, from any
// thread, even after the server has stopped reading (it is then dropped).
class WorkerChannelReplySender {
 public:
  WorkerChannelReplySender(std::shared_ptr<WorkerChannelWriter> writer, std::uint64_t messageId)
      : writer_(std::move(writer)), messageId_(messageId) {}

  void operator()(std::optional<std::string> response, std::optional<std::string> errorCode) const;

  std::uint64_t messageId() const { return messageId_; }
  WorkerChannelWriter& writer() const { return *writer_; }

 private:
  std::shared_ptr<WorkerChannelWriter> writer_;
  std::uint64_t messageId_;
};

class WorkerChannelServer {
 public:
  enum class StopReason { peerClosed, malformedFrame };

  // Borrows `fd` (normally kWorkerChannelDescriptor); the caller closes it.
  explicit WorkerChannelServer(int fd);

  // Called on the reading thread for every request. It must not block: long work goes
  // to a thread of its own, and the reply follows from there.
  using RequestHandler = std::function<void(WorkerChannelRequest request, WorkerChannelReplySender reply)>;

  // Reads until the application closes its end or sends something that is not a
  // request frame. Replies still outstanding when it returns are dropped.
  StopReason serve(const RequestHandler& handler);
  // Dispatches each request to the operation of `service` it names.
  StopReason serve(NativeWorkerProtocol& service);

  const std::shared_ptr<WorkerChannelWriter>& writer() const { return writer_; }

 private:
  int fd_;
  std::shared_ptr<WorkerChannelWriter> writer_;
};

}  // namespace murmurel
