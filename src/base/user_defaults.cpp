#include "base/user_defaults.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/unicode.h"

namespace murmurel {
namespace {

using Json = nlohmann::json;

// Whatever is on disk, the store starts from an object: a settings file that cannot be
// read must never keep the application from starting.
Json loadObject(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Json::object();
  std::ostringstream content;
  content << in.rdbuf();
  if (!in.good() && !in.eof()) return Json::object();
  try {
    Json value = json::parse(content.str());
    if (value.is_object()) return value;
  } catch (const json::JsonShapeError&) {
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

UserDefaults::UserDefaults(std::filesystem::path file)
    : file_(std::move(file)), values_(std::make_unique<Values>(Values{loadObject(file_)})) {}

UserDefaults::~UserDefaults() = default;

UserDefaults& UserDefaults::standard() {
  static UserDefaults defaults(AppPaths::fromEnvironment().configFolder / "defaults.json");
  return defaults;
}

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
  values_->object[std::string(key)] = std::string(value);
  return persistLocked();
}

bool UserDefaults::set(std::string_view key, std::int64_t value) {
  if (!isValidUtf8(key)) return false;
  std::lock_guard lock(mutex_);
  values_->object[std::string(key)] = value;
  return persistLocked();
}

bool UserDefaults::set(std::string_view key, bool value) {
  if (!isValidUtf8(key)) return false;
  std::lock_guard lock(mutex_);
  values_->object[std::string(key)] = value;
  return persistLocked();
}

bool UserDefaults::set(std::string_view key, double value) {
  if (!isValidUtf8(key) || !std::isfinite(value)) return false;
  std::lock_guard lock(mutex_);
  values_->object[std::string(key)] = value;
  return persistLocked();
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
  try {
    if (file_.has_parent_path()) createPrivateFolders(file_.parent_path());
    writeFileAtomically(file_, json::write(values_->object), 0600);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace murmurel
