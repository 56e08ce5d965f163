#include "diagnostics/logger.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <span>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/build_info.h"
#include "base/clock.h"
#include "base/iso8601.h"
#include "base/paths.h"
#include "base/serial_queue.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "diagnostics/support_log_file_writer.h"
#include "diagnostics/support_log_line.h"

namespace murmurel {
namespace {

constexpr std::string_view kSubsystem = "com.murmurel";
constexpr std::string_view kCategory = "app";
constexpr std::size_t kMaxUnredactedCharacters = 200;
// How the message names the folder when there is no home to find it in.
constexpr std::string_view kDefaultLogFolder = "~/.local/state/MURMUREL";

SystemLogSink::Type systemLogType(Logger::Level level) {
  switch (level) {
    case Logger::Level::debug:
      return SystemLogSink::Type::debug;
    case Logger::Level::info:
      return SystemLogSink::Type::info;
    case Logger::Level::warn:
      return SystemLogSink::Type::defaultType;
    case Logger::Level::error:
      return SystemLogSink::Type::error;
  }
  return SystemLogSink::Type::defaultType;
}

}  // namespace

Logger::Logger(Options options, FileSystem& fileSystem, const Clock& wallClock, TaskPool& pool)
    : options_(std::move(options)), fileSystem_(fileSystem), wallClock_(wallClock) {
  if (!options_.systemLog) options_.systemLog = std::make_shared<NullSystemLogSink>();
  homePath_ = options_.homePath;
  while (!homePath_.empty() && homePath_.back() == '/') homePath_.pop_back();

  // Without a folder there is no file to append to (no home folder could be found):
  // the entries still reach the system log, which says once why the file stays empty.
  const bool fileLogging = !options_.logFolder.empty();
  permissionsMessage_ = "File logging unavailable - check " +
                        (fileLogging ? replaceHomePath(options_.logFolder.string()) : std::string(kDefaultLogFolder)) +
                        " permissions";
  if (fileLogging) {
    fileWriter_ = std::make_unique<SupportLogFileWriter>(options_.logFolder / "app.log", options_.maxFileSize,
                                                         options_.backupCount, fileSystem_);
  } else {
    options_.systemLog->write(SystemLogSink::Type::error, kSubsystem, kCategory, permissionsMessage_);
  }
  queue_ = std::make_unique<SerialQueue>(pool, "com.murmurel.logger");

  // A folder that cannot be made now is not fatal: every append tries again.
  try {
    if (fileLogging) createPrivateFolders(fileSystem_, options_.logFolder);
  } catch (const std::exception&) {
  }

  info(Component::app, "Logger initialized",
       nlohmann::json{{"version", build_info::versionText()},
                      {"os", build_info::operatingSystemVersion()},
                      {"build_config", "release"}});
}

Logger::~Logger() {
  // The queued appends use the writer and the sink, so they finish first.
  queue_.reset();
  // Lines whose appends the pool dropped (it had no thread for them) are still written:
  // nothing else runs them now.
  if (fileWriter_) appendWaitingLines();
}

std::string_view Logger::spelling(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warn:
      return "warn";
    case Level::error:
      return "error";
  }
  return "info";
}

std::string_view Logger::spelling(Component component) {
  switch (component) {
    case Component::app:
      return "app";
    case Component::audio:
      return "audio";
    case Component::hotkey:
      return "hotkey";
    case Component::service:
      return "service";
    case Component::keystroke:
      return "keystroke";
    case Component::config:
      return "config";
    case Component::correction:
      return "correction";
    case Component::handsfree:
      return "handsfree";
  }
  return "app";
}

void Logger::log(Level level, Component component, std::string_view message) {
  write(level, component, message, std::nullopt, nullptr);
}

void Logger::log(Level level, Component component, std::string_view message, const nlohmann::json& data) {
  write(level, component, message, std::nullopt, &data);
}

void Logger::log(Level level, Component component, std::string_view message,
                 std::optional<std::string_view> error, const nlohmann::json& data) {
  write(level, component, message, error, &data);
}

void Logger::info(Component component, std::string_view message) {
  write(Level::info, component, message, std::nullopt, nullptr);
}

void Logger::info(Component component, std::string_view message, const nlohmann::json& data) {
  write(Level::info, component, message, std::nullopt, &data);
}

void Logger::debug(Component component, std::string_view message) {
  write(Level::debug, component, message, std::nullopt, nullptr);
}

