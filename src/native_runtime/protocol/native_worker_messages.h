#pragma once

// The requests and replies of the six worker operations, and the records and
// enumerations that travel inside them. Every record compares equal field by field; an
// optional field is equal only when both sides are absent or both present and equal,
// and floats compare numerically.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "diagnostics/native_runtime_state.h"
#include "dictation_values/asr_timings.h"
#include "native_runtime/protocol/native_model_runtime_configuration.h"
#include "native_runtime/protocol/native_runtime_health.h"

namespace murmurel {

// Where a dictation's transcript came from. Not part of any worker message; the
// dictation service writes these texts into its metrics.
enum class NativeASRSource { final, eagerReused, eagerSkipped };

std::string_view toString(NativeASRSource source);
std::optional<NativeASRSource> nativeASRSourceFromString(std::string_view text);

struct NativeStyleCorrection {
  std::string incorrectForm;
  std::string correctForm;

  bool operator==(const NativeStyleCorrection&) const = default;
  nlohmann::json toJson() const;
  static NativeStyleCorrection fromJson(const nlohmann::json& object);
};

struct NativeShortcut {
  std::string trigger;
  std::string expansion;

  bool operator==(const NativeShortcut&) const = default;
  nlohmann::json toJson() const;
  static NativeShortcut fromJson(const nlohmann::json& object);
};

// The user's vocabulary, sent with every transcription and polish request.
struct NativePromptContext {
  std::vector<std::string> customWords;
  std::vector<NativeStyleCorrection> styleCorrections;
  std::vector<NativeShortcut> shortcuts;

  bool operator==(const NativePromptContext&) const = default;
  nlohmann::json toJson() const;
  static NativePromptContext fromJson(const nlohmann::json& object);
};

// For both the initialize and the health operation.
struct NativeInitializeRequest {
  std::string requestId;
  std::optional<NativeModelRuntimeConfiguration> configuration;

  bool operator==(const NativeInitializeRequest&) const = default;
  nlohmann::json toJson() const;
  static NativeInitializeRequest fromJson(const nlohmann::json& object);
};

struct NativeInitializeResponse {
  NativeRuntimeHealth health;

  bool operator==(const NativeInitializeResponse&) const = default;
  nlohmann::json toJson() const;
  static NativeInitializeResponse fromJson(const nlohmann::json& object);
};

struct NativeShutdownRequest {
  std::string requestId;

  bool operator==(const NativeShutdownRequest&) const = default;
  nlohmann::json toJson() const;
  static NativeShutdownRequest fromJson(const nlohmann::json& object);
};

struct NativeShutdownResponse {
  bool clean = false;
  NativeRuntimeHealth health;

  bool operator==(const NativeShutdownResponse&) const = default;
  nlohmann::json toJson() const;
  static NativeShutdownResponse fromJson(const nlohmann::json& object);
};

struct NativeTranscriptionRequest {
  std::string requestId;
  std::string sessionId;
  NativeASRRequestKind kind = NativeASRRequestKind::final;
  std::optional<std::int64_t> sequence;  // eager snapshots only
  // The samples as NativeRuntimePayloadCodec::encodeSamples packs them; travels as base64.
  std::vector<std::uint8_t> audioSampleData;
  std::int64_t sampleRate = 0;
  NativePromptContext promptContext;

  bool operator==(const NativeTranscriptionRequest&) const = default;
  // The plain tree form. NativeRuntimePayloadCodec writes and reads this request
  // without building a tree for the samples; both produce the same document.
  nlohmann::json toJson() const;
  static NativeTranscriptionRequest fromJson(const nlohmann::json& object);
};

struct NativeTranscriptionResponse {
  bool accepted = false;
  std::optional<std::string> skippedReason;
  std::string text;
  std::string language;
  float noSpeechProb = 0;
  // On the wire as the response's own fields "whisperMs", "leadingSilenceMs",
  // "asrWaitMs", "asrBudgetMs" and "asrBudgetExceeded".
  AsrTimings asr;

  bool operator==(const NativeTranscriptionResponse&) const = default;
  nlohmann::json toJson() const;
  static NativeTranscriptionResponse fromJson(const nlohmann::json& object);
};

struct NativePolishRequest {
  std::string requestId;
  std::string text;
  std::string modeRawValue;
  std::optional<std::string> chineseVariantRawValue;
  std::int64_t polishTimeoutMs = 0;
  NativePromptContext promptContext;

  bool operator==(const NativePolishRequest&) const = default;
  nlohmann::json toJson() const;
  static NativePolishRequest fromJson(const nlohmann::json& object);
};

struct NativePolishResponse {
  std::string text;
  std::int64_t llmMs = 0;
  // Present when the polish engine's own validation rejected its output.
  std::optional<std::string> fallbackReason;

  bool operator==(const NativePolishResponse&) const = default;
  nlohmann::json toJson() const;
  static NativePolishResponse fromJson(const nlohmann::json& object);
};

// The six operations of the worker, in their fixed order. The text of each is the
// method name that identifies it on the wire.
enum class NativeWorkerOperation { initialize, health, transcribeFinal, tryTranscribeEager, polish, shutdown };

std::string_view toString(NativeWorkerOperation operation);
std::optional<NativeWorkerOperation> nativeWorkerOperationFromString(std::string_view text);

// The worker's interface. Each operation takes one JSON request document and calls
// `reply` exactly once: with the response document and no code on success, or with no
// document and a NativeRuntimeError code text on failure.
class NativeWorkerProtocol {
 public:
  using Reply = std::function<void(std::optional<std::string> response, std::optional<std::string> errorCode)>;

  // The name the worker service is reached by.
  static constexpr std::string_view kServiceName = "com.murmurel.app.NativeWorker";

  virtual ~NativeWorkerProtocol() = default;

  virtual void initialize(std::string request, Reply reply) = 0;
  virtual void health(std::string request, Reply reply) = 0;
  virtual void transcribeFinal(std::string request, Reply reply) = 0;
  virtual void tryTranscribeEager(std::string request, Reply reply) = 0;
  virtual void polish(std::string request, Reply reply) = 0;
  virtual void shutdown(std::string request, Reply reply) = 0;
};

}  // namespace murmurel
