/*
 * Tests reading and binding with files produced by WhisperTestModelBuilder. Reader cases start
 * from a small two-tensor fixture, change either a builder field or the serialized bytes at known
 * offsets, and expect fromBytes to throw a specific WhisperModelError that also names itself in
 * the message. Binding cases start from the builder's tiny network. They expect bind to refuse
 * each mismatch, to derive the right token ids and to stop on a cancelled token.
 */
#include "worker/engines/whisper_model_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <limits>
#include <stop_token>

#include "base/cancellation.h"
#include "testing/temp_home.h"
#include "worker/engines/whisper_model.h"
#include "worker/engines/whisper_test_model.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

using testing::WhisperTestModelBuilder;
using testing::WhisperTestTensor;

// Offsets inside the file the builder writes.
constexpr size_t kHeaderBytes = 48;

// Writes in little-endian order, matching how Cursor reads. The caller must keep offset + 4 within
// the buffer.
void writeI32(std::vector<uint8_t>& bytes, size_t offset, int32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
}

// A small file with two tensors that the reader alone accepts.
WhisperTestModelBuilder readerFixture() {
  // "first" holds 8 values of 4 bytes, 32 bytes in all; "second" holds 64 q5_0 values in 44 bytes.
  WhisperTestModelBuilder b;
  b.vocabulary = {"a", "b", " c"};
  b.tensors.push_back({"first", 0, {4, 2}, std::vector<uint8_t>(32, 0)});
  b.tensors.push_back({"second", 6, {64}, std::vector<uint8_t>(44, 0)});  // two q5_0 blocks
  return b;
}

struct ReaderCase {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  WhisperModelError expected;
};

std::vector<ReaderCase> readerCases() {
  // Applies one builder change to a fresh fixture on each call, so the cases never share state.
  auto with = [](std::function<void(WhisperTestModelBuilder&)> change) {
    return [change] {
      auto b = readerFixture();
      change(b);
      return b.bytes();
    };
  };
  // A non-negative keep is the number of bytes to retain; a negative one drops that many from the
  // end, so −5 cuts into the last tensor's data.
  auto cut = [](int64_t keep) {
    return [keep] {
      auto bytes = readerFixture().bytes();
      bytes.resize(keep >= 0 ? static_cast<size_t>(keep) : bytes.size() + static_cast<size_t>(keep));
      return bytes;
    };
  };
  // Each case must fail at one particular check; where several could apply, the order of the
  // checks in parse decides which one reports.
  return {
      {"empty file", cut(0), WhisperModelError::truncated},
      {"cut inside the header", cut(20), WhisperModelError::truncated},
      {"cut inside the mel filters", cut(kHeaderBytes + 8 + 100), WhisperModelError::truncated},
      {"cut inside the tensor data", cut(-5), WhisperModelError::tensorPastEnd},
      {"cut inside a record header", [] {
         auto bytes = readerFixture().bytes();
         // Adds a 4-byte nDims of 1 and one stray byte, so reading nameLength runs out of bytes.
         bytes.insert(bytes.end(), {1, 0, 0, 0, 5});
         return bytes;
       }, WhisperModelError::truncated},
      {"wrong magic", with([](auto& b) { b.magic = 0x46464952; }), WhisperModelError::badMagic},
      {"byte-swapped magic", with([](auto& b) { b.magic = 0x6c6d6767; }), WhisperModelError::badMagic},
      {"zero width", with([](auto& b) { b.h.nAudioState = 0; }), WhisperModelError::invalidHyperParameters},
      {"negative layers", with([](auto& b) { b.h.nAudioLayer = -3; }), WhisperModelError::invalidHyperParameters},
      {"decoder width differs", with([](auto& b) { b.h.nTextState = 64; }), WhisperModelError::invalidHyperParameters},
      {"heads do not divide width", with([](auto& b) { b.h.nAudioHead = 3; }), WhisperModelError::invalidHyperParameters},
      {"huge vocabulary", with([](auto& b) { b.h.nVocab = 1 << 30; }), WhisperModelError::invalidHyperParameters},
      {"audio context above 30 s", with([](auto& b) { b.h.nAudioCtx = 3000; }), WhisperModelError::invalidHyperParameters},
      {"k-quant file type", with([](auto& b) { b.h.ftype = 2012; }), WhisperModelError::unsupportedFileType},
      {"filter rows differ from n_mels", with([](auto& b) { b.filterRows = 5; }), WhisperModelError::invalidMelFilters},
      {"filter bins not 201", with([](auto& b) { b.filterBins = 200; }), WhisperModelError::invalidMelFilters},
      {"vocabulary larger than n_vocab", [] {
         auto bytes = readerFixture().bytes();
         // Offset of the vocabulary count: 48 header bytes, the 8-byte filter header, then 4 bands
         // × 201 floats of 4 bytes each. 60000 exceeds n_vocab.
         writeI32(bytes, kHeaderBytes + 8 + 4 * 4 * 201, 60000);
         return bytes;
       }, WhisperModelError::invalidVocabulary},
      {"token length past the end", [] {
         auto bytes = readerFixture().bytes();
         // The four bytes right after the count hold the first entry's length.
         writeI32(bytes, kHeaderBytes + 8 + 4 * 4 * 201 + 4, -1);  // u32 0xffffffff
         return bytes;
       }, WhisperModelError::truncated},
      {"unknown tensor type", with([](auto& b) { b.tensors[1].type = 4; }), WhisperModelError::unknownTensorType},
      {"k-quant tensor type", with([](auto& b) { b.tensors[1].type = 12; }), WhisperModelError::unknownTensorType},
      {"five dimensions", with([](auto& b) { b.tensors[0].dims = {1, 1, 1, 4, 2}; }), WhisperModelError::invalidTensorRecord},
      {"negative dimension", with([](auto& b) { b.tensors[0].dims = {4, -2}; }), WhisperModelError::invalidTensorRecord},
      {"empty name", with([](auto& b) { b.tensors[0].name = ""; }), WhisperModelError::invalidTensorRecord},
      {"quantized row not whole blocks", with([](auto& b) { b.tensors[1].dims = {48}; }), WhisperModelError::invalidTensorRecord},
      {"dimensions larger than the file", with([](auto& b) { b.tensors[0].dims = {2147483647, 2147483647, 2147483647}; }),
       WhisperModelError::tensorPastEnd},
      {"tensor data longer than the file", with([](auto& b) { b.tensors[1].dims = {96}; }), WhisperModelError::tensorPastEnd},
      {"same tensor twice", with([](auto& b) { b.tensors.push_back(b.tensors[0]); }), WhisperModelError::duplicateTensor},
      {"NaN in the mel filters", [] {
         auto bytes = readerFixture().bytes();
         // Overwrites value 7 of band 0 with a NaN bit pattern.
         writeI32(bytes, kHeaderBytes + 8 + 4 * 7, 0x7fc00000);
         return bytes;
       }, WhisperModelError::nonFiniteValues},
  };
}

