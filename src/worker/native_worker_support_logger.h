#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

namespace murmurel {

class Clock;
class FileSystem;
class SerialQueue;
class TaskPool;
class SupportLogFileWriter;

// One data value of a worker log line: a boolean, a 64-bit integer or text.
class NativeWorkerLogValue {
 public:
  using Storage = std::variant<bool, std::int64_t, std::string>;

  NativeWorkerLogValue(bool value) : value_(value) {}
  // Any other integer type lands in the 64-bit case; values above its range are
  // clamped rather than wrapped into negative numbers.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  NativeWorkerLogValue(T value) : value_(toInt64(value)) {}
  NativeWorkerLogValue(std::string value) : value_(std::move(value)) {}
  NativeWorkerLogValue(std::string_view value) : value_(std::string(value)) {}
  // Without this a string literal would convert to bool.
  NativeWorkerLogValue(const char* value) : value_(std::string(value)) {}

  const Storage& value() const { return value_; }
  bool operator==(const NativeWorkerLogValue&) const = default;

 private:
  template <std::integral T>
  static std::int64_t toInt64(T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
      }
    }
    return static_cast<std::int64_t>(value);
  }

  Storage value_;
};

using NativeWorkerLogData = std::map<std::string, NativeWorkerLogValue, std::less<>>;

// The worker process's logger: support log lines of component "native-worker",
// written synchronously through its own file writer, whose file lock lets it share
// "app.log" with the application. Only allow-listed data keys are kept, and nothing
// is sanitised. Logging never fails: a line that cannot be written is dropped.
class NativeWorkerSupportLogger {
 public:
  // The application's writer settings, so both processes rotate a shared file alike.
  static constexpr std::uint64_t kDefaultMaxFileSize = 1'000'000;
  static constexpr int kDefaultBackupCount = 2;

  // Appends through `fileSystem` on a serial queue of `pool` and stamps lines with
  // `wallClock`; all three must outlive the logger.
  NativeWorkerSupportLogger(FileSystem& fileSystem, const Clock& wallClock, TaskPool& pool,
                            std::filesystem::path logPath, std::uint64_t maxFileSize = kDefaultMaxFileSize,
                            int backupCount = kDefaultBackupCount);
  ~NativeWorkerSupportLogger();
  NativeWorkerSupportLogger(const NativeWorkerSupportLogger&) = delete;
  NativeWorkerSupportLogger& operator=(const NativeWorkerSupportLogger&) = delete;

  // The data keys a worker line may carry; every other key is dropped.
  static const std::unordered_set<std::string_view>& allowedKeys();

  void info(std::string_view message, const NativeWorkerLogData& data = {});
  void error(std::string_view message, const NativeWorkerLogData& data = {});

  // Builds and appends one line on the logger's queue while the caller waits; on a pool
  // that takes no more work (the end of the process), on the caller's thread.
  void write(std::string_view level, std::string_view message, const NativeWorkerLogData& data);

 private:
  std::unique_ptr<SupportLogFileWriter> fileWriter_;
  const Clock& wallClock_;
  // Set on queue_, or by a caller writing its line itself once the pool takes no more
  // work; the writer's file lock keeps such callers' appends apart.
  std::atomic<bool> fileLoggingOff_ = false;
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace murmurel