void Logger::debug(Component component, std::string_view message, const nlohmann::json& data) {
  write(Level::debug, component, message, std::nullopt, &data);
}

void Logger::write(Level level, Component component, std::string_view message,
                   std::optional<std::string_view> error, const nlohmann::json* data) {
  // Logging must never fail its caller, whatever goes wrong in here.
  try {
    std::string line = buildEntry(level, component, message, error, data);

    std::string mirror;
    mirror.reserve(16 + message.size());
    mirror.append(spelling(component)).append(": ").append(message);
    options_.systemLog->write(systemLogType(level), kSubsystem, kCategory, mirror);

    if (!fileWriter_) return;
    bool post = false;
    {
      std::lock_guard lock(waiting_->mutex);
      waiting_->lines.push_back(std::move(line));
      post = !std::exchange(waiting_->appendPosted, true);
    }
    if (post) {
      try {
        auto posted = std::make_shared<PostedAppend>(waiting_);
        queue_->post([this, posted] {
          posted->started = true;
          appendWaitingLines();
        });
      } catch (...) {
        std::lock_guard lock(waiting_->mutex);
        waiting_->appendPosted = false;
      }
    }
  } catch (...) {
  }
}

Logger::PostedAppend::~PostedAppend() {
  if (started) return;
  // Dropped without having run (a pool with no thread to be had): the next line posts
  // an append again, which takes this one's lines along.
  std::lock_guard lock(waiting->mutex);
  waiting->appendPosted = false;
}

void Logger::appendWaitingLines() {
  // This runs on queue_ (or, at the end, on the thread destroying the logger): reporting
  // through the logger itself is not allowed here, so a failure goes straight to the
  // system log.
  std::vector<std::string> lines;
  {
    std::lock_guard lock(waiting_->mutex);
    lines.swap(waiting_->lines);
    waiting_->appendPosted = false;
  }
  // A batch at a time: the file lock is let go between batches, so that the worker's
  // lines, waiting for it, can be written during a long wait's backlog (flock promises
  // no order among its waiters, so they may also wait for several batches).
  constexpr std::size_t kBatchLines = 256;
  for (std::size_t first = 0; first < lines.size(); first += kBatchLines) {
    const std::span<const std::string> batch(lines.data() + first, std::min(kBatchLines, lines.size() - first));
    try {
      if (fileLoggingOff_) return;
      const SupportLogFileWriter::AppendResult result = fileWriter_->appendLines(batch);
      if (result.outcome == SupportLogFileWriter::Outcome::appended) continue;
      // Not a file we may write into: trying again for every line would only repeat the
      // report, so file logging stays off, as without a folder.
      if (result.outcome == SupportLogFileWriter::Outcome::refused) fileLoggingOff_ = true;
      const std::string message = unavailableMessage(result.outcome == SupportLogFileWriter::Outcome::refused,
                                                     result.error, result.failedPath);
      const std::size_t lost = fileLoggingOff_ ? 1 : batch.size() - std::min(result.linesAppended, batch.size());
      for (std::size_t i = 0; i < lost; ++i) {
        options_.systemLog->write(SystemLogSink::Type::error, kSubsystem, kCategory, message);
      }
    } catch (...) {
    }
  }
}

std::string Logger::unavailableMessage(bool refused, int error, const std::filesystem::path& failedPath) const {
  // What the user can mend by a permission is said as such; everything else by its cause.
  if (refused) {
    return "File logging unavailable - " + replaceHomePath(failedPath.string()) + " is not a regular file of this user";
  }
  if (error == 0 || error == EACCES || error == EPERM) return permissionsMessage_;
  return "File logging unavailable - " + replaceHomePath(failedPath.string()) + ": " +
         std::generic_category().message(error);
}

