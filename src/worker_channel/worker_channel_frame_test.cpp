/*
 * Exercises the worker channel's framing and its server over real Unix socket pairs. It checks the
 * wire layout of a request, round trips of every operation and reply shape, and a large frame
 * begun without blocking and finished with a blocking write. It also checks that memory tracks the
 * bytes that arrived rather than the claimed length, that the stream ends when a process
 * descriptor reports the peer gone, and that bad headers, wrong frame kinds and oversized
 * documents are refused. The server is driven with a service that replies out of order.
 */
#include "worker_channel/worker_channel_frame.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "worker_channel/test_support/allocation_watch.h"
#include "worker_channel/worker_channel_server.h"

namespace murmurel {
namespace {

// Both ends of a stream socket pair, closed on destruction.
struct SocketPair {
  // SOCK_CLOEXEC keeps both ends from leaking into any program a test process executes.
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    closeEnd(0);
    closeEnd(1);
  }
  // Resetting the end to -1 lets a test close one end early without the destructor closing that
  // descriptor a second time.
  void closeEnd(int end) {
    if (fds[end] >= 0) ::close(fds[end]);
    fds[end] = -1;
  }
  int fds[2] = {-1, -1};
};

// Joins the fixed header and the payload into the exact bytes that go on the wire.
std::string bytesOf(const WorkerChannelOutgoingFrame& frame) {
  return std::string(reinterpret_cast<const char*>(frame.header.data()), frame.header.size()) + frame.payload;
}

TEST(WorkerChannelFrameTest, RequestFrameLayoutIsLengthIdKindPayload) {
  const auto frame = encodeWorkerChannelRequest(0x0102030405060708ull, NativeWorkerOperation::polish, "{}");
  // The length 11 counts the 8-byte id, the 1-byte kind and the 2-byte payload, but not itself, so
  // 4 + 11 gives 15 bytes. Both the length and the id are little-endian.
  EXPECT_EQ(bytesOf(frame), std::string("\x0b\x00\x00\x00"
                                        "\x08\x07\x06\x05\x04\x03\x02\x01"
                                        "\x05{}",
                                        15));
}

TEST(WorkerChannelFrameTest, EveryOperationAndEveryReplyShapeSurvivesTheSocket) {
  SocketPair pair;
  const std::vector<NativeWorkerOperation> operations = {
      NativeWorkerOperation::initialize, NativeWorkerOperation::health,  NativeWorkerOperation::transcribeFinal,
      NativeWorkerOperation::tryTranscribeEager, NativeWorkerOperation::polish, NativeWorkerOperation::shutdown};
  // Covers a response alone, an error alone, neither, both, and empty strings, so that
  // present-but-empty stays distinct from absent.
  const std::vector<WorkerChannelReply> replies = {
      {10, std::string(R"({"ok":true})"), std::nullopt},
      {11, std::nullopt, std::string("runtimeNotReady")},
      {12, std::nullopt, std::nullopt},
      {13, std::string(R"({"text":"x"})"), std::string("invalidPayload")},
      {14, std::string(), std::string()},
      {15, std::string(), std::nullopt},
  };
  for (std::size_t i = 0; i < operations.size(); ++i) {
    // Request ids run from 1, so request i is expected back with id i + 1 and document "doc"
    // followed by i.
    ASSERT_TRUE(writeWorkerChannelFrame(pair.fds[0], encodeWorkerChannelRequest(i + 1, operations[i], "doc" + std::to_string(i))));
  }
  for (const auto& reply : replies) {
    ASSERT_TRUE(writeWorkerChannelFrame(pair.fds[0], encodeWorkerChannelReply(reply.messageId, reply.response, reply.errorCode)));
  }
  // Closing the writing end makes the reader report end of stream once the last frame is read,
  // which the final check relies on.
  pair.closeEnd(0);

  WorkerChannelFrameReader reader(pair.fds[1]);
  for (std::size_t i = 0; i < operations.size(); ++i) {
    auto frame = reader.next();
    ASSERT_TRUE(frame);
    const auto request = parseWorkerChannelRequest(std::move(*frame));
    EXPECT_EQ(request.messageId, i + 1);
    EXPECT_EQ(request.operation, operations[i]);
    EXPECT_EQ(request.document, "doc" + std::to_string(i));
  }
  for (const auto& expected : replies) {
    auto frame = reader.next();
    ASSERT_TRUE(frame);
    const auto reply = parseWorkerChannelReply(std::move(*frame));
    EXPECT_EQ(reply.messageId, expected.messageId);
    EXPECT_EQ(reply.response, expected.response);
    EXPECT_EQ(reply.errorCode, expected.errorCode);
  }
  EXPECT_FALSE(reader.next());
}

TEST(WorkerChannelFrameTest, LargeFrameStartedWithoutBlockingIsFinishedIntact) {
  SocketPair pair;
  std::string document(20 * 1024 * 1024, '\0');
  // The pattern changes with both position and 4096-byte block, so a chunk that is dropped,
  // repeated or reordered shows up in the comparison.
  for (std::size_t i = 0; i < document.size(); ++i) document[i] = static_cast<char>(i * 7 + i / 4096);
  const auto frame = encodeWorkerChannelRequest(9, NativeWorkerOperation::transcribeFinal, document);

  // The reader runs on its own thread so that the blocking write below can drain into the socket
  // instead of stalling on a full buffer.
  auto received = std::async(std::launch::async, [&] {
    WorkerChannelFrameReader reader(pair.fds[1]);
    return reader.next();
  });
  // The socket takes only part of it at once; the rest follows blocking.
  const long now = writeWorkerChannelFrameNow(pair.fds[0], frame, 0);
  ASSERT_GE(now, 0);
  // Checks that the non-blocking call really stopped partway, so that resuming from that offset is
  // what gets tested.
  EXPECT_LT(static_cast<std::size_t>(now), frame.size());
  ASSERT_TRUE(writeWorkerChannelFrame(pair.fds[0], frame, static_cast<std::size_t>(now)));
  auto got = received.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->messageId, 9u);
  EXPECT_TRUE(got->payload == document);
}

