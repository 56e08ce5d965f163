#include "base/user_defaults.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/bounded_file_read.h"
#include "base/clock.h"
#include "base/corrupt_file.h"
#include "base/file_system.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/unicode.h"

namespace murmurel {
namespace {

using Json = nlohmann::json;

// The settings are a flat object of a few dozen short values; a file far beyond that
// is not ours to read, and the bound also keeps the writer's recursion shallow.
constexpr json::JsonLimits kDefaultsLimits{1u << 20, 8};

// Whatever is on disk, the store starts from an object: a settings file that cannot be
// read must never keep the application from starting. `unusable` says why a file that is
// there could not be used.
Json loadObject(FileSystem& fileSystem, const std::filesystem::path& file, std::optional<std::string>& unusable) {
  const std::optional<std::string> content = readFileWithin(fileSystem, file, kDefaultsLimits.maxBytes);
  if (!content) {
    struct stat info {};
    if (fileSystem.lstat(file, &info) == 0) {
      unusable = S_ISREG(info.st_mode) ? "unreadable or larger than " + std::to_string(kDefaultsLimits.maxBytes) +
                                             " bytes"
                                       : "not a regular file";
    }
    return Json::object();
  }
  try {
    Json value = json::parse(*content, kDefaultsLimits);
    if (value.is_object()) return value;
    unusable = "not a JSON object";
  } catch (const json::JsonShapeError&) {
    // The parser's own text quotes the bytes around the error, which may be the user's.
    unusable = "not valid JSON";
  }
  return Json::object();
}

}  // namespace

struct UserDefaults::Values {
  Json object;

  const Json* find(std::string_view key) const {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
  }
};

UserDefaults::UserDefaults(FileSystem& fileSystem, const Clock& wallClock, std::filesystem::path file)
    : fileSystem_(fileSystem), file_(std::move(file)) {
  // Copies left by writes killed in earlier runs.
  removeStaleTemporaryFiles(fileSystem_, file_);
  std::optional<std::string> unusable;
  values_ = std::make_unique<Values>(Values{loadObject(fileSystem_, file_, unusable)});
  if (unusable) {
    unusableFile_ = UnusableFile{std::move(*unusable), std::nullopt};
    pendingKeepAside_ = WallClock::toTimePoint(wallClock.now());
    keepUnusableFileAsideLocked();
  }
}

UserDefaults::~UserDefaults() = default;

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const Json* value = values_->find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string UserDefaults::string(std::string_view key, std::string_view fallback) const {
  return string(key).value_or(std::string(fallback));
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const Json* value = values_->find(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::int64_t UserDefaults::integer(std::string_view key, std::int64_t fallback) const {
  return integer(key).value_or(fallback);
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const Json* value = values_->find(key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

bool UserDefaults::boolean(std::string_view key, bool fallback) const { return boolean(key).value_or(fallback); }

std::optional<double> UserDefaults::real(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const Json* value = values_->find(key);
  // Any number: a whole value written by hand or by an older version reads as a real.
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

double UserDefaults::real(std::string_view key, double fallback) const { return real(key).value_or(fallback); }

bool UserDefaults::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return values_->find(key) != nullptr;
}

// Text that is not UTF-8 and non-finite numbers cannot be written as JSON. Taking them
// into memory would make every later write of the whole file fail, so they are refused.
bool UserDefaults::set(std::string_view key, std::string_view value) {
  if (!isValidUtf8(key) || !isValidUtf8(value)) return false;
  std::lock_guard lock(mutex_);
  return assignLocked(key, std::string(value));
}

bool UserDefaults::set(std::string_view key, std::int64_t value) {
  if (!isValidUtf8(key)) return false;
  std::lock_guard lock(mutex_);
  return assignLocked(key, value);
}

bool UserDefaults::set(std::string_view key, bool value) {
  if (!isValidUtf8(key)) return false;
  std::lock_guard lock(mutex_);
  return assignLocked(key, value);
}

bool UserDefaults::set(std::string_view key, double value) {
  if (!isValidUtf8(key) || !std::isfinite(value)) return false;
  std::lock_guard lock(mutex_);
  return assignLocked(key, value);
}

// A value that would make the file too large to be read back is refused like text that
// cannot be written at all: the next start would otherwise find every setting gone.
bool UserDefaults::assignLocked(std::string_view key, nlohmann::json value) {
  Json& object = values_->object;
  const std::string name(key);
  std::optional<Json> previous;
  if (const auto found = object.find(name); found != object.end()) previous = std::move(*found);
  object[name] = std::move(value);
  std::string text;
  try {
    text = json::write(object, kDefaultsLimits);
  } catch (const json::JsonWriteError&) {
    if (previous) {
      object[name] = std::move(*previous);
    } else {
      object.erase(name);
    }
    return false;
  }
  return writeLocked(text);
}

bool UserDefaults::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto found = values_->object.find(key);
  if (found == values_->object.end()) return true;
  values_->object.erase(found);
  return persistLocked();
}

// Runs under mutex_ on purpose: the file is this store's own, and writing it under the
// lock keeps the order of writes on disk the order of changes in memory.
bool UserDefaults::persistLocked() {
  std::string text;
  try {
    text = json::write(values_->object, kDefaultsLimits);
  } catch (const json::JsonWriteError&) {
    return false;
  }
  return writeLocked(text);
}

std::optional<UserDefaults::UnusableFile> UserDefaults::unusableFile() const {
  std::lock_guard lock(mutex_);
  return unusableFile_;
}

// Once moved, the file is safe from every later write; until then no write may replace it.
void UserDefaults::keepUnusableFileAsideLocked() {
  if (!pendingKeepAside_) return;
  try {
    unusableFile_->keptAs = moveAsideAsCorrupt(fileSystem_, file_, *pendingKeepAside_);
    pendingKeepAside_.reset();
  } catch (const std::system_error&) {
  }
}

bool UserDefaults::writeLocked(std::string_view text) {
  keepUnusableFileAsideLocked();
  if (pendingKeepAside_) return false;
  try {
    if (file_.has_parent_path()) createPrivateFolders(fileSystem_, file_.parent_path());
    writeFileAtomically(fileSystem_, file_, text, AtomicWriteOptions{0600, false});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace murmurel
