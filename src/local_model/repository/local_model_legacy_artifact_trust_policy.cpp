#include "local_model/repository/local_model_legacy_artifact_trust_policy.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace murmurel {
namespace {

using Failure = LegacyArtifactMeasurementFailure;

// Frees what libacl handed out on every way out.
class AclHandle {
 public:
  explicit AclHandle(acl_t acl) : acl_(acl) {}
  ~AclHandle() {
    if (acl_ != nullptr) ::acl_free(acl_);
  }
  AclHandle(const AclHandle&) = delete;
  AclHandle& operator=(const AclHandle&) = delete;
  acl_t get() const { return acl_; }

 private:
  acl_t acl_;
};

[[noreturn]] void failDescriptor(int error) { throwLegacyArtifactFailure(classifyLegacyDescriptorError(error)); }

LegacyArtifactACLEntry parseEntry(acl_entry_t entry) {
  LegacyArtifactACLEntry parsed;
  acl_tag_t tag = ACL_UNDEFINED_TAG;
  if (::acl_get_tag_type(entry, &tag) != 0) failDescriptor(errno);
  parsed.tag = static_cast<std::uint32_t>(tag);
  if (tag == ACL_USER || tag == ACL_GROUP) {
    errno = 0;
    void* qualifier = ::acl_get_qualifier(entry);
    if (qualifier == nullptr) failDescriptor(errno);
    // uid_t and gid_t are both 32-bit ids.
    parsed.qualifier = *static_cast<const id_t*>(qualifier);
    if (::acl_free(qualifier) != 0) throwLegacyArtifactFailure(Failure::inputOutput);
  }
  acl_permset_t permissions = nullptr;
  if (::acl_get_permset(entry, &permissions) != 0 || permissions == nullptr) failDescriptor(errno);
  for (const acl_perm_t permission : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
    const int granted = ::acl_get_perm(permissions, permission);
    if (granted < 0) failDescriptor(errno);
    if (granted == 1) parsed.permissions |= static_cast<std::uint32_t>(permission);
  }
  return parsed;
}

}  // namespace

LegacyArtifactMetadata LegacyArtifactMetadata::of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::int64_t>(status.st_size),
          static_cast<std::uint64_t>(status.st_nlink),
          status.st_mode,
          status.st_uid,
          status.st_gid,
          status.st_mtim.tv_sec,
          status.st_mtim.tv_nsec,
          status.st_ctim.tv_sec,
          status.st_ctim.tv_nsec};
}

bool LegacyArtifactMetadata::isDirectory() const { return S_ISDIR(mode); }
bool LegacyArtifactMetadata::isRegularFile() const { return S_ISREG(mode); }

std::string_view toString(LegacyArtifactMeasurementFailure failure) {
  switch (failure) {
    case Failure::missing:
      return "missing";
    case Failure::unsafePath:
      return "unsafePath";
    case Failure::permissionDenied:
      return "permissionDenied";
    case Failure::inputOutput:
      break;
  }
  return "inputOutput";
}

const char* LegacyArtifactMeasurementException::what() const noexcept { return toString(failure_).data(); }

void throwLegacyArtifactFailure(LegacyArtifactMeasurementFailure failure) {
  throw LegacyArtifactMeasurementException(failure);
}

LegacyArtifactMeasurementFailure classifyLegacyWalkError(int error, LegacyArtifactMeasurementPhase phase) {
  switch (error) {
    case ENOENT:
      return phase == LegacyArtifactMeasurementPhase::observation ? Failure::missing : Failure::unsafePath;
    case EPERM:
    case EACCES:
      return Failure::permissionDenied;
    case ENOTDIR:
    case ELOOP:
      return Failure::unsafePath;
    default:
      return Failure::inputOutput;
  }
}

LegacyArtifactMeasurementFailure classifyLegacyDescriptorError(int error) {
  switch (error) {
    case EPERM:
    case EACCES:
      return Failure::permissionDenied;
    case EIO:
    case ENOMEM:
    case ENFILE:
    case EMFILE:
      return Failure::inputOutput;
    default:
      return Failure::unsafePath;
  }
}

LegacyArtifactACLSnapshot LocalModelLegacyArtifactTrustPolicy::inspect(int descriptor,
                                                                      const LegacyArtifactMetadata& expectedMetadata) {
  // The cheap refusals first: another owner or a mode open to others needs no ACL read.
  LegacyArtifactACLSnapshot snapshot;
  snapshot.owner = expectedMetadata.user;
  evaluate(expectedMetadata, snapshot);
  requireStableMetadata(descriptor, expectedMetadata);
  snapshot.entries = accessControlEntries(descriptor);
  requireStableMetadata(descriptor, expectedMetadata);
  snapshot.defaultACL = defaultACL(descriptor);
  requireStableMetadata(descriptor, expectedMetadata);
  evaluate(expectedMetadata, snapshot);
  return snapshot;
}

