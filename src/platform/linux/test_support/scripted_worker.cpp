// The scripted worker: a stand-in worker process for the transport's and the client's
// system tests and for the round-trip benchmark. It serves the worker channel on its
// inherited descriptor and misbehaves on request.
//
// What it does with a transcription or polish request is named by the request's
// requestId; initialize and shutdown follow --initialize=<directive> and
// --shutdown=<directive> (their ids are the client's). Directives:
//   reply (or anything unknown)  answer at once; the response text is "<process id>:<requestId>"
//   checksum                     transcription: the text is the FNV-1a 64 of the audio bytes
//   hold:<tag>[#<anything>]      answer only when a release:<tag> request arrives
//   release:<tag>                answer every request held under <tag>, then this one
//   twice                        answer twice with the same message id
//   never                        never answer
//   error:<code>                 answer with the error code
//   both / empty                 answer with a document and a code / with neither
//   garbage-body                 answer with a document that is not JSON
//   json-bomb                    answer with one MiB of "[", nested as deep as it is long
//   wrong-operation              answer with the response of another operation
//   unknown-id                   answer a message id nobody sent, then answer properly
//   garbage-frame                send a frame shorter than its fixed part
//   request-frame                send a request frame instead of a reply
//   oversize-frame               announce a frame above the channel's limit
//   die                          get killed without answering
//   spawn-holder                 start a process that inherits the channel and outlives
//                                this worker; the response text is its process id
// Options: --ignore-sigterm (only SIGKILL ends it), --linger (keep running after the
// application closed the channel, until the process that started it ends).
// Whatever it is told, it ends when the process that started it ends, and so does the
// holder: a test that is killed leaves neither behind.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native_runtime/protocol/native_runtime_error.h"
#include "native_runtime/protocol/native_runtime_payload_codec.h"
#include "native_runtime/protocol/native_worker_messages.h"
#include "worker_channel/worker_channel_frame.h"
#include "worker_channel/worker_channel_server.h"

namespace murmurel {
namespace {

struct Options {
  std::string initializeDirective = "reply";
  std::string shutdownDirective = "reply";
  bool ignoreSigterm = false;
  bool linger = false;
};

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

std::string processText(const std::string& requestId) { return std::to_string(::getpid()) + ":" + requestId; }

NativeRuntimeHealth readyHealth() {
  return NativeRuntimeHealth{NativeRuntimeState::ready, true, true, 0, std::nullopt};
}

std::string transcriptionResponse(std::string text) {
  NativeTranscriptionResponse response;
  response.accepted = true;
  response.text = std::move(text);
  response.language = "en";
  return NativeRuntimePayloadCodec::encode(response);
}

std::string polishResponse(std::string text) {
  return NativeRuntimePayloadCodec::encode(NativePolishResponse{std::move(text), 1, std::nullopt});
}

// The process that started this worker, as a process descriptor. A worker whose
// starter is gone already exits at once: it was handed to a reaper, or the starter
// closed the channel before anything was asked.
int watchStarter() {
  const pid_t starter = ::getppid();
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, starter, 0));
  pollfd channel{kWorkerChannelDescriptor, POLLRDHUP, 0};
  if (process < 0 || ::getppid() != starter || ::poll(&channel, 1, 0) != 0) ::_exit(0);
  return process;
}

// Returns once the process behind `process` has ended.
void awaitEnd(int process) {
  pollfd ended{process, POLLIN, 0};
  while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
  }
}

class TestWorker {
 public:
  TestWorker(Options options, int starter) : options_(std::move(options)), starter_(starter) {}

  void handle(WorkerChannelRequest request, WorkerChannelReplySender reply) {
    std::string directive;
    std::string response;
    std::string otherResponse;
    try {
      switch (request.operation) {
        case NativeWorkerOperation::initialize:
        case NativeWorkerOperation::health:
          NativeRuntimePayloadCodec::decode<NativeInitializeRequest>(request.document);
          directive = options_.initializeDirective;
          response = NativeRuntimePayloadCodec::encode(NativeInitializeResponse{readyHealth()});
          otherResponse = polishResponse("wrong");
          break;
        case NativeWorkerOperation::shutdown:
          NativeRuntimePayloadCodec::decode<NativeShutdownRequest>(request.document);
          directive = options_.shutdownDirective;
          // A worker that stopped cleanly has unloaded both engines.
          response = NativeRuntimePayloadCodec::encode(
              NativeShutdownResponse{true, NativeRuntimeHealth{NativeRuntimeState::shutdown, false, false, 0, std::nullopt}});
          otherResponse = polishResponse("wrong");
          break;
        case NativeWorkerOperation::transcribeFinal:
        case NativeWorkerOperation::tryTranscribeEager: {
          const auto decoded = NativeRuntimePayloadCodec::decode<NativeTranscriptionRequest>(request.document);
          directive = decoded.requestId;
          response = transcriptionResponse(directive == "checksum" ? fnv1a(decoded.audioSampleData) : processText(directive));
          otherResponse = polishResponse("wrong");
          break;
        }
        case NativeWorkerOperation::polish:
          directive = NativeRuntimePayloadCodec::decode<NativePolishRequest>(request.document).requestId;
          response = polishResponse(processText(directive));
          otherResponse = transcriptionResponse("wrong");
          break;
      }
    } catch (const NativeRuntimeException& error) {
      reply(std::nullopt, std::string(toString(error.error())));
      return;
    }
    act(directive, std::move(response), std::move(otherResponse), reply);
  }

