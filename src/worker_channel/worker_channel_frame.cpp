/*
 * Turns worker requests and replies into length-prefixed frames and back, and moves those frames
 * over a stream socket. Encoding builds the 13-byte header in makeFrame; the writers then send
 * header and payload together as two iovecs from any byte offset, so a partial write can resume.
 * Reading goes through a WorkerChannelFrameReader, whose buffer_ holds received bytes in the
 * window [begin_, end_). next() checks the claimed length before reading any payload, and
 * readPayload drains buffered bytes before reading straight into the payload string.
 */
#include "worker_channel/worker_channel_frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/huge_pages.h"

namespace murmurel {
namespace {

// The length field counts these 9 bytes plus the payload, so a payload may hold at most
// kWorkerChannelMaxFrameBytes - 9 bytes.
constexpr std::size_t kFixedBodyBytes = 8 + 1;  // messageId and kind
// fill never asks for more than 13 bytes, so after compaction this buffer always has room for
// them.
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// The first room a payload gets, before anything of it has arrived.
constexpr std::size_t kFirstPayloadStep = 64 * 1024;

// Writes the lowest byte first; `bytes` is at most 8, so every shift stays below 64.
void putLittleEndian(std::uint8_t* out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t getLittleEndian(const char* in, std::size_t bytes) {
  std::uint64_t value = 0;
  // The cast to unsigned char keeps a byte of 0x80 or more from sign-extending into the higher
  // bits.
  for (std::size_t i = 0; i < bytes; ++i) value |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  return value;
}

WorkerChannelOutgoingFrame makeFrame(std::uint64_t messageId, WorkerChannelFrameKind kind, std::string payload) {
  // A payload of exactly 67108855 bytes passes and gives a length of 67108864, which is the limit;
  // one byte more throws.
  if (payload.size() > kWorkerChannelMaxFrameBytes - kFixedBodyBytes) {
    throw WorkerChannelProtocolError("frame exceeds the channel's limit");
  }
  WorkerChannelOutgoingFrame frame;
  // The length fits in 4 bytes because the check above keeps it at or below 64 MiB.
  putLittleEndian(frame.header.data(), kFixedBodyBytes + payload.size(), 4);
  putLittleEndian(frame.header.data() + 4, messageId, 8);
  // The kind sits after the 4-byte length and the 8-byte messageId.
  frame.header[12] = static_cast<std::uint8_t>(kind);
  frame.payload = std::move(payload);
  return frame;
}

// The iovecs for the part of `frame` from `offset` on.
int remainingParts(const WorkerChannelOutgoingFrame& frame, std::size_t offset, iovec (&parts)[2]) {
  // With a 13-byte header, offset 5 gives the header from byte 5 (8 bytes) plus the whole payload,
  // and offset 20 gives only the payload from byte 7. At or past the end, no part is returned.
  int count = 0;
  if (offset < frame.header.size()) {
    parts[count++] = {const_cast<std::uint8_t*>(frame.header.data()) + offset, frame.header.size() - offset};
    offset = 0;
  } else {
    offset -= frame.header.size();
  }
  if (offset < frame.payload.size()) {
    parts[count++] = {const_cast<char*>(frame.payload.data()) + offset, frame.payload.size() - offset};
  }
  return count;
}

long sendParts(int fd, const WorkerChannelOutgoingFrame& frame, std::size_t offset, int flags) {
  iovec parts[2];
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<std::size_t>(remainingParts(frame, offset, parts));
  // Nothing is left to send, so no system call is made.
  if (message.msg_iovlen == 0) return 0;
  while (true) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. A short write is
    // returned as is, for the caller to resume from.
    const ssize_t written = ::sendmsg(fd, &message, flags | MSG_NOSIGNAL);
    if (written >= 0) return static_cast<long>(written);
    if (errno != EINTR) return -1;
  }
}

}  // namespace

WorkerChannelOutgoingFrame encodeWorkerChannelRequest(std::uint64_t messageId, NativeWorkerOperation operation,
                                                      std::string document) {
  // The operation's position plus 1 gives its kind, as the enum lists them;
  // parseWorkerChannelRequest subtracts the 1 again.
  const auto kind = static_cast<WorkerChannelFrameKind>(1 + static_cast<int>(operation));
  return makeFrame(messageId, kind, std::move(document));
}

WorkerChannelOutgoingFrame encodeWorkerChannelReply(std::uint64_t messageId, std::optional<std::string> response,
                                                    std::optional<std::string> errorCode) {
  if (response && errorCode) {
    // The response length must fit its 4-byte field; makeFrame still checks the whole payload
    // afterwards.
    if (response->size() > kWorkerChannelMaxFrameBytes) {
      throw WorkerChannelProtocolError("frame exceeds the channel's limit");
    }
    // Response "ab" with error code "x" gives the payload 02 00 00 00 'a' 'b' 'x'.
    std::string payload(4, '\0');
    putLittleEndian(reinterpret_cast<std::uint8_t*>(payload.data()), response->size(), 4);
    payload += *response;
    payload += *errorCode;
    return makeFrame(messageId, WorkerChannelFrameKind::replyResponseAndErrorCode, std::move(payload));
  }
  if (response) return makeFrame(messageId, WorkerChannelFrameKind::replyResponse, std::move(*response));
  if (errorCode) return makeFrame(messageId, WorkerChannelFrameKind::replyErrorCode, std::move(*errorCode));
  return makeFrame(messageId, WorkerChannelFrameKind::replyEmpty, {});
}

WorkerChannelRequest parseWorkerChannelRequest(WorkerChannelFrame frame) {
  const int operation = static_cast<int>(frame.kind) - 1;
  // Kind 0 gives -1, and every reply kind from 0x80 lands past shutdown, so both are rejected.
  if (operation < 0 || operation > static_cast<int>(NativeWorkerOperation::shutdown)) {
    throw WorkerChannelProtocolError("not a request frame");
  }
  return {frame.messageId, static_cast<NativeWorkerOperation>(operation), std::move(frame.payload)};
}

WorkerChannelReply parseWorkerChannelReply(WorkerChannelFrame frame) {
  WorkerChannelReply reply{frame.messageId, std::nullopt, std::nullopt};
  switch (static_cast<WorkerChannelFrameKind>(frame.kind)) {
    case WorkerChannelFrameKind::replyResponse:
      reply.response = std::move(frame.payload);
      return reply;
    case WorkerChannelFrameKind::replyErrorCode:
      reply.errorCode = std::move(frame.payload);
      return reply;
    case WorkerChannelFrameKind::replyEmpty:
      if (!frame.payload.empty()) throw WorkerChannelProtocolError("empty reply with a payload");
      return reply;
    case WorkerChannelFrameKind::replyResponseAndErrorCode: {
      if (frame.payload.size() < 4) throw WorkerChannelProtocolError("reply shorter than its length field");
      const std::uint64_t responseLength = getLittleEndian(frame.payload.data(), 4);
      // size is at least 4 here, so the subtraction cannot wrap. Whatever follows the response is
      // the error code, which may be empty.
      if (responseLength > frame.payload.size() - 4) throw WorkerChannelProtocolError("reply length out of range");
      reply.response = frame.payload.substr(4, responseLength);
      reply.errorCode = frame.payload.substr(4 + responseLength);
      return reply;
    }
    default:
      throw WorkerChannelProtocolError("not a reply frame");
  }
}

WorkerChannelFrameReader::WorkerChannelFrameReader(int fd, int peerProcess)
    : fd_(fd), peerProcess_(peerProcess), buffer_(kReadBufferBytes) {}

ssize_t WorkerChannelFrameReader::readSome(char* destination, std::size_t count) {
  while (true) {
    if (peerProcess_ >= 0) {
      pollfd ready[2] = {{fd_, POLLIN, 0}, {peerProcess_, POLLIN, 0}};
      // Waits with no timeout for data on the socket or the peer's exit.
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      // This branch is taken only when the socket reports nothing and the process descriptor is
      // readable.
      if (ready[0].revents == 0 && (ready[1].revents & POLLIN) != 0) {
        // The peer has exited, and whatever it wrote is queued here already. Someone
        // else may still hold its end of the channel (a process it started), so the
        // end of the stream might never come: take what is queued, then stop.
        const ssize_t got = ::recv(fd_, destination, count, MSG_DONTWAIT);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        // An empty queue counts as the end of the stream.
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
      }
    }
    // Reached when no peer descriptor was given or the socket is ready.
    const ssize_t got = ::read(fd_, destination, count);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

bool WorkerChannelFrameReader::fill(std::size_t count) {
  // Each read fills as much free room as the buffer has, so bytes past `count` stay buffered for
  // later calls.
  if (end_ - begin_ >= count) return true;
  // Compaction runs only when the room after begin_ is too small, which keeps memmoves rare.
  if (buffer_.size() - begin_ < count) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < count) {
    const ssize_t got = readSome(buffer_.data() + end_, buffer_.size() - end_);
    // On end or failure, bytes already read stay in the window, but the frame is abandoned.
    if (got <= 0) return false;
    end_ += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<WorkerChannelFrame> WorkerChannelFrameReader::next() {
  if (!fill(4)) return std::nullopt;
  const std::uint64_t length = getLittleEndian(buffer_.data() + begin_, 4);
  // Both bounds are checked before any payload byte is read, so an oversized claim never costs an
  // allocation.
  if (length < kFixedBodyBytes) throw WorkerChannelProtocolError("frame shorter than its fixed part");
  if (length > kWorkerChannelMaxFrameBytes) throw WorkerChannelProtocolError("frame exceeds the channel's limit");
  if (!fill(4 + kFixedBodyBytes)) return std::nullopt;

  WorkerChannelFrame frame;
  frame.messageId = getLittleEndian(buffer_.data() + begin_ + 4, 8);
  frame.kind = static_cast<std::uint8_t>(buffer_[begin_ + 12]);
  // The header is consumed before the payload, so readPayload starts at the payload's first
  // buffered byte.
  begin_ += 4 + kFixedBodyBytes;
  if (!readPayload(frame.payload, length - kFixedBodyBytes)) return std::nullopt;
  // An empty window is reset to the buffer's start, so the next fill needs no memmove.
  if (begin_ == end_) begin_ = end_ = 0;
  return frame;
}

bool WorkerChannelFrameReader::readPayload(std::string& payload, std::size_t size) {
  // The length is the peer's claim, not what it sends: the payload grows with what
  // arrives, at most doubling, so a claim the peer never makes good costs no more than
  // the bytes it did send.
  std::size_t filled = 0;
  // For a 200000-byte payload, room grows to at least 65536 bytes first, then to 131072 once those
  // are filled, then to 200000. It is capped at size, and resize uses any extra capacity the
  // string granted.
  while (filled < size) {
    if (filled == payload.size()) {
      // A fresh buffer, advised before its first byte is written: touched first as
      // small pages, a large buffer costs far more than its copy.
      std::string bigger;
      bigger.reserve(std::min(size, std::max(kFirstPayloadStep, 2 * filled)));
      adviseHugePages(bigger.data(), bigger.capacity());
      bigger.append(payload, 0, filled);
      bigger.resize(bigger.capacity() < size ? bigger.capacity() : size);
      payload.swap(bigger);
    }
    // Bytes already in buffer_ are copied first; otherwise they would be lost behind the direct
    // reads.
    const std::size_t buffered = std::min(payload.size() - filled, end_ - begin_);
    if (buffered > 0) {
      std::memcpy(payload.data() + filled, buffer_.data() + begin_, buffered);
      begin_ += buffered;
      filled += buffered;
      continue;
    }
    // Reads go straight into the payload and skip buffer_, so a large payload is copied only once.
    const ssize_t got = readSome(payload.data() + filled, payload.size() - filled);
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

bool writeWorkerChannelFrame(int fd, const WorkerChannelOutgoingFrame& frame, std::size_t offset) {
  while (offset < frame.size()) {
    const long written = sendParts(fd, frame, offset, 0);
    if (written < 0) {
      // A socket someone made non-blocking: wait until it takes more.
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd ready{fd, POLLOUT, 0};
      // An interrupted poll just retries the send.
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    offset += static_cast<std::size_t>(written);
  }
  return true;
}

long writeWorkerChannelFrameNow(int fd, const WorkerChannelOutgoingFrame& frame, std::size_t offset) {
  const long written = sendParts(fd, frame, offset, MSG_DONTWAIT);
  // A full socket reports 0 bytes, so the caller keeps its offset and tries again later, adding
  // the returned count to it.
  if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return written;
}

bool writeWorkerChannelBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // No framing or size checks are made here, and EINTR is retried.
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace murmurel