void LocalModelLegacyArtifactTrustPolicy::evaluate(const LegacyArtifactMetadata& metadata,
                                                   const LegacyArtifactACLSnapshot& snapshot) {
  const auto unsafe = [] { throwLegacyArtifactFailure(Failure::unsafePath); };
  if (metadata.user != ::geteuid() || snapshot.owner != metadata.user) unsafe();
  if ((metadata.mode & (S_IWGRP | S_IWOTH)) != 0) unsafe();
  if (snapshot.entries.size() > kMaximumEntries) unsafe();
  // Linux keeps no inherited ACL on a file; one there means a volume we do not understand.
  if (metadata.isRegularFile() && !snapshot.defaultACL.empty()) unsafe();

  // Named users, the owning group and named groups get only what the mask lets through.
  std::uint32_t mask = ACL_READ | ACL_WRITE | ACL_EXECUTE;
  for (const auto& entry : snapshot.entries) {
    if (entry.tag == ACL_MASK) mask = entry.permissions;
  }
  for (const auto& entry : snapshot.entries) {
    const bool writes = (entry.permissions & ACL_WRITE) != 0;
    switch (entry.tag) {
      case ACL_USER_OBJ:
      case ACL_MASK:
        break;
      case ACL_USER:
        if (writes && (mask & ACL_WRITE) != 0 && entry.qualifier != metadata.user) unsafe();
        break;
      case ACL_GROUP_OBJ:
      case ACL_GROUP:
        if (writes && (mask & ACL_WRITE) != 0) unsafe();
        break;
      case ACL_OTHER:
        if (writes) unsafe();
        break;
      default:
        unsafe();
    }
  }
}

void LocalModelLegacyArtifactTrustPolicy::requireStableMetadata(int descriptor, const LegacyArtifactMetadata& expected) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) failDescriptor(errno);
  const auto now = LegacyArtifactMetadata::of(status);
  // A folder's times, size and link count move whenever anyone adds or removes an entry
  // in it (a shell saving its history in the home folder); it is the same folder while
  // it is the same inode with the same type, owner and permissions. A file must not
  // move at all.
  const bool stable = expected.isDirectory()
                          ? now.device == expected.device && now.inode == expected.inode && now.mode == expected.mode &&
                                now.user == expected.user && now.group == expected.group
                          : now == expected;
  if (!stable) throwLegacyArtifactFailure(Failure::unsafePath);
}

std::vector<LegacyArtifactACLEntry> LocalModelLegacyArtifactTrustPolicy::accessControlEntries(int descriptor) {
  errno = 0;
  const AclHandle acl(::acl_get_fd(descriptor));
  if (acl.get() == nullptr) {
    // A volume without ACLs: the mode alone governs.
    if (errno == ENOTSUP || errno == EOPNOTSUPP) return {};
    failDescriptor(errno);
  }
  if (::acl_valid(acl.get()) != 0) throwLegacyArtifactFailure(Failure::unsafePath);
  std::vector<LegacyArtifactACLEntry> entries;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    errno = 0;
    const int found = ::acl_get_entry(acl.get(), which, &entry);
    if (found < 0) failDescriptor(errno);
    if (found == 0) break;
    // One past the limit is enough to refuse.
    if (entries.size() == kMaximumEntries) throwLegacyArtifactFailure(Failure::unsafePath);
    entries.push_back(parseEntry(entry));
  }
  return entries;
}

std::vector<std::uint8_t> LocalModelLegacyArtifactTrustPolicy::defaultACL(int descriptor) {
  // The stored form: a 4-byte header and 8 bytes per entry, so this holds one entry more
  // than the limit; a larger one fails with ERANGE.
  std::array<std::uint8_t, 4 + 8 * (kMaximumEntries + 1)> buffer{};
  const ssize_t size = ::fgetxattr(descriptor, "system.posix_acl_default", buffer.data(), buffer.size());
  if (size < 0) {
    if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return {};
    failDescriptor(errno);
  }
  if (static_cast<std::size_t>(size) > 4 + 8 * kMaximumEntries) throwLegacyArtifactFailure(Failure::unsafePath);
  return {buffer.begin(), buffer.begin() + size};
}

}  // namespace murmurel