// Acceptance is recorded as a failure. An exception of another type would escape and fail the test
// as a whole.
TEST(WhisperModelFileTest, RefusesBrokenFilesWithTheirReason) {
  for (const auto& c : readerCases()) {
    SCOPED_TRACE(c.name);
    try {
      WhisperModelFile::fromBytes(c.make());
      ADD_FAILURE() << "accepted";
    } catch (const WhisperModelException& e) {
      EXPECT_EQ(e.error(), c.expected) << e.what();
      // The error name must appear in what(), where the exception's constructor puts it.
      EXPECT_NE(std::string(e.what()).find(std::string(whisperModelErrorName(c.expected))), std::string::npos);
    }
  }
}

TEST(WhisperModelFileTest, ReadsEveryPartOfAValidFile) {
  auto b = readerFixture();
  // Bytes 4 to 7 are element 1 of the 4-byte-per-value tensor "first".
  b.tensors[0].data[4] = 0x00;
  b.tensors[0].data[5] = 0x00;
  b.tensors[0].data[6] = 0x80;
  b.tensors[0].data[7] = 0x3f;  // element 1 = 1.0f
  const auto file = WhisperModelFile::fromBytes(b.bytes());
  // The header must come back exactly as the builder wrote it.
  EXPECT_EQ(file->hyperParameters(), b.h);
  ASSERT_EQ(file->melFilters().size(), 4u * 201u);
  EXPECT_FLOAT_EQ(file->melFilters()[10], 0.01f);  // peak of band 0
  EXPECT_EQ(file->vocabulary(), (std::vector<std::string>{"a", "b", " c"}));
  ASSERT_EQ(file->tensors().size(), 2u);
  const WhisperTensorRecord* first = file->find("first");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ne, (std::array<int64_t, 4>{4, 2, 1, 1}));
  EXPECT_EQ(first->byteSize, 32);
  float value;
  std::memcpy(&value, first->data + 4, 4);
  EXPECT_EQ(value, 1.0f);
  const WhisperTensorRecord* second = file->find("second");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->type, WhisperTensorType::q5_0);
  EXPECT_EQ(second->byteSize, 44);
  EXPECT_EQ(file->find("third"), nullptr);
}

