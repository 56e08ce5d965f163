#pragma once

// Whether a file or folder found where older versions kept the model files can be
// trusted: nobody but the current user may have put it there or changed it. The entry
// must be the effective user's, its mode must give no write to group or others, and its
// POSIX ACL must give write to nobody else (a named user other than the owner, the owning
// group or a named group with write that the mask lets through). A regular file may not
// carry a default ACL. The policy answers a snapshot of the ACL, so a caller can prove
// later that nothing about the entry changed, and re-reads the descriptor's status
// between its steps to refuse an entry that changes while it looks (a file in any field;
// a folder in its identity, type, owner or permissions, since its times move with every
// entry added beside ours).
//
// Everything here works on open descriptors; nothing is looked up by path.

#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

struct stat;

namespace murmurel {

// The status of one entry; all eleven fields take part in equality.
struct LegacyArtifactMetadata {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t byteCount = 0;
  std::uint64_t linkCount = 0;
  std::uint32_t mode = 0;  // file type bits included
  std::uint32_t user = 0;
  std::uint32_t group = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanoseconds = 0;

  static LegacyArtifactMetadata of(const struct stat& status);

  bool isDirectory() const;
  bool isRegularFile() const;

  bool operator==(const LegacyArtifactMetadata&) const = default;
};

// Why an older model file was not measured.
enum class LegacyArtifactMeasurementFailure : std::uint8_t {
  // The file, or a folder on its way, does not exist (on the first look only).
  missing,
  // A link, a non-folder, a second hard link, an entry others may write, a changed
  // identity, an entry that vanished after it was seen.
  unsafePath,
  // EPERM or EACCES.
  permissionDenied,
  // A read error, a failed status of an open descriptor, a shortage of memory or
  // descriptors.
  inputOutput,
};

std::string_view toString(LegacyArtifactMeasurementFailure failure);

class LegacyArtifactMeasurementException : public std::exception {
 public:
  explicit LegacyArtifactMeasurementException(LegacyArtifactMeasurementFailure failure) : failure_(failure) {}
  LegacyArtifactMeasurementFailure failure() const { return failure_; }
  const char* what() const noexcept override;

 private:
  LegacyArtifactMeasurementFailure failure_;
};

[[noreturn]] void throwLegacyArtifactFailure(LegacyArtifactMeasurementFailure failure);

// Which walk is running, and so what a name that does not exist means: `missing` on the
// first look, `unsafePath` on the walk that proves nothing moved.
enum class LegacyArtifactMeasurementPhase : std::uint8_t { observation, verification };

// The error-number rule of a walk: ENOENT is `missing` while observing and `unsafePath`
// while verifying; EPERM and EACCES `permissionDenied`; ENOTDIR and ELOOP (a link where
// a folder or the file should be) `unsafePath`; anything else `inputOutput`.
LegacyArtifactMeasurementFailure classifyLegacyWalkError(int error, LegacyArtifactMeasurementPhase phase);

// The error-number rule of a call on an open descriptor: EPERM and EACCES
// `permissionDenied`; EIO, ENOMEM, ENFILE and EMFILE `inputOutput`; anything else,
// 0 included, `unsafePath`.
LegacyArtifactMeasurementFailure classifyLegacyDescriptorError(int error);

// One entry of an access ACL as the file system holds it.
struct LegacyArtifactACLEntry {
  std::uint32_t tag = 0;        // ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_GROUP, ACL_MASK, ACL_OTHER
  std::uint32_t qualifier = 0;  // the user or group id of ACL_USER and ACL_GROUP entries, else 0
  std::uint32_t permissions = 0;  // ACL_READ | ACL_WRITE | ACL_EXECUTE

  bool operator==(const LegacyArtifactACLEntry&) const = default;
};

// What the policy saw of one entry's access control: its owner, the entries of its
// access ACL in the list's own order (the three that mirror the mode included; none on a
// volume without ACLs) and the stored form of its default ACL (empty when it has none).
struct LegacyArtifactACLSnapshot {
  std::uint32_t owner = 0;
  std::vector<LegacyArtifactACLEntry> entries;
  std::vector<std::uint8_t> defaultACL;

  bool operator==(const LegacyArtifactACLSnapshot&) const = default;
};

class LocalModelLegacyArtifactTrustPolicy {
 public:
  // More entries than this refuse the entry.
  static constexpr std::size_t kMaximumEntries = 128;

  LocalModelLegacyArtifactTrustPolicy() = delete;

  // The whole policy for an open descriptor whose status the caller has just taken.
  // Throws LegacyArtifactMeasurementException unsafePath, permissionDenied or
  // inputOutput; never missing.
  static LegacyArtifactACLSnapshot inspect(int descriptor, const LegacyArtifactMetadata& expectedMetadata);

  // The rules applied to what was read: unsafePath for an entry that is not the
  // effective user's, a mode with group or other write, more than kMaximumEntries
  // entries, an ACL entry of an unknown kind or one that gives write to anybody but the
  // owner past the mask, and a default ACL on a regular file.
  static void evaluate(const LegacyArtifactMetadata& metadata, const LegacyArtifactACLSnapshot& snapshot);

 private:
  static void requireStableMetadata(int descriptor, const LegacyArtifactMetadata& expected);
  static std::vector<LegacyArtifactACLEntry> accessControlEntries(int descriptor);
  static std::vector<std::uint8_t> defaultACL(int descriptor);
};

}  // namespace murmurel
