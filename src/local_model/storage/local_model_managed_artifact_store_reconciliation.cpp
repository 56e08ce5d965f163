// What a writable store finishes before anyone uses it: removals interrupted between
// their quarantine rename and their unlink, and leftovers of earlier versions. A
// leftover is deleted only when the file under its name is provably the one meant;
// anything unexplained stops the pass, so no repository works over such a folder.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "local_model/storage/local_model_managed_artifact_store.h"
#include "local_model/storage/local_model_managed_artifact_store_internal.h"
#include "local_model/storage/local_model_managed_storage_error.h"

namespace murmurel {

using Error = LocalModelManagedStorageError;
using Operation = LocalModelStorageOperation;
using namespace local_model_artifact_store;

namespace {

constexpr std::string_view kLegacyDownloadSuffix = ".download";

// A non-empty run of hexadecimal digits of either case that fits 64 bits.
std::optional<std::uint64_t> parseHex(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The form Uuid writes: upper case, 8-4-4-4-12.
bool isCanonicalUpperCaseUuid(std::string_view text) {
  const auto parsed = Uuid::parse(text);
  return parsed && parsed->toString() == text;
}

bool isPredecessorQuarantineName(std::string_view name) {
  if (name.rfind(kPredecessorQuarantinePrefix, 0) != 0 || name.rfind(kRemovalQuarantinePrefix, 0) == 0) return false;
  return isCanonicalLowerCaseUuid(name.substr(kPredecessorQuarantinePrefix.size()));
}

template <typename Keep>
std::vector<std::string> sortedNames(std::vector<std::string> names, Keep keep) {
  names.erase(std::remove_if(names.begin(), names.end(), [&](const std::string& name) { return !keep(name); }),
              names.end());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::optional<LocalModelRemovalQuarantineIdentity> LocalModelManagedArtifactStore::removalQuarantineIdentity(
    std::string_view name) {
  if (name.rfind(kRemovalQuarantinePrefix, 0) != 0) return std::nullopt;
  std::string_view rest = name.substr(kRemovalQuarantinePrefix.size());
  // Three splits at most: the fourth part keeps the hyphens of the UUID.
  std::string_view parts[4];
  for (int index = 0; index < 3; ++index) {
    const auto hyphen = rest.find('-');
    if (hyphen == std::string_view::npos) return std::nullopt;
    parts[index] = rest.substr(0, hyphen);
    rest.remove_prefix(hyphen + 1);
  }
  parts[3] = rest;
  const auto device = parseHex(parts[0]);
  const auto inode = parseHex(parts[1]);
  const auto size = parseHex(parts[2]);
  if (!device || !inode || !size || *size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  if (!isCanonicalLowerCaseUuid(parts[3])) return std::nullopt;
  return LocalModelRemovalQuarantineIdentity{*device, *inode, static_cast<std::int64_t>(*size)};
}

bool LocalModelManagedArtifactStore::isLegacyDownloadStagingName(std::string_view name) {
  if (name.size() < 1 + kLegacyDownloadSuffix.size() || name.front() != '.') return false;
  if (name.substr(name.size() - kLegacyDownloadSuffix.size()) != kLegacyDownloadSuffix) return false;
  const std::string_view middle = name.substr(1, name.size() - 1 - kLegacyDownloadSuffix.size());
  const auto dot = middle.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view digest = middle.substr(0, dot);
  const std::string_view uuid = middle.substr(dot + 1);
  if (uuid.find('.') != std::string_view::npos) return false;
  return isLowerHexDigest(digest) && isCanonicalUpperCaseUuid(uuid);
}

void LocalModelManagedArtifactStore::reconcileRemovalQuarantines() const {
  const auto quarantines =
      sortedNames(entryNames(), [](const std::string& name) { return removalQuarantineIdentity(name).has_value(); });
  for (const auto& name : quarantines) {
    const auto recorded = *removalQuarantineIdentity(name);
    auto opened = openEntryIfPresent(name, false);
    if (!opened) throw Error::pathIdentityChanged();
    const struct stat& status = opened->status;
    if (static_cast<std::uint64_t>(status.st_dev) != recorded.device ||
        static_cast<std::uint64_t>(status.st_ino) != recorded.inode || status.st_size != recorded.size) {
      throw Error::pathIdentityChanged();
    }
    if (const int result = fileSystem().unlinkAt(directory_.rawValue(), name.c_str(), 0); result < 0) {
      throw Error::posixFailure(Operation::removeReconciledArtifact, -result);
    }
  }
  if (!quarantines.empty()) syncDirectory();
  reconcilePredecessorRemovalQuarantines();
}

void LocalModelManagedArtifactStore::reconcilePredecessorRemovalQuarantines() const {
  const auto quarantines = sortedNames(entryNames(), isPredecessorQuarantineName);
  bool removedAny = false;
  for (const auto& name : quarantines) {
    struct stat status {};
    if (const int result = fileSystem().fstatAt(directory_.rawValue(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW);
        result < 0) {
      if (result == -ENOENT) continue;
      throw Error::posixFailure(Operation::statPredecessorArtifactQuarantine, -result);
    }
    // Earlier versions left plain files here; anything else under such a name is not
    // provably theirs and stays where it is.
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 1) continue;
    removeEntryIfPresent(name, false);
    removedAny = true;
  }
  if (removedAny) syncDirectory();
}

void LocalModelManagedArtifactStore::reconcileLegacyDownloadStaging() const {
  const auto leftovers = sortedNames(entryNames(), isLegacyDownloadStagingName);
  for (const auto& name : leftovers) removeEntryIfPresent(name, false);
  if (!leftovers.empty()) syncDirectory();
}

}  // namespace murmurel