// A 13-byte header that claims the largest frame held that much memory, zero-filled,
// until the request timed out, whatever the peer went on to send.
TEST(WorkerChannelFrameTest, ALengthClaimCostsNoMoreThanWhatArrived) {
  // With 0 sent the bound is 64 KiB + 1, with 1000 it is still 64 KiB + 1, and with 300 KiB it is
  // 600 KiB + 1.
  for (const std::size_t sent : {std::size_t{0}, std::size_t{1000}, std::size_t{300 * 1024}}) {
    SCOPED_TRACE(sent);
    SocketPair pair;
    const std::uint32_t claim = kWorkerChannelMaxFrameBytes;
    // The 4-byte little-endian length claims the largest legal frame. The 9 bytes of 0x01 then
    // fill the id and kind, and only `sent` payload bytes follow.
    std::string bytes{static_cast<char>(claim & 0xff), static_cast<char>((claim >> 8) & 0xff),
                      static_cast<char>((claim >> 16) & 0xff), static_cast<char>(claim >> 24)};
    bytes += std::string(9, '\x01') + std::string(sent, 'p');
    auto writer = std::async(std::launch::async, [&] {
      const bool written = writeWorkerChannelBytes(pair.fds[0], bytes);
      pair.closeEnd(0);  // the peer goes away without making good its claim
      return written;
    });
    WorkerChannelFrameReader reader(pair.fds[1]);
    // Watching covers only the read, so the allocations of the test's own setup do not count.
    testing::startWatchingAllocations();
    const auto frame = reader.next();
    const std::size_t largest = testing::stopWatchingAllocations();
    EXPECT_TRUE(writer.get());
    EXPECT_FALSE(frame.has_value());
    // The first step, or twice what came, and the string's terminator.
    EXPECT_LE(largest, std::max<std::size_t>(64 * 1024, 2 * sent) + 1);
  }
}

// The peer's process descriptor ends the stream once the peer has exited, with what it
// had sent, even though a process it started still holds its end of the socket.
TEST(WorkerChannelFrameTest, StreamEndsWhenThePeerExitsWhileItsEndStaysOpen) {
  SocketPair pair;
  const auto frame = encodeWorkerChannelReply(4, std::string("{\"ok\":true}"), std::nullopt);
  ASSERT_TRUE(writeWorkerChannelFrame(pair.fds[0], frame));
  // The frame is written before the fork, so it already sits in the socket buffer, and the parent
  // keeps both ends open after the child exits.
  const pid_t peer = ::fork();
  ASSERT_GE(peer, 0);
  if (peer == 0) ::_exit(0);  // the peer: gone at once, its end held open by this process
  // pidfd_open is called through syscall directly, and the descriptor becomes readable once the
  // child exits.
  const int peerProcess = static_cast<int>(::syscall(SYS_pidfd_open, peer, 0));
  ASSERT_GE(peerProcess, 0);
  WorkerChannelFrameReader reader(pair.fds[1], peerProcess);
  const auto first = reader.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(parseWorkerChannelReply(std::move(*first)).response, "{\"ok\":true}");
  EXPECT_FALSE(reader.next().has_value());
  ::close(peerProcess);
  int status = 0;
  // Reaps the exited child so no zombie outlives the test.
  EXPECT_EQ(::waitpid(peer, &status, 0), peer);
}