std::string Logger::buildEntry(Level level, Component component, std::string_view message,
                               std::optional<std::string_view> error, const nlohmann::json* data) const {
  auto timestamp = [this] { return formatIso8601Milliseconds(WallClock::toTimePoint(wallClock_.now())); };

  nlohmann::json entry = nlohmann::json::object();
  entry["ts"] = timestamp();
  entry["lvl"] = std::string(spelling(level));
  entry["cmp"] = std::string(spelling(component));
  entry["msg"] = sanitizeText(message);
  if (std::optional<std::string> sessionId = currentSessionId()) entry["sid"] = std::move(*sessionId);
  if (error) entry["err"] = sanitizeText(*error);
  // The caller's data comes last, so its keys replace fixed keys of the same name.
  if (data && data->is_object()) {
    for (const auto& [key, value] : data->items()) entry[key] = sanitize(value);
  }

  if (std::optional<std::string> line = writeSupportLogLine(entry)) return std::move(*line);

  std::string fallback = "{\"ts\":\"";
  fallback += timestamp();
  fallback += "\",\"lvl\":\"";
  fallback += spelling(level);
  fallback += "\",\"msg\":\"JSON serialization failed\"}";
  return fallback;
}

nlohmann::json Logger::sanitize(const nlohmann::json& value) const {
  // Only top-level text is sanitised; arrays and maps pass whole.
  if (value.is_string()) return sanitizeText(value.get_ref<const std::string&>());
  return value;
}

std::string Logger::replaceHomePath(std::string_view text) const {
  std::string result;
  if (homePath_.empty()) return std::string(text);
  std::size_t start = 0;
  for (std::size_t found; (found = text.find(homePath_, start)) != std::string_view::npos;) {
    result.append(text.substr(start, found - start));
    result.push_back('~');
    start = found + homePath_.size();
  }
  result.append(text.substr(start));
  return result;
}

std::string Logger::sanitizeText(std::string_view text) const {
  std::string result = replaceHomePath(text);
  // Long free text (dictated words, model output) stays out of the log; text with a
  // path or an error in it is what we need to see, so it is kept.
  bool worthKeeping = result.find('/') != std::string::npos || result.find("Error") != std::string::npos ||
                      result.find("error") != std::string::npos;
  if (!worthKeeping && result.size() > kMaxUnredactedCharacters) {
    std::size_t characters = graphemeCount(result);
    if (characters > kMaxUnredactedCharacters) return "[REDACTED:" + std::to_string(characters) + " chars]";
  }
  return result;
}

std::string Logger::startSession() {
  std::string id = makeShortId();
  {
    std::lock_guard lock(sessionMutex_);
    sessionId_ = id;
  }
  info(Component::app, "Session started", nlohmann::json{{"sessionId", id}});
  return id;
}

void Logger::endSession() {
  if (std::optional<std::string> id = currentSessionId()) {
    info(Component::app, "Session ended", nlohmann::json{{"sessionId", *id}});
  }
  std::lock_guard lock(sessionMutex_);
  sessionId_.reset();
}

std::optional<std::string> Logger::currentSessionId() const {
  std::lock_guard lock(sessionMutex_);
  return sessionId_;
}

void Logger::audioError(std::string_view message, std::int32_t status) {
  audioError(message, status, nlohmann::json::object());
}

void Logger::audioError(std::string_view message, std::int32_t status, const nlohmann::json& data) {
  try {
    nlohmann::json merged = data.is_object() ? data : nlohmann::json::object();
    merged["osStatus"] = status;
    merged["description"] = describeOSStatus(status);
    write(Level::error, Component::audio, message, std::nullopt, &merged);
  } catch (...) {
  }
}

void Logger::permissionCheck(std::string_view permission, bool granted) {
  std::string message = "Permission: ";
  message += permission;
  nlohmann::json data{{"granted", granted}};
  write(granted ? Level::info : Level::warn, Component::app, message, std::nullopt, &data);
}

std::string Logger::describeOSStatus(std::int32_t status) {
  switch (status) {
    case 0:
      return "noErr";
    case -50:
      return "paramErr";
    case -10879:
      return "kAudioUnitErr_InvalidProperty";
    case -10877:
      return "kAudioUnitErr_InvalidElement";
    case -10876:
      return "kAudioUnitErr_NoConnection";
    case -10867:
      return "kAudioUnitErr_Uninitialized";
    case -10863:
      return "kAudioUnitErr_CannotDoInCurrentContext";
    default:
      return "OSStatus(" + std::to_string(status) + ")";
  }
}

void Logger::flush() {
  // The append runs here, on the queue, rather than only after whatever is posted: a line
  // that another thread has handed over, but whose post has not reached the queue yet,
  // is written before this returns as well.
  try {
    queue_->sync([this] { appendWaitingLines(); });
  } catch (...) {
    // No pool to run the queue: what is left waiting is written when the logger goes.
  }
}

}  // namespace murmurel
