/*
 * Converts upload payloads to and from JSON and keeps the offline upload queue in a single JSON
 * file. PendingLogStore::load reads that file within size and nesting bounds and parses each kept
 * entry with LogPayload::fromJson. append reads through load, adds one entry and passes the
 * trimmed list to replace. replace serializes each entry with toJson and writes the whole list
 * through writeFileAtomically, so each save rewrites the full list rather than patching it.
 */
#include "diagnostics/log_payload.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/corrupt_file.h"
#include "base/file_system.h"
#include "base/json.h"
#include "base/paths.h"
#include "diagnostics/diagnostic_text.h"

namespace murmurel {
namespace {

// An array of flat payload objects nests three deep ("piiDetected" inside an entry).
constexpr std::size_t kMaxQueueDepth = 8;

}  // namespace

nlohmann::json LogPayload::toJson() const {
  nlohmann::json object{
      {"logs", logs},
      {"metadata", {{"appVersion", metadata.appVersion}, {"osVersion", metadata.osVersion}}},
  };
  // Each optional field gets a key only when it is set, so an unset field is missing from the
  // object rather than null.
  if (piiDetected) object["piiDetected"] = *piiDetected;
  if (piiConsentGiven) object["piiConsentGiven"] = *piiConsentGiven;
  if (sessionId) object["sessionId"] = *sessionId;
  if (rawText) object["rawText"] = *rawText;
  if (formattedText) object["formattedText"] = *formattedText;
  return object;
}

LogPayload LogPayload::fromJson(const nlohmann::json& object) {
  LogPayload payload;
  payload.logs = json::requireString(object, "logs");
  const nlohmann::json& metadata = json::requireObject(object, "metadata");
  payload.metadata.appVersion = json::requireString(metadata, "appVersion");
  payload.metadata.osVersion = json::requireString(metadata, "osVersion");
  // An absent or null "piiDetected" leaves the field unset; any other value must be an array of
  // strings, or requireStringArray throws.
  if (const auto found = object.find("piiDetected"); found != object.end() && !found->is_null()) {
    payload.piiDetected = json::requireStringArray(object, "piiDetected");
  }
  payload.piiConsentGiven = json::optionalBool(object, "piiConsentGiven");
  payload.sessionId = json::optionalString(object, "sessionId");
  payload.rawText = json::optionalString(object, "rawText");
  payload.formattedText = json::optionalString(object, "formattedText");
  return payload;
}

PendingLogStore::PendingLogStore(FileSystem& fileSystem, const Clock& wallClock, std::filesystem::path file)
    : fileSystem_(fileSystem), wallClock_(wallClock), file_(std::move(file)) {}

std::optional<std::vector<LogPayload>> PendingLogStore::load() const {
  // Copies left by saves killed in earlier runs hold logs and dictated text.
  removeStaleTemporaryFiles(fileSystem_, file_);
  const std::optional<std::string> bytes = diagnostic_text::readRegularFileWithin(file_, kMaxFileBytes);
  if (!bytes) return std::nullopt;
  const std::optional<nlohmann::json> document = diagnostic_text::parseJsonWithin(*bytes, kMaxFileBytes, kMaxQueueDepth);
  if (!document || !document->is_array()) return std::nullopt;
  std::vector<LogPayload> payloads;
  // Only the newest kMaxEntries are parsed. With 7 entries, skip is 2 and indices 2 to 6 are read;
  // the older entries are never checked, so a malformed one among them cannot fail the load.
  const std::size_t skip = document->size() > kMaxEntries ? document->size() - kMaxEntries : 0;
  try {
    for (std::size_t i = skip; i < document->size(); ++i) payloads.push_back(LogPayload::fromJson((*document)[i]));
  } catch (const json::JsonShapeError&) {
    return std::nullopt;
  }
  return payloads;
}

void PendingLogStore::append(LogPayload payload) const {
  // A missing or unreadable file counts as an empty list, so this append overwrites it with a
  // one-entry list.
  std::vector<LogPayload> payloads = load().value_or(std::vector<LogPayload>{});
  payloads.push_back(std::move(payload));
  // Example: five stored entries plus the new one make six, and the erase drops only the oldest.
  if (payloads.size() > kMaxEntries) {
    payloads.erase(payloads.begin(), payloads.end() - static_cast<std::ptrdiff_t>(kMaxEntries));
  }
  replace(payloads);
}

void PendingLogStore::replace(const std::vector<LogPayload>& payloads) const {
  if (payloads.empty()) {
    // unlink reports failure as a negative errno. A file that is already gone is not an error, so
    // replacing with an empty list twice succeeds.
    if (const int removed = fileSystem_.unlink(file_); removed != 0 && removed != -ENOENT) {
      throwFileSystemError(removed, "remove " + file_.string());
    }
    return;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const LogPayload& payload : payloads) list.push_back(payload.toJson());
  const std::string bytes = json::write(list);
  // The check runs before any folder is created or anything is moved aside, so an oversized list
  // leaves the disk untouched.
  if (bytes.size() > kMaxFileBytes) throw std::length_error("the queued uploads exceed the queue file's size bound");
  createPrivateFolders(fileSystem_, file_.parent_path());
  // Anything but a file at the queue's name (a folder, a FIFO) would make every save
  // fail until someone removed it: it is kept aside, and the queue starts afresh.
  moveAsideUnlessAFile(fileSystem_, file_, WallClock::toTimePoint(wallClock_.now()));
  writeFileAtomically(fileSystem_, file_, bytes);
}

}  // namespace murmurel