// One malformed input: the raw bytes to send and whether the reader must throw or simply report
// the end.
struct BrokenStreamCase {
  const char* name;
  std::string bytes;
  bool protocolError;  // otherwise: the stream just ends
};

class WorkerChannelBrokenStreamTest : public ::testing::TestWithParam<BrokenStreamCase> {};

TEST_P(WorkerChannelBrokenStreamTest, ReaderRefusesOrEndsWithoutWaitingForMore) {
  const auto& c = GetParam();
  SocketPair pair;
  // Each case is a few bytes, small enough to fit the socket buffer, so the write finishes before
  // reading starts.
  ASSERT_TRUE(writeWorkerChannelBytes(pair.fds[0], c.bytes));
  // The writer stays open for the protocol errors: the reader must decide from the
  // header alone, never waiting for an oversized body.
  if (!c.protocolError) pair.closeEnd(0);
  WorkerChannelFrameReader reader(pair.fds[1]);
  if (c.protocolError) {
    EXPECT_THROW(reader.next(), WorkerChannelProtocolError);
  } else {
    EXPECT_FALSE(reader.next());
  }
}

// Builds a little-endian 4-byte length field on its own, with no body.
std::string header(std::uint32_t length) {
  return std::string{static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                     static_cast<char>((length >> 16) & 0xff), static_cast<char>(length >> 24)};
}

// A length of 8 is one short of the 9 bytes that the id and kind need. endInsideHeader sends 2 of
// the 4 header bytes, and endInsidePayload claims 20 bytes but sends 12. The param name generator
// turns each case name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Streams, WorkerChannelBrokenStreamTest,
    ::testing::Values(
        BrokenStreamCase{"lengthBelowFixedPart", header(8) + std::string(8, 'x'), true},
        BrokenStreamCase{"zeroLength", header(0), true},
        BrokenStreamCase{"oneByteOverTheLimit", header(kWorkerChannelMaxFrameBytes + 1), true},
        BrokenStreamCase{"hugeLength", header(0xffffffffu), true},
        BrokenStreamCase{"endInsideHeader", std::string("\x20\x00", 2), false},
        BrokenStreamCase{"endInsidePayload", header(20) + std::string(12, 'x'), false},
        BrokenStreamCase{"nothing", std::string(), false}),
    [](const ::testing::TestParamInfo<BrokenStreamCase>& info) { return info.param.name; });

TEST(WorkerChannelFrameTest, FrameOfTheWrongDirectionOrShapeIsRefused) {
  // Builds a frame with message id 1 and the given kind and payload, skipping the wire entirely.
  auto frameOf = [](std::uint8_t kind, std::string payload) { return WorkerChannelFrame{1, kind, std::move(payload)}; };
  // The reply parser refuses kinds it does not take, payloads too short for their kind, and an
  // inner length of 5 that runs past the 3 bytes after it. The request parser refuses kinds
  // outside its range.
  EXPECT_THROW(parseWorkerChannelReply(frameOf(5, "{}")), WorkerChannelProtocolError);
  EXPECT_THROW(parseWorkerChannelReply(frameOf(0x84, "{}")), WorkerChannelProtocolError);
  EXPECT_THROW(parseWorkerChannelReply(frameOf(0x82, "x")), WorkerChannelProtocolError);
  EXPECT_THROW(parseWorkerChannelReply(frameOf(0x83, "ab")), WorkerChannelProtocolError);
  EXPECT_THROW(parseWorkerChannelReply(frameOf(0x83, std::string("\x05\x00\x00\x00" "abc", 7))),
               WorkerChannelProtocolError);
  EXPECT_THROW(parseWorkerChannelRequest(frameOf(0, "{}")), WorkerChannelProtocolError);
  EXPECT_THROW(parseWorkerChannelRequest(frameOf(7, "{}")), WorkerChannelProtocolError);
  EXPECT_THROW(parseWorkerChannelRequest(frameOf(0x80, "{}")), WorkerChannelProtocolError);
}

TEST(WorkerChannelFrameTest, DocumentTooLargeForAFrameCannotBeEncoded) {
  // A document of max - 9 bytes plus the 8-byte id and the 1-byte kind gives a length of exactly
  // the maximum, and the header adds 4. One byte more would exceed the limit, so encoding throws.
  EXPECT_EQ(encodeWorkerChannelRequest(1, NativeWorkerOperation::polish,
                                       std::string(kWorkerChannelMaxFrameBytes - 9, 'x'))
                .size(),
            kWorkerChannelMaxFrameBytes + 4);
  EXPECT_THROW(encodeWorkerChannelRequest(1, NativeWorkerOperation::polish,
                                          std::string(kWorkerChannelMaxFrameBytes - 8, 'x')),
               WorkerChannelProtocolError);
}