 private:
  struct Held {
    WorkerChannelReplySender reply;
    std::string response;
  };

  void act(const std::string& directive, std::string response, std::string otherResponse,
           const WorkerChannelReplySender& reply) {
    auto startsWith = [&](std::string_view prefix) { return directive.rfind(prefix, 0) == 0; };
    if (startsWith("hold:")) {
      // "#..." after the tag only makes the request id unique.
      const std::string tag = directive.substr(5, directive.find('#') == std::string::npos ? std::string::npos
                                                                                           : directive.find('#') - 5);
      held_[tag].push_back(Held{reply, std::move(response)});
    } else if (startsWith("release:")) {
      auto found = held_.find(directive.substr(8));
      if (found != held_.end()) {
        for (Held& waiting : found->second) waiting.reply(std::move(waiting.response), std::nullopt);
        held_.erase(found);
      }
      reply(std::move(response), std::nullopt);
    } else if (directive == "twice") {
      reply(response, std::nullopt);
      reply(std::move(response), std::nullopt);
    } else if (directive == "never") {
    } else if (startsWith("error:")) {
      reply(std::nullopt, directive.substr(6));
    } else if (directive == "both") {
      reply(std::move(response), std::string("invalidPayload"));
    } else if (directive == "empty") {
      reply(std::nullopt, std::nullopt);
    } else if (directive == "garbage-body") {
      reply(std::string("{not json"), std::nullopt);
    } else if (directive == "json-bomb") {
      reply(std::string(1u << 20, '['), std::nullopt);
    } else if (directive == "wrong-operation") {
      reply(std::move(otherResponse), std::nullopt);
    } else if (directive == "unknown-id") {
      reply.writer().write(encodeWorkerChannelReply(reply.messageId() + 1'000'000, response, std::nullopt));
      reply(std::move(response), std::nullopt);
    } else if (directive == "garbage-frame") {
      reply.writer().writeBytes(std::string_view("\x02\x00\x00\x00\x01\x02", 6));
    } else if (directive == "request-frame") {
      reply.writer().write(encodeWorkerChannelRequest(reply.messageId(), NativeWorkerOperation::polish, "{}"));
    } else if (directive == "oversize-frame") {
      const std::uint32_t length = kWorkerChannelMaxFrameBytes + 1;
      const char header[4] = {static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                              static_cast<char>((length >> 16) & 0xff), static_cast<char>(length >> 24)};
      reply.writer().writeBytes(std::string_view(header, 4));
    } else if (directive == "die") {
      ::raise(SIGKILL);
    } else if (directive == "spawn-holder") {
      // A copy of this process holds the channel's descriptor until the starter ends.
      const pid_t holder = ::fork();
      if (holder == 0) {
        awaitEnd(starter_);
        ::_exit(0);
      }
      reply(polishResponse(std::to_string(holder)), std::nullopt);
    } else {
      reply(std::move(response), std::nullopt);
    }
  }

  Options options_;
  int starter_;
  std::map<std::string, std::vector<Held>> held_;  // touched only on the reading thread
};

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.rfind("--initialize=", 0) == 0) options.initializeDirective = argument.substr(13);
    if (argument.rfind("--shutdown=", 0) == 0) options.shutdownDirective = argument.substr(11);
    if (argument == "--ignore-sigterm") options.ignoreSigterm = true;
    if (argument == "--linger") options.linger = true;
  }
  return options;
}

}  // namespace
}  // namespace murmurel

int main(int argc, char** argv) {
  using namespace murmurel;
  const Options options = parseOptions(argc, argv);
  if (options.ignoreSigterm) ::signal(SIGTERM, SIG_IGN);
  const int starter = watchStarter();
  TestWorker worker(options, starter);
  WorkerChannelServer server(kWorkerChannelDescriptor);
  server.serve([&worker](WorkerChannelRequest request, WorkerChannelReplySender reply) {
    worker.handle(std::move(request), std::move(reply));
  });
  if (options.linger) awaitEnd(starter);
  return 0;
}
