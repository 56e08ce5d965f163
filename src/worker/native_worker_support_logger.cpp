#include "worker/native_worker_support_logger.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/iso8601.h"
#include "base/serial_queue.h"
#include "diagnostics/support_log_file_writer.h"
#include "diagnostics/support_log_line.h"

namespace murmurel {

NativeWorkerSupportLogger::NativeWorkerSupportLogger(FileSystem& fileSystem, const Clock& wallClock, TaskPool& pool,
                                                     std::filesystem::path logPath, std::uint64_t maxFileSize,
                                                     int backupCount)
    : fileWriter_(std::make_unique<SupportLogFileWriter>(std::move(logPath), maxFileSize, backupCount, fileSystem)),
      wallClock_(wallClock),
      queue_(std::make_unique<SerialQueue>(pool, "com.murmurel.nativeworker.logger")) {}

NativeWorkerSupportLogger::~NativeWorkerSupportLogger() = default;

const std::unordered_set<std::string_view>& NativeWorkerSupportLogger::allowedKeys() {
  static const std::unordered_set<std::string_view> keys = {
      "accepted",
      "asr_budget_exceeded",
      "asr_budget_ms",
      "asr_wait_ms",
      "backend",
      "cache_directory",
      "char_count",
      "clean",
      "connection_invalidated",
      "custom_word_count",
      "error_code",
      "error_detail",
      "fallback_reason",
      "grace_ms",
      "input_length_bucket",
      "input_punctuation_count_bucket",
      "kind",
      "llm_ms",
      "max_tokens",
      "mode",
      "operation",
      "payload_bytes",
      "polish_available",
      "polish_model_path",
      "request_outcome",
      "response_bytes",
      "sample_count",
      "segment_count",
      "shortcut_count",
      "signal",
      "skipped_reason",
      "speculative_decoding",
      "speech_model_path",
      "state",
      "style_correction_count",
      "timeout_phase",
      "vad_model_path",
      "validation_stage",
      "whisper_loaded",
      "worker_restart_count",
  };
  return keys;
}

void NativeWorkerSupportLogger::info(std::string_view message, const NativeWorkerLogData& data) {
  write("info", message, data);
}

void NativeWorkerSupportLogger::error(std::string_view message, const NativeWorkerLogData& data) {
  write("error", message, data);
}

void NativeWorkerSupportLogger::write(std::string_view level, std::string_view message,
                                      const NativeWorkerLogData& data) {
  // Runs on the queue, so nothing in here may log through this logger. Logging never
  // fails its caller: without a pool to run the queue the line is written right here.
  queue_->syncOrRunHere([&] {
    if (fileLoggingOff_) return;
    nlohmann::json line = nlohmann::json::object();
    line["ts"] = formatIso8601Milliseconds(WallClock::toTimePoint(wallClock_.now()));
    line["lvl"] = std::string(level);
    line["cmp"] = "native-worker";
    line["msg"] = std::string(message);
    for (const auto& [key, value] : data) {
      if (!allowedKeys().contains(key)) continue;
      std::visit([&line, &key](const auto& payload) { line[key] = payload; }, value.value());
    }
    std::optional<std::string> text = writeSupportLogLine(line);
    if (!text) return;  // e.g. text that is not UTF-8: the line is skipped
    // Something other than our own log file at its name stays refused: the worker stops
    // trying (its logging never reports a failure anywhere).
    if (fileWriter_->appendLineWithOutcome(*text) == SupportLogFileWriter::Outcome::refused) fileLoggingOff_ = true;
  });
}

}  // namespace murmurel
