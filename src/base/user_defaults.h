#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/setting_keys.h"

namespace murmurel {

class Clock;
class FileSystem;

// The user's settings: one JSON object in $XDG_CONFIG_HOME/MURMUREL/defaults.json,
// rewritten atomically after each change. Reads come from memory. A missing,
// unreadable or corrupt file, and one larger than 1 MiB or nested deeper than 8 levels,
// gives an empty store (every key answers its default); a value of the wrong type
// answers the default too. A file that is there but unusable (anything but a missing
// one) is first moved aside to "defaults.json.corrupt-<UTC time>" (the time by the
// wall clock handed in), so that the first
// change cannot overwrite what it still holds. Thread-safe.
class UserDefaults {
 public:
  // Reads and writes `file` through `fileSystem` and dates an unusable file by
  // `wallClock`; both must outlive the store.
  UserDefaults(FileSystem& fileSystem, const Clock& wallClock, std::filesystem::path file);
  ~UserDefaults();

  std::optional<std::string> string(std::string_view key) const;
  std::string string(std::string_view key, std::string_view fallback) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::int64_t integer(std::string_view key, std::int64_t fallback) const;
  std::optional<bool> boolean(std::string_view key) const;
  bool boolean(std::string_view key, bool fallback) const;
  std::optional<double> real(std::string_view key) const;
  double real(std::string_view key, double fallback) const;
  bool contains(std::string_view key) const;
  // A setting of the list (base/setting_keys.h): the stored value, or the list's
  // default when it is absent or of another type.
  std::string value(const settings::TextSetting& setting) const { return string(setting.key, setting.fallback); }
  std::int64_t value(const settings::IntegerSetting& setting) const { return integer(setting.key, setting.fallback); }
  bool value(const settings::FlagSetting& setting) const { return boolean(setting.key, setting.fallback); }

  // Each setter persists at once; a failed write keeps the value in memory and
  // returns false. A key or text that is not valid UTF-8, a NaN or infinite real, or a
  // value that would make the file too large to read back, is refused with false and
  // nothing changes.
  bool set(std::string_view key, std::string_view value);
  bool set(std::string_view key, const char* value) { return set(key, std::string_view(value)); }
  bool set(std::string_view key, std::int64_t value);
  bool set(std::string_view key, int value) { return set(key, static_cast<std::int64_t>(value)); }
  bool set(std::string_view key, bool value);
  bool set(std::string_view key, double value);
  bool remove(std::string_view key);

  const std::filesystem::path& file() const { return file_; }

  // What became of a file found unusable when the store was made: why it could not be
  // used (sizes, byte offsets, never its text) and the name it was moved to, or no name
  // when the move failed; every later write then tries the move first and fails while
  // it cannot. Nothing when the file was fine or missing. For whoever builds the store
  // to log as a warning, since settings are read before the logger exists.
  struct UnusableFile {
    std::string reason;
    std::optional<std::string> keptAs;
  };
  std::optional<UnusableFile> unusableFile() const;

 private:
  bool assignLocked(std::string_view key, nlohmann::json value);
  bool persistLocked();
  bool writeLocked(std::string_view text);
  void keepUnusableFileAsideLocked();

  FileSystem& fileSystem_;
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  struct Values;
  std::unique_ptr<Values> values_;
  std::optional<UnusableFile> unusableFile_;
  std::optional<std::chrono::system_clock::time_point> pendingKeepAside_;  // when it was found unusable
};

}  // namespace murmurel
