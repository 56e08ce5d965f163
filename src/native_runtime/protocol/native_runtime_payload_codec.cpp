#include "native_runtime/protocol/native_runtime_payload_codec.h"

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"

namespace murmurel {
namespace {

constexpr std::string_view kAudioKey = "audioSampleData";

static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

constexpr json::JsonLimits kDocumentLimits{NativeRuntimePayloadCodec::kMaxDocumentBytes,
                                           NativeRuntimePayloadCodec::kMaxDocumentDepth};

[[noreturn]] void failInvalidPayload() { throw NativeRuntimeException(NativeRuntimeError::invalidPayload); }

void requireWholeSamples(const std::vector<std::uint8_t>& payload) {
  if (payload.size() % sizeof(float) != 0) {
    throw NativeRuntimeException(NativeRuntimeError::invalidSamplePayload);
  }
}

// A transcription request is mostly its audio: 600 s of speech is a 51 MB base64
// string. Building a JSON tree for that string and copying it through the parser costs
// several times more than the base64 work itself, so the request's audio takes a side
// road: the writer appends the base64 straight into the output, and the reader finds
// the string in the raw text, decodes it in place and parses only the rest.

// Finds the top-level "audioSampleData" string of a document and answers the offsets
// of its opening and closing quotes. Answers nothing whenever it is not certain: an
// escaped key or value, the key twice, a value of another type, or anything it does
// not take for a well-formed object. The caller then takes the plain road, which
// decides validity on its own; this scanner only has to be right when it answers.
class AudioFieldLocator {
 public:
  explicit AudioFieldLocator(std::string_view text) : text_(text) {}

  struct Span {
    std::size_t openQuote;
    std::size_t closeQuote;
  };

  std::optional<Span> locate() {
    skipWhitespace();
    if (!consume('{')) return std::nullopt;
    std::optional<Span> found;
    skipWhitespace();
    if (consume('}')) return finish(found);
    while (true) {
      skipWhitespace();
      if (peek() != '"') return std::nullopt;
      const std::size_t keyStart = pos_ + 1;
      const auto keyEnd = stringEnd(pos_);
      if (!keyEnd) return std::nullopt;
      const std::string_view key = text_.substr(keyStart, *keyEnd - keyStart);
      if (key.find('\\') != std::string_view::npos) return std::nullopt;
      pos_ = *keyEnd + 1;
      skipWhitespace();
      if (!consume(':')) return std::nullopt;
      skipWhitespace();
      if (key == kAudioKey) {
        if (found || peek() != '"') return std::nullopt;
        const auto valueEnd = stringEnd(pos_);
        if (!valueEnd) return std::nullopt;
        if (std::memchr(text_.data() + pos_ + 1, '\\', *valueEnd - pos_ - 1) != nullptr) return std::nullopt;
        found = Span{pos_, *valueEnd};
        pos_ = *valueEnd + 1;
      } else if (!skipValue()) {
        return std::nullopt;
      }
      skipWhitespace();
      if (consume(',')) continue;
      if (consume('}')) return finish(found);
      return std::nullopt;
    }
  }

