/*
 * Runs the worker's end of the channel. serve reads frames in a loop, parses each as a request and
 * hands it to a handler together with a reply sender bound to that request's message id and to one
 * shared writer. Reply senders encode their frame and write it under the writer's mutex, so
 * replies from many threads never interleave. After the first failed write, every later write is
 * dropped. A protocol error ends serving as malformedFrame and a clean end of stream as
 * peerClosed, while the NativeWorkerProtocol overload just routes each request by its operation.
 */
#include "worker_channel/worker_channel_server.h"

namespace murmurel {

bool WorkerChannelWriter::write(const WorkerChannelOutgoingFrame& frame) {
  // Holding the lock across the whole frame write keeps concurrent replies from splicing their
  // bytes together.
  std::lock_guard guard(mutex_);
  if (failed_) return false;
  // failed_ never resets, so after one failed write every later call returns false without
  // touching the descriptor.
  failed_ = !writeWorkerChannelFrame(fd_, frame);
  return !failed_;
}

bool WorkerChannelWriter::writeBytes(std::string_view bytes) {
  std::lock_guard guard(mutex_);
  if (failed_) return false;
  failed_ = !writeWorkerChannelBytes(fd_, bytes);
  return !failed_;
}

void WorkerChannelReplySender::operator()(std::optional<std::string> response,
                                          std::optional<std::string> errorCode) const {
  WorkerChannelOutgoingFrame frame;
  try {
    // Encoding throws when the reply would exceed the frame limit. The catch below then returns
    // without writing anything.
    frame = encodeWorkerChannelReply(messageId_, std::move(response), std::move(errorCode));
  } catch (const WorkerChannelProtocolError&) {
    // A response too large for a frame cannot be sent; the application's time-out
    // ends the request.
    return;
  }
  writer_->write(frame);
}

// The writer is shared, so reply senders copied to other threads keep it alive even after serve
// has returned.
WorkerChannelServer::WorkerChannelServer(int fd) : fd_(fd), writer_(std::make_shared<WorkerChannelWriter>(fd)) {}

WorkerChannelServer::StopReason WorkerChannelServer::serve(const RequestHandler& handler) {
  WorkerChannelFrameReader reader(fd_);
  try {
    // next yields no frame at a clean end of stream, and the loop then falls through to
    // peerClosed.
    while (std::optional<WorkerChannelFrame> frame = reader.next()) {
      WorkerChannelRequest request = parseWorkerChannelRequest(std::move(*frame));
      // The id is copied before the request is moved into the handler, because the order in which
      // arguments are evaluated is unspecified.
      const std::uint64_t messageId = request.messageId;
      handler(std::move(request), WorkerChannelReplySender(writer_, messageId));
    }
  } catch (const WorkerChannelProtocolError&) {
    return StopReason::malformedFrame;
  }
  return StopReason::peerClosed;
}

WorkerChannelServer::StopReason WorkerChannelServer::serve(NativeWorkerProtocol& service) {
  return serve([&service](WorkerChannelRequest request, WorkerChannelReplySender reply) {
    // The reply sender is copied into a Reply callback, so the service may store or move the
    // callback freely.
    NativeWorkerProtocol::Reply callback = [reply](std::optional<std::string> response,
                                                      std::optional<std::string> errorCode) {
      reply(std::move(response), std::move(errorCode));
    };
    switch (request.operation) {
      case NativeWorkerOperation::initialize:
        service.initialize(std::move(request.document), std::move(callback));
        break;
      case NativeWorkerOperation::health:
        service.health(std::move(request.document), std::move(callback));
        break;
      case NativeWorkerOperation::transcribeFinal:
        service.transcribeFinal(std::move(request.document), std::move(callback));
        break;
      case NativeWorkerOperation::tryTranscribeEager:
        service.tryTranscribeEager(std::move(request.document), std::move(callback));
        break;
      case NativeWorkerOperation::polish:
        service.polish(std::move(request.document), std::move(callback));
        break;
      case NativeWorkerOperation::shutdown:
        service.shutdown(std::move(request.document), std::move(callback));
        break;
    }
  });
}

}  // namespace murmurel
