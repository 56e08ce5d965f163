#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "diagnostics/system_log_sink.h"

namespace murmurel {

class Clock;
class FileSystem;
class SerialQueue;
class SupportLogFileWriter;
class TaskPool;

// The application's structured logger: each entry goes synchronously to the system
// log and asynchronously, as one JSON object per line, into "app.log" in the support
// log folder. Logging never fails and never throws.
class Logger {
 public:
  enum class Level { debug, info, warn, error };
  enum class Component { app, audio, hotkey, service, keystroke, config, correction, handsfree };

  struct Options {
    std::filesystem::path logFolder;  // holds "app.log", its backups and lock file; empty: no file
    std::string homePath;             // shortened to "~" in logged text
    std::shared_ptr<SystemLogSink> systemLog;  // nullptr: no system-log mirror
    std::uint64_t maxFileSize = 1'000'000;
    int backupCount = 2;
  };

  // Appends through `fileSystem` on a serial queue of `pool` and stamps entries with
  // `wallClock`; all three must outlive the logger.
  Logger(Options options, FileSystem& fileSystem, const Clock& wallClock, TaskPool& pool);
  ~Logger();  // waits for queued appends
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  static std::string_view spelling(Level level);
  static std::string_view spelling(Component component);

  // `data` is a JSON object (or null for none); `error` is the error's description.
  void log(Level level, Component component, std::string_view message);
  void log(Level level, Component component, std::string_view message, const nlohmann::json& data);
  void log(Level level, Component component, std::string_view message, std::optional<std::string_view> error,
           const nlohmann::json& data);
  void info(Component component, std::string_view message);
  void info(Component component, std::string_view message, const nlohmann::json& data);
  void debug(Component component, std::string_view message);
  void debug(Component component, std::string_view message, const nlohmann::json& data);

  std::string startSession();
  void endSession();
  std::optional<std::string> currentSessionId() const;

  void audioError(std::string_view message, std::int32_t status);
  void audioError(std::string_view message, std::int32_t status, const nlohmann::json& data);
  void permissionCheck(std::string_view permission, bool granted);

  static std::string describeOSStatus(std::int32_t status);

  // Returns once every line logged before the call, by any thread, has been appended to
  // the file, or found not appendable and reported to the system log (tests, the end of
  // the run). On a pool that takes no more work it returns at once: the lines waiting
  // then are appended by the logger's destructor.
  void flush();

  // Inner operations, public for tests.
  std::string buildEntry(Level level, Component component, std::string_view message,
                         std::optional<std::string_view> error, const nlohmann::json* data) const;
  nlohmann::json sanitize(const nlohmann::json& value) const;
  std::string sanitizeText(std::string_view text) const;

 private:
  void write(Level level, Component component, std::string_view message, std::optional<std::string_view> error,
             const nlohmann::json* data);
  // On queue_ (or once it is gone): appends the lines waiting, in order, a batch at a time.
  void appendWaitingLines();
  // What the system log gets, at type error, for each line that could not be appended:
  // `refused` when something other than our own file stood at `failedPath`, otherwise
  // the errno of the call that failed there.
  std::string unavailableMessage(bool refused, int error, const std::filesystem::path& failedPath) const;

  std::string replaceHomePath(std::string_view text) const;

  Options options_;
  FileSystem& fileSystem_;
  const Clock& wallClock_;
  std::string homePath_;  // without a trailing separator; empty: nothing to shorten
  // Said when the log folder or its files may not be written, and when there is no folder.
  std::string permissionsMessage_;
  std::unique_ptr<SupportLogFileWriter> fileWriter_;
  // Set, and read, only on queue_ (or once it is gone): something other than our own log
  // file stands at its name, and the system log has said so once.
  bool fileLoggingOff_ = false;
  // The lines waiting for queue_, and whether an append of them is posted. Lines that
  // come while one append syncs go to the disk together with the next sync: one sync for
  // all of them instead of one each, which on a busy disk takes seconds apiece.
  struct Waiting {
    std::mutex mutex;
    std::vector<std::string> lines;
    bool appendPosted = false;
  };
  // Held by a posted append until it runs or is dropped; dropped, it clears the mark. It
  // shares the waiting lines rather than pointing into the logger, which may be gone by
  // the time the pool lets go of the append.
  struct PostedAppend {
    explicit PostedAppend(std::shared_ptr<Waiting> waiting) : waiting(std::move(waiting)) {}
    ~PostedAppend();
    std::shared_ptr<Waiting> waiting;
    bool started = false;
  };
  std::shared_ptr<Waiting> waiting_ = std::make_shared<Waiting>();
  // Read by every entry as it is built. A plain mutex rather than a hop onto queue_:
  // a hop would queue the caller behind every pending append and its fsync.
  mutable std::mutex sessionMutex_;
  std::optional<std::string> sessionId_;
  // Declared last so that it is destroyed, draining its appends, before the rest.
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace murmurel
