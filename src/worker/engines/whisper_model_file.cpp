/*
 * Reads a Whisper model file in the ggml layout and validates it in one forward pass. open maps a
 * regular file read-only or, failing that, reads the descriptor to its end into owned_; fromBytes
 * takes a buffer directly, and both then call parse once. parse moves a Cursor through the magic,
 * eleven header integers, the mel filter block, the vocabulary and then tensor records up to the
 * last byte. Each count is checked against the bytes that remain before it is used. Tensor records
 * keep pointers into bytes_, so they stay valid only while the WhisperModelFile that holds the
 * mapping or owned_ lives; byName_ indexes them by name.
 */
#include "worker/engines/whisper_model_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace murmurel {

namespace {

// Generous upper bounds: far above every published model, low enough that no product
// of them overflows 64 bits.
constexpr int32_t kMaxVocab = 51866;
// Together with kMaxVocab this admits only vocabularies of 51864 through 51866 entries.
constexpr int32_t kMinVocab = 51864;
constexpr int32_t kMaxAudioCtx = 1500;  // a window is 30 s of 20 ms positions
constexpr int32_t kMaxState = 16384;
constexpr int32_t kMaxLayers = 256;
constexpr int32_t kMaxTextCtx = 4096;
constexpr int32_t kMaxMels = 512;
constexpr int32_t kMaxTensorNameLength = 256;
constexpr int64_t kMaxDim = std::numeric_limits<int32_t>::max();

// Every read goes through require first, so reading never passes size_. A failed check throws
// truncated, naming the requested length and the offset.
class Cursor {
 public:
  Cursor(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

  uint64_t position() const { return pos_; }
  uint64_t remaining() const { return size_ - pos_; }
  bool atEnd() const { return pos_ == size_; }

  // Compares against remaining() rather than computing pos_ + bytes, so a huge request cannot wrap
  // around and pass.
  void require(uint64_t bytes, const char* what) const {
    if (bytes > remaining()) {
      throw WhisperModelException(
          WhisperModelError::truncated,
          std::string(what) + " needs " + std::to_string(bytes) + " bytes at offset " +
              std::to_string(pos_) + ", only " + std::to_string(remaining()) + " remain");
    }
  }

  // Builds the value from bytes in little-endian order whatever the host order, so a byte-swapped
  // magic reads as a different number.
  uint32_t u32(const char* what) {
    require(4, what);
    const uint8_t* p = data_ + pos_;
    pos_ += 4;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
  // Reinterprets the bits: 0xffffffff reads as −1, which is how negative header fields reach the
  // range checks.
  int32_t i32(const char* what) { return static_cast<int32_t>(u32(what)); }

  // Returns a pointer into the buffer without copying; it stays valid as long as the buffer does.
  const uint8_t* take(uint64_t bytes, const char* what) {
    require(bytes, what);
    const uint8_t* p = data_ + pos_;
    pos_ += bytes;
    return p;
  }

 private:
  const uint8_t* data_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

// Both bounds are inclusive, so low == high demands an exact value.
void checkRange(const char* name, int32_t value, int32_t low, int32_t high) {
  if (value < low || value > high) {
    throw WhisperModelException(WhisperModelError::invalidHyperParameters,
                                std::string(name) + " = " + std::to_string(value) +
                                    " is outside " + std::to_string(low) + "…" +
                                    std::to_string(high));
  }
}

}  // namespace

// Values outside the listed enumerators fall through to "unknown".
std::string_view whisperModelErrorName(WhisperModelError error) {
  switch (error) {
    case WhisperModelError::cannotOpen: return "cannotOpen";
    case WhisperModelError::truncated: return "truncated";
    case WhisperModelError::badMagic: return "badMagic";
    case WhisperModelError::invalidHyperParameters: return "invalidHyperParameters";
    case WhisperModelError::unsupportedFileType: return "unsupportedFileType";
    case WhisperModelError::invalidMelFilters: return "invalidMelFilters";
    case WhisperModelError::invalidVocabulary: return "invalidVocabulary";
    case WhisperModelError::invalidTensorRecord: return "invalidTensorRecord";
    case WhisperModelError::unknownTensorType: return "unknownTensorType";
    case WhisperModelError::tensorPastEnd: return "tensorPastEnd";
    case WhisperModelError::duplicateTensor: return "duplicateTensor";
    case WhisperModelError::unexpectedTensor: return "unexpectedTensor";
    case WhisperModelError::missingTensor: return "missingTensor";
    case WhisperModelError::tensorShapeMismatch: return "tensorShapeMismatch";
    case WhisperModelError::tensorTypeNotAllowed: return "tensorTypeNotAllowed";
    case WhisperModelError::nonFiniteValues: return "nonFiniteValues";
  }
  return "unknown";
}

// The message embeds the error name, so the error can be matched in the text as well as through
// error().
WhisperModelException::WhisperModelException(WhisperModelError error, const std::string& detail)
    : std::runtime_error("Whisper model file refused (" +
                         std::string(whisperModelErrorName(error)) + "): " + detail),
      error_(error) {}

// Only a mapping needs releasing; owned_ frees itself.
WhisperModelFile::~WhisperModelFile() {
  if (mapping_ != nullptr) munmap(mapping_, size_);
}

std::shared_ptr<const WhisperModelFile> WhisperModelFile::open(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by processes started while it is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw WhisperModelException(WhisperModelError::cannotOpen,
                                path.string() + ": " + std::strerror(errno));
  }
  // Created before mapping, so an exception from parse destroys it and the destructor unmaps.
  std::shared_ptr<WhisperModelFile> file(new WhisperModelFile());
  struct stat st {};
  // Mapping is tried only for a regular file of nonzero size. An empty file falls through to the
  // read loop, reads nothing, and parse then throws truncated at the magic.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    file->size_ = static_cast<uint64_t>(st.st_size);
    if (file->size_ > 0) {
      // Read-only and private, so nothing can change the file through this mapping. The mapping
      // stays valid after the descriptor is closed below.
      void* mapping = mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (mapping != MAP_FAILED) {
        file->mapping_ = mapping;
        file->bytes_ = static_cast<const uint8_t*>(mapping);
      }
    }
  }
  if (file->mapping_ == nullptr) {
    // Not a mappable regular file (or an empty one): read what the descriptor yields.
    std::vector<uint8_t> bytes;
    // Reads 64 KiB at a time into a stack buffer. An interrupted read is retried, and the first
    // zero-length read ends the loop.
    uint8_t buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved because close may overwrite errno before the message is built.
        const int savedErrno = errno;
        ::close(fd);
        throw WhisperModelException(WhisperModelError::cannotOpen,
                                    path.string() + ": " + std::strerror(savedErrno));
      }
      if (n == 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    file->owned_ = std::move(bytes);
    file->bytes_ = file->owned_.data();
    file->size_ = file->owned_.size();
  }
  ::close(fd);
  // Runs on the complete buffer. A failure throws, and the shared_ptr then frees the mapping or
  // the copy.
  file->parse();
  return file;
}

// The vector is moved into owned_, and bytes_ records its data(), which stays put because owned_
// is never modified afterwards.
std::shared_ptr<const WhisperModelFile> WhisperModelFile::fromBytes(std::vector<uint8_t> bytes) {
  std::shared_ptr<WhisperModelFile> file(new WhisperModelFile());
  file->owned_ = std::move(bytes);
  file->bytes_ = file->owned_.data();
  file->size_ = file->owned_.size();
  file->parse();
  return file;
}

const WhisperTensorRecord* WhisperModelFile::find(std::string_view name) const {
  // byName_ has a transparent comparator, so the string_view is looked up without building a
  // std::string. The returned pointer is stable because tensors_ no longer changes after parse.
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &tensors_[it->second];
}

void WhisperModelFile::parse() {
  Cursor in(bytes_, size_);

  // The first four bytes, read as a little-endian number, must equal kMagic. Anything else,
  // including the same bytes reversed, is badMagic.
  const uint32_t magic = in.u32("magic");
  if (magic != kMagic) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", magic);
    throw WhisperModelException(WhisperModelError::badMagic,
                                std::string("magic is ") + hex + ", not a Whisper model file");
  }