TEST(WhisperModelFileTest, OpensThroughADescriptorPath) {
  testing::TempDir dir;
  const auto path = dir.path() / "model.bin";
  const auto bytes = readerFixture().bytes();
  testing::writeFile(path, bytes);
  // The file is then reached through /dev/fd/N, a path that names this already open descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto file = WhisperModelFile::open("/dev/fd/" + std::to_string(fd));
  ::close(fd);
  // Closing the test's descriptor does not affect the loaded file, which holds its own mapping or
  // copy.
  EXPECT_EQ(file->fileSize(), bytes.size());
  EXPECT_EQ(file->tensors().size(), 2u);

  try {
    // A path that does not exist fails in ::open and reports cannotOpen.
    WhisperModelFile::open(dir.path() / "absent.bin");
    ADD_FAILURE() << "opened a file that does not exist";
  } catch (const WhisperModelException& e) {
    EXPECT_EQ(e.error(), WhisperModelError::cannotOpen);
  }
}

TEST(WhisperModelTest, BindsACompleteNetwork) {
  // A default stop_token is never stopped, so only the file decides the outcome.
  const auto model = WhisperModel::bind({}, WhisperModelFile::fromBytes(WhisperTestModelBuilder::tiny().bytes()));
  EXPECT_EQ(model->encoderBlocks.size(), 1u);
  EXPECT_EQ(model->decoderBlocks.size(), 1u);
  EXPECT_EQ(model->conv1Weight.size(), 32u * 4u * 3u);
  EXPECT_EQ(model->tokenEmbedding.rows, 51866);
  // This vocabulary has its single-space entry at index 32, which replaces the default of 220.
  EXPECT_EQ(model->tokens().space, 32);  // found by its bytes in this vocabulary
  // With 51866 entries the vocabulary is multilingual, so eot is 50257 and sot 50258. 100
  // languages put translate at 50359 and timestampBegin six above it.
  EXPECT_EQ(model->tokens().sot, 50258);
  EXPECT_EQ(model->tokens().timestampBegin, 50365);
  EXPECT_EQ(model->tokens().languageCount, 100);
}

TEST(WhisperModelTest, RefusesNetworksThatDoNotFit) {
  struct Case {
    const char* name;
    std::function<void(WhisperTestModelBuilder&)> change;
    WhisperModelError expected;
  };
  // Every expected error here is one that bind raises, so each change must still let fromBytes
  // accept the file.
  const Case cases[] = {
      {"missing tensor", [](auto& b) { b.tensors.pop_back(); }, WhisperModelError::missingTensor},
      {"extra tensor", [](auto& b) { b.tensors.push_back({"encoder.blocks.7.attn.query.bias", 0, {32}, std::vector<uint8_t>(128)}); },
       WhisperModelError::unexpectedTensor},
      {"transposed matrix", [](auto& b) {
         auto* t = b.tensor("encoder.blocks.0.mlp.0.weight");
         // Builder dims are innermost first, so {128, 32} is logically 32 × 128, the transpose of
         // mlp.0's 128 × 32.
         t->dims = {128, 32};
       }, WhisperModelError::tensorShapeMismatch},
      {"conv weights as q8_0", [](auto& b) {
         auto* t = b.tensor("encoder.conv1.weight");
         t->type = 8;
         // Two dimensions instead of three, so find reports the shape before it reaches the type
         // rule that q8_0 would also break.
         t->dims = {96, 32};
         // 96 × 32 values in blocks of 32 at 34 bytes each, sized so the reader accepts the
         // record.
         t->data.resize(96 * 32 / 32 * 34);
       }, WhisperModelError::tensorShapeMismatch},
      {"infinite layer-norm weight", [](auto& b) {
         auto* t = b.tensor("encoder.ln_post.weight");
         const float inf = std::numeric_limits<float>::infinity();
         // Byte 8 is element 2 of the weight.
         std::memcpy(t->data.data() + 8, &inf, 4);
       }, WhisperModelError::nonFiniteValues},
      {"quantized bias", [](auto& b) {
         auto* t = b.tensor("decoder.ln.bias");
         // One 34-byte block holds the 32 values, so the shape matches and only the type rule
         // refuses the tensor.
         t->type = 8;
         t->data.resize(34);
       }, WhisperModelError::tensorTypeNotAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = WhisperTestModelBuilder::tiny();
    c.change(b);
    try {
      WhisperModel::bind({}, WhisperModelFile::fromBytes(b.bytes()));
      ADD_FAILURE() << "accepted";
    } catch (const WhisperModelException& e) {
      EXPECT_EQ(e.error(), c.expected) << e.what();
    }
  }
}

TEST(WhisperModelTest, StopsWhenCancelled) {
  std::stop_source stop;
  // Stopped before bind starts, so the first lookup's cancellation check raises CancellationError.
  stop.request_stop();
  const auto file = WhisperModelFile::fromBytes(WhisperTestModelBuilder::tiny().bytes());
  EXPECT_THROW(WhisperModel::bind(stop.get_token(), file), CancellationError);
}

}  // namespace
}  // namespace murmurel