// Answers each operation with its own name, holding every reply until the shutdown
// request arrives and then answering them last to first.
class HoldingService final : public NativeWorkerProtocol {
 public:
  void initialize(std::string request, Reply reply) override { hold("initialize", request, reply); }
  void health(std::string request, Reply reply) override { hold("health", request, reply); }
  void transcribeFinal(std::string request, Reply reply) override { hold("transcribeFinal", request, reply); }
  void tryTranscribeEager(std::string request, Reply reply) override { hold("tryTranscribeEager", request, reply); }
  void polish(std::string request, Reply reply) override { hold("polish", request, reply); }
  void shutdown(std::string, Reply reply) override {
    // Walking the held replies backwards answers the newest request first. Each response is the
    // operation name, a colon and the request document.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) it->second(it->first, std::nullopt);
    reply(std::nullopt, std::string("shuttingDown"));
  }

 private:
  // The reply is moved out of the caller's argument into the held list, so the call that delivered
  // it keeps only an empty callback.
  void hold(const std::string& name, const std::string& request, Reply& reply) {
    held_.emplace_back(name + ":" + request, std::move(reply));
  }
  std::vector<std::pair<std::string, Reply>> held_;
};

TEST(WorkerChannelServerTest, DispatchesByOperationAndRepliesInAnyOrder) {
  SocketPair pair;
  HoldingService service;
  // serve runs on its own thread and returns only when the test's end closes, or when a frame
  // fails to parse.
  auto served = std::async(std::launch::async, [&] { return WorkerChannelServer(pair.fds[1]).serve(service); });

  const std::vector<NativeWorkerOperation> operations = {
      NativeWorkerOperation::initialize, NativeWorkerOperation::health, NativeWorkerOperation::transcribeFinal,
      NativeWorkerOperation::tryTranscribeEager, NativeWorkerOperation::polish};
  for (std::size_t i = 0; i < operations.size(); ++i) {
    ASSERT_TRUE(writeWorkerChannelFrame(pair.fds[0], encodeWorkerChannelRequest(100 + i, operations[i], "r" + std::to_string(i))));
  }
  ASSERT_TRUE(writeWorkerChannelFrame(pair.fds[0], encodeWorkerChannelRequest(7, NativeWorkerOperation::shutdown, "")));

  // A socket-pair end is bidirectional, so replies are read from the same descriptor the requests
  // were written to.
  WorkerChannelFrameReader reader(pair.fds[0]);
  std::vector<WorkerChannelReply> replies;
  // The `<=` reads one frame more than there are operations, so the shutdown reply is included,
  // six frames in all.
  for (std::size_t i = 0; i <= operations.size(); ++i) {
    auto frame = reader.next();
    ASSERT_TRUE(frame);
    replies.push_back(parseWorkerChannelReply(std::move(*frame)));
  }
  // Shutdown answers held requests last to first: polish (104) arrives first, transcribeFinal
  // (102) stays in the middle, and initialize (100) comes fifth.
  EXPECT_EQ(replies[0].messageId, 104u);
  EXPECT_EQ(replies[0].response, "polish:r4");
  EXPECT_EQ(replies[4].messageId, 100u);
  EXPECT_EQ(replies[4].response, "initialize:r0");
  EXPECT_EQ(replies[2].response, "transcribeFinal:r2");
  EXPECT_EQ(replies[5].messageId, 7u);
  EXPECT_EQ(replies[5].errorCode, "shuttingDown");
  EXPECT_FALSE(replies[5].response);

  pair.closeEnd(0);
  EXPECT_EQ(served.get(), WorkerChannelServer::StopReason::peerClosed);
}

TEST(WorkerChannelServerTest, StopsAtAFrameThatIsNotARequest) {
  SocketPair pair;
  HoldingService service;
  auto served = std::async(std::launch::async, [&] { return WorkerChannelServer(pair.fds[1]).serve(service); });
  // A reply frame sent to the server fails request parsing, which stops serve with malformedFrame.
  ASSERT_TRUE(writeWorkerChannelFrame(pair.fds[0], encodeWorkerChannelReply(1, std::string("{}"), std::nullopt)));
  EXPECT_EQ(served.get(), WorkerChannelServer::StopReason::malformedFrame);
}

}  // namespace
}  // namespace murmurel