  WhisperHyperParameters& h = hparams_;
  // Eleven 32-bit fields follow the 4-byte magic, so the header ends at byte 48.
  h.nVocab = in.i32("header");
  h.nAudioCtx = in.i32("header");
  h.nAudioState = in.i32("header");
  h.nAudioHead = in.i32("header");
  h.nAudioLayer = in.i32("header");
  h.nTextCtx = in.i32("header");
  h.nTextState = in.i32("header");
  h.nTextHead = in.i32("header");
  h.nTextLayer = in.i32("header");
  h.nMels = in.i32("header");
  h.ftype = in.i32("header");

  // Order matters: nAudioState is checked before it bounds nAudioHead, and nTextState must equal
  // nAudioState exactly.
  checkRange("n_vocab", h.nVocab, kMinVocab, kMaxVocab);
  checkRange("n_audio_ctx", h.nAudioCtx, 1, kMaxAudioCtx);
  checkRange("n_audio_state", h.nAudioState, 1, kMaxState);
  checkRange("n_audio_head", h.nAudioHead, 1, h.nAudioState);
  checkRange("n_audio_layer", h.nAudioLayer, 1, kMaxLayers);
  checkRange("n_text_ctx", h.nTextCtx, 8, kMaxTextCtx);
  checkRange("n_text_state", h.nTextState, h.nAudioState, h.nAudioState);
  checkRange("n_text_head", h.nTextHead, 1, h.nTextState);
  checkRange("n_text_layer", h.nTextLayer, 1, kMaxLayers);
  checkRange("n_mels", h.nMels, 1, kMaxMels);
  // Both head counts are at least 1 by now, so the modulo cannot divide by zero.
  if (h.nAudioState % h.nAudioHead != 0 || h.nTextState % h.nTextHead != 0) {
    throw WhisperModelException(WhisperModelError::invalidHyperParameters,
                                "the width is not divisible by the number of heads");
  }
  // Refused before the modulo below, because a negative ftype % 1000 is zero or negative; −1000
  // would otherwise pass as 0.
  if (h.ftype < 0) {
    throw WhisperModelException(WhisperModelError::unsupportedFileType,
                                "ftype " + std::to_string(h.ftype));
  }
  // Only the remainder below 1000 is checked: 2012 gives 12 and is refused, while 1008 gives 8 and
  // is accepted.
  switch (h.ftype % 1000) {
    case 0: case 1: case 2: case 3: case 7: case 8: case 9:
      break;
    default:
      throw WhisperModelException(WhisperModelError::unsupportedFileType,
                                  "file type " + std::to_string(h.ftype % 1000) +
                                      " is not one of f32, f16, q4_0, q4_1, q5_0, q5_1, q8_0");
  }

