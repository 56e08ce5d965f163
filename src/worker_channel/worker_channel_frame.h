#pragma once

// The frames the application and the worker exchange on their socket pair.
//
//   frame := length:u32 | messageId:u64 | kind:u8 | payload     (integers little-endian)
//
// `length` counts everything after itself (messageId, kind and payload) and may be
// at most kWorkerChannelMaxFrameBytes. A request's kind names its operation and its
// payload is the request document. A reply's kind says what the reply carries, since
// a reply may hold a response document, an error code, both or neither; the worker
// protocol calls the latter two violations, but they travel as sent so that the
// application is the one to judge them.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "native_runtime/protocol/native_worker_messages.h"

namespace murmurel {

// The worker's end of the socket pair, inherited at this descriptor number.
inline constexpr int kWorkerChannelDescriptor = 3;
// A final transcription of 600 s of audio is about 51 MB of JSON.
inline constexpr std::size_t kWorkerChannelMaxFrameBytes = 64u * 1024u * 1024u;
inline constexpr std::size_t kWorkerChannelHeaderBytes = 4 + 8 + 1;

enum class WorkerChannelFrameKind : std::uint8_t {
  // Requests: 1 + the operation's position in NativeWorkerOperation.
  requestInitialize = 1,
  requestHealth = 2,
  requestTranscribeFinal = 3,
  requestTryTranscribeEager = 4,
  requestPolish = 5,
  requestShutdown = 6,
  replyResponse = 0x80,
  replyErrorCode = 0x81,
  replyEmpty = 0x82,
  // payload := responseLength:u32 | response | errorCode
  replyResponseAndErrorCode = 0x83,
};

// The peer sent something that is not a frame of this protocol. The stream cannot be
// trusted past it.
class WorkerChannelProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WorkerChannelFrame {
  std::uint64_t messageId = 0;
  std::uint8_t kind = 0;
  std::string payload;
};

struct WorkerChannelRequest {
  std::uint64_t messageId = 0;
  NativeWorkerOperation operation = NativeWorkerOperation::health;
  std::string document;
};

struct WorkerChannelReply {
  std::uint64_t messageId = 0;
  std::optional<std::string> response;
  std::optional<std::string> errorCode;
};

// A frame ready for a gathered write: the fixed header and the payload, which is moved
// in rather than copied (a request may be tens of megabytes).
struct WorkerChannelOutgoingFrame {
  std::array<std::uint8_t, kWorkerChannelHeaderBytes> header{};
  std::string payload;

  std::size_t size() const { return header.size() + payload.size(); }
};

// Throws WorkerChannelProtocolError when the frame would exceed the limit.
WorkerChannelOutgoingFrame encodeWorkerChannelRequest(std::uint64_t messageId, NativeWorkerOperation operation,
                                                      std::string document);
WorkerChannelOutgoingFrame encodeWorkerChannelReply(std::uint64_t messageId, std::optional<std::string> response,
                                                    std::optional<std::string> errorCode);

// Throw WorkerChannelProtocolError for a frame of the wrong direction or a malformed payload.
WorkerChannelRequest parseWorkerChannelRequest(WorkerChannelFrame frame);
WorkerChannelReply parseWorkerChannelReply(WorkerChannelFrame frame);

// Reads whole frames from a stream socket through a buffer; a large payload is read
// straight into its own string, which grows with what arrives rather than with what
// the frame's length claims.
class WorkerChannelFrameReader {
 public:
  // `peerProcess`, when given, is a process descriptor of the peer: once the peer has
  // exited, the stream ends with whatever it had sent, even while another process
  // still holds the peer's end of the socket.
  explicit WorkerChannelFrameReader(int fd, int peerProcess = -1);

  // The next frame, or nullopt when the stream ended or failed (between frames or
  // inside one: either way the peer is gone). Throws WorkerChannelProtocolError for a
  // length below the fixed part or above kWorkerChannelMaxFrameBytes, without reading
  // the oversized payload.
  std::optional<WorkerChannelFrame> next();

 private:
  // Makes `count` bytes available at buffer_[begin_]; false at end of stream.
  bool fill(std::size_t count);
  // Fills `payload` with exactly `size` bytes; false at end of stream.
  bool readPayload(std::string& payload, std::size_t size);
  // One read: the byte count, 0 at the end of the stream, -1 when it failed.
  ssize_t readSome(char* destination, std::size_t count);

  int fd_;
  int peerProcess_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Writes the rest of `frame` from byte `offset`, blocking until done. Never raises
// SIGPIPE. False when the peer is gone or the socket failed.
bool writeWorkerChannelFrame(int fd, const WorkerChannelOutgoingFrame& frame, std::size_t offset = 0);
// One non-blocking attempt: the number of bytes now written from `offset` (possibly
// 0), or -1 when the socket failed.
long writeWorkerChannelFrameNow(int fd, const WorkerChannelOutgoingFrame& frame, std::size_t offset);
// Raw bytes, blocking (the scripted worker sends deliberately broken frames with it).
bool writeWorkerChannelBytes(int fd, std::string_view bytes);

}  // namespace murmurel