 private:
  std::optional<Span> finish(std::optional<Span> found) {
    skipWhitespace();
    if (pos_ != text_.size()) return std::nullopt;
    return found;
  }

  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  bool consume(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  void skipWhitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // The offset of the quote that closes the string opening at `openQuote`.
  std::optional<std::size_t> stringEnd(std::size_t openQuote) const {
    std::size_t i = openQuote + 1;
    while (i < text_.size()) {
      const char* base = text_.data() + i;
      const void* quote = std::memchr(base, '"', text_.size() - i);
      if (quote == nullptr) return std::nullopt;
      const std::size_t quoteAt = static_cast<std::size_t>(static_cast<const char*>(quote) - text_.data());
      const void* escape = std::memchr(base, '\\', quoteAt - i);
      if (escape == nullptr) return quoteAt;
      // Skip the escape and the character it escapes, then look again.
      i = static_cast<std::size_t>(static_cast<const char*>(escape) - text_.data()) + 2;
    }
    return std::nullopt;
  }

  // Steps over one value of any other key. Numbers and literals are only delimited
  // here; the parser of the rest of the document checks them.
  bool skipValue() {
    const char c = peek();
    if (c == '"') {
      const auto end = stringEnd(pos_);
      if (!end) return false;
      pos_ = *end + 1;
      return true;
    }
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      while (pos_ < text_.size()) {
        const char d = text_[pos_];
        if (d == '"') {
          const auto end = stringEnd(pos_);
          if (!end) return false;
          pos_ = *end + 1;
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          if (depth == 0) return false;
          --depth;
          if (depth == 0) {
            ++pos_;
            return true;
          }
        }
        ++pos_;
      }
      return false;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const char d = text_[pos_];
      if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\t' || d == '\n' || d == '\r') break;
      ++pos_;
    }
    return pos_ > start;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string encodeTranscriptionRequest(const NativeTranscriptionRequest& request) {
  // The tree of every field but the audio; copying the small fields is cheap.
  NativeTranscriptionRequest rest;
  rest.requestId = request.requestId;
  rest.sessionId = request.sessionId;
  rest.kind = request.kind;
  rest.sequence = request.sequence;
  rest.sampleRate = request.sampleRate;
  rest.promptContext = request.promptContext;
  nlohmann::json tree = rest.toJson();
  tree.erase(std::string(kAudioKey));
  const std::string restText = json::write(tree, kDocumentLimits);  // "{...}" with at least the required keys

  constexpr std::string_view kOpen = "{\"audioSampleData\":\"";
  const std::size_t encodedSize = (request.audioSampleData.size() + 2) / 3 * 4;
  std::string out;
  out.reserve(kOpen.size() + encodedSize + 2 + restText.size());
  out.append(kOpen);
  base64EncodeAppend(request.audioSampleData, out);
  out.push_back('"');
  if (restText.size() > 2) out.push_back(',');
  out.append(restText, 1, std::string::npos);
  return out;
}

NativeTranscriptionRequest decodeTranscriptionRequest(std::string_view document) {
  const auto span = AudioFieldLocator(document).locate();
  if (!span) {
    auto request = NativeTranscriptionRequest::fromJson(json::parseObject(document, kDocumentLimits));
    requireWholeSamples(request.audioSampleData);
    return request;
  }
  std::string rest;
  rest.reserve(document.size() - (span->closeQuote - span->openQuote) + 1);
  rest.append(document.substr(0, span->openQuote + 1));
  rest.append(document.substr(span->closeQuote));
  NativeTranscriptionRequest request = NativeTranscriptionRequest::fromJson(json::parseObject(rest, kDocumentLimits));
  auto payload =
      base64Decode(document.substr(span->openQuote + 1, span->closeQuote - span->openQuote - 1));
  if (!payload) failInvalidPayload();
  request.audioSampleData = std::move(*payload);
  requireWholeSamples(request.audioSampleData);
  return request;
}

}  // namespace

std::vector<std::uint8_t> NativeRuntimePayloadCodec::encodeSamples(std::span<const float> samples) {
  std::vector<std::uint8_t> payload(samples.size() * sizeof(float));
  if constexpr (std::endian::native == std::endian::little) {
    if (!samples.empty()) std::memcpy(payload.data(), samples.data(), payload.size());
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
      for (int b = 0; b < 4; ++b) payload[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
  }
  return payload;
}

std::vector<float> NativeRuntimePayloadCodec::decodeSamples(std::span<const std::uint8_t> payload) {
  if (payload.size() % sizeof(float) != 0) throw NativeRuntimeException(NativeRuntimeError::invalidSamplePayload);
  std::vector<float> samples(payload.size() / sizeof(float));
  if constexpr (std::endian::native == std::endian::little) {
    if (!payload.empty()) std::memcpy(samples.data(), payload.data(), payload.size());
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      std::uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(payload[i * 4 + b]) << (8 * b);
      samples[i] = std::bit_cast<float>(bits);
    }
  }
  return samples;
}

template <typename Record>
std::string NativeRuntimePayloadCodec::encode(const Record& record) {
  if constexpr (std::is_same_v<Record, NativeTranscriptionRequest>) {
    return encodeTranscriptionRequest(record);
  } else {
    return json::write(record.toJson(), kDocumentLimits);
  }
}

template <typename Record>
Record NativeRuntimePayloadCodec::decode(std::string_view document) {
  if (document.size() > kMaxDocumentBytes) failInvalidPayload();
  try {
    if constexpr (std::is_same_v<Record, NativeTranscriptionRequest>) {
      return decodeTranscriptionRequest(document);
    } else {
      return Record::fromJson(json::parseObject(document, kDocumentLimits));
    }
  } catch (const NativeRuntimeException& error) {
    if (error.error() == NativeRuntimeError::invalidSamplePayload) throw;
    failInvalidPayload();
  } catch (...) {
    // The reader's own error says nothing the peer may rely on.
    failInvalidPayload();
  }
}

#define MURMUREL_NATIVE_CODEC_INSTANTIATE(Record)                               \
  template std::string NativeRuntimePayloadCodec::encode<Record>(const Record&); \
  template Record NativeRuntimePayloadCodec::decode<Record>(std::string_view);
MURMUREL_NATIVE_CODEC_RECORDS(MURMUREL_NATIVE_CODEC_INSTANTIATE)
#undef MURMUREL_NATIVE_CODEC_INSTANTIATE

}  // namespace murmurel