  // The filter block states its own shape, which must agree with n_mels and kFilterBins.
  const int32_t nMel = in.i32("mel filter header");
  const int32_t nBins = in.i32("mel filter header");
  if (nMel != h.nMels || nBins != kFilterBins) {
    throw WhisperModelException(WhisperModelError::invalidMelFilters,
                                "filter block is " + std::to_string(nMel) + "×" +
                                    std::to_string(nBins) + ", expected " +
                                    std::to_string(h.nMels) + "×201");
  }
  // At most 512 × 201 values, so the byte count cannot overflow. take checks it against the rest
  // of the file before the copy.
  const uint64_t filterValues = static_cast<uint64_t>(nMel) * kFilterBins;
  const uint8_t* filters = in.take(filterValues * 4, "mel filters");
  melFilters_.resize(filterValues);
  std::memcpy(melFilters_.data(), filters, filterValues * 4);  // little-endian host
  for (float v : melFilters_) {
    if (!std::isfinite(v)) {
      throw WhisperModelException(WhisperModelError::nonFiniteValues, "the mel filters hold NaN or infinity");
    }
  }

  // Bounded by n_vocab, so a forged count cannot make the reserve below grow beyond 51866 entries.
  const int32_t count = in.i32("vocabulary count");
  if (count < 0 || count > h.nVocab) {
    throw WhisperModelException(WhisperModelError::invalidVocabulary,
                                "vocabulary count " + std::to_string(count) + " with n_vocab " +
                                    std::to_string(h.nVocab));
  }
  vocabulary_.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    // A length of 0xffffffff is caught by take as truncated before any string is built.
    const uint32_t length = in.u32("vocabulary entry length");
    const uint8_t* text = in.take(length, "vocabulary entry");
    vocabulary_.emplace_back(reinterpret_cast<const char*>(text), length);
  }

  // Records continue until the cursor lands exactly on the end; a partial header left over throws
  // truncated.
  while (!in.atEnd()) {
    WhisperTensorRecord record;
    record.offset = static_cast<int64_t>(in.position());
    const int32_t nDims = in.i32("tensor record header");
    const int32_t nameLength = in.i32("tensor record header");
    const int32_t typeCode = in.i32("tensor record header");
    // nDims 0 is accepted and leaves every extent at 1, giving a single-element tensor.
    if (nDims < 0 || nDims > 4) {
      throw WhisperModelException(WhisperModelError::invalidTensorRecord,
                                  "tensor at offset " + std::to_string(record.offset) + " has " +
                                      std::to_string(nDims) + " dimensions");
    }
    if (nameLength < 1 || nameLength > kMaxTensorNameLength) {
      throw WhisperModelException(WhisperModelError::invalidTensorRecord,
                                  "tensor at offset " + std::to_string(record.offset) +
                                      " has a name of " + std::to_string(nameLength) + " bytes");
    }
    const auto type = whisperTensorTypeFromCode(typeCode);
    if (!type) {
      throw WhisperModelException(WhisperModelError::unknownTensorType,
                                  "tensor at offset " + std::to_string(record.offset) +
                                      " has type code " + std::to_string(typeCode));
    }
    record.type = *type;
    record.nDims = nDims;
    // Extents come before the name in the record layout. Dimensions that are not read keep their
    // default of 1.
    for (int d = 0; d < nDims; ++d) {
      const int32_t extent = in.i32("tensor dimensions");
      if (extent < 1 || extent > kMaxDim) {
        throw WhisperModelException(WhisperModelError::invalidTensorRecord,
                                    "tensor at offset " + std::to_string(record.offset) +
                                        " has dimension " + std::to_string(extent));
      }
      record.ne[static_cast<size_t>(d)] = extent;
    }
    const uint8_t* name = in.take(static_cast<uint64_t>(nameLength), "tensor name");
    record.name.assign(reinterpret_cast<const char*>(name), static_cast<size_t>(nameLength));

    // Each extent is below 2^31; the running product is checked so it stays below 2^62.
    uint64_t elements = 1;
    // Example: three extents of 2147483647 pass two steps, reaching about 2^62 − 2^32. The third
    // step would exceed 2^62, so it throws tensorPastEnd.
    for (int64_t extent : record.ne) {
      if (elements > (uint64_t{1} << 62) / static_cast<uint64_t>(extent)) {
        throw WhisperModelException(WhisperModelError::tensorPastEnd,
                                    "tensor '" + record.name + "' is larger than any file");
      }
      elements *= static_cast<uint64_t>(extent);
    }
    const int64_t blockValues = whisperBlockValues(record.type);
    // A row must hold whole blocks so that the byte size below is exact; e.g. 64 q5_0 values form
    // two blocks taking 44 bytes.
    if (record.ne[0] % blockValues != 0) {
      throw WhisperModelException(WhisperModelError::invalidTensorRecord,
                                  "tensor '" + record.name + "' has rows of " +
                                      std::to_string(record.ne[0]) + " values, not a multiple of " +
                                      std::to_string(blockValues));
    }
    // Because ne[0] is a multiple of the block size, elements divides exactly.
    const uint64_t bytes =
        elements / static_cast<uint64_t>(blockValues) * static_cast<uint64_t>(whisperBlockBytes(record.type));
    // Checked here so an oversized tensor reports tensorPastEnd with its name, instead of the
    // generic truncated from take.
    if (bytes > in.remaining()) {
      throw WhisperModelException(WhisperModelError::tensorPastEnd,
                                  "tensor '" + record.name + "' needs " + std::to_string(bytes) +
                                      " bytes, only " + std::to_string(in.remaining()) +
                                      " remain in the file");
    }
    record.data = in.take(bytes, "tensor data");
    record.byteSize = static_cast<int64_t>(bytes);
    // Checked after the data is consumed, so a duplicate is only detected once its whole record is
    // well formed.
    if (byName_.count(record.name) != 0) {
      throw WhisperModelException(WhisperModelError::duplicateTensor,
                                  "tensor '" + record.name + "' appears twice");
    }
    // Stores an index rather than a pointer, because push_back may move the records.
    byName_.emplace(record.name, tensors_.size());
    tensors_.push_back(std::move(record));
  }
}

}  // namespace murmurel
