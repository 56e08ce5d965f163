#pragma once

// The in-memory records that the state layout, the envelopes and the state-file commit
// hand to each other. None of them is written as such.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/uuid.h"
#include "local_model/storage/local_model_managed_storage_types.h"
#include "local_model/storage/local_model_state_documents.h"
#include "local_model/storage/local_model_storage_descriptor.h"

namespace murmurel {

// The open folder, "payload" and "manifest.json" of one envelope.
struct LocalModelStateEnvelopeDescriptors {
  LocalModelStorageDirectoryDescriptor directory;
  LocalModelStorageOwnedDescriptor payload;
  LocalModelStorageOwnedDescriptor manifest;
};

// The two envelopes of one state file, by folder name.
struct LocalModelStateEnvelopePair {
  LocalModelStateEnvelopeDescriptors active;
  LocalModelStateEnvelopeDescriptors inactive;
};

// How the envelopes' files are opened: read-write for a storage that may stage writes,
// read-only for one that never writes (which may sit on a read-only mount).
enum class LocalModelStateEnvelopeAccess : std::uint8_t { readWrite, readOnly };

// Which of a state file's two folders an envelope is.
enum class LocalModelEnvelopeRole : std::uint8_t { active, inactive };

// The envelope that holds a state file's current value.
struct LocalModelCanonicalEnvelope {
  LocalModelEnvelopeRole role = LocalModelEnvelopeRole::active;
  LocalModelStateEnvelopeDescriptors envelope;
  LocalModelStateEnvelopeDocument document;
};

// Which digest a manifest must carry to pass validation: its body's own (a canonical
// manifest) or the empty text (a prepared one). No manifest passes as both.
enum class LocalModelStateEnvelopeDigest : std::uint8_t { canonical, prepared };

// The input of one envelope's initialization. `canonical` is true for the ".active"
// folder, whose first manifest carries its digest.
struct LocalModelEnvelopeInitialization {
  LocalModelStateEntryID entry;
  LocalModelManagedStateFile file = LocalModelManagedStateFile::generation;
  Uuid layoutID;
  bool canonical = false;
};

// Which envelope holds the state file now and which one receives the next write.
struct LocalModelStateEnvelopeSelection {
  LocalModelStateEntryID currentEntry;
  LocalModelStateEntryID stagingEntry;
  LocalModelStateEnvelopeDescriptors currentEnvelope;
  LocalModelStateEnvelopeDescriptors stagingEnvelope;
  LocalModelStateEnvelopeDocument currentDocument;
};

// The input of one staged write; `data` holds at most kLocalModelStatePayloadByteLimit
// bytes.
struct LocalModelStateStageRequest {
  LocalModelManagedStateFile file = LocalModelManagedStateFile::generation;
  std::string data;
  LocalModelStorageOperationID operationID;
  LocalModelStateCommitAuthority authority;
};

// The result of preparing a staged write.
struct LocalModelStateStagePreparation {
  using Envelopes = LocalModelStateEnvelopePair;

  LocalModelStateLayout layout;
  Envelopes envelopes;
  LocalModelStateEnvelopeSelection selection;
  LocalModelStateEnvelopeDocument proposed;
  LocalModelStateEnvelopeIdentity stagingIdentity;
};

// Names one storage object for the life of the process. A serial number, not an
// address: a storage object freed and another allocated at the same place must not
// accept the first one's staged files.
class LocalModelManagedStorageSerial {
 public:
  // A number no other call in this process has answered.
  static LocalModelManagedStorageSerial next();

  std::uint64_t value() const { return value_; }
  bool operator==(const LocalModelManagedStorageSerial&) const = default;

 private:
  explicit LocalModelManagedStorageSerial(std::uint64_t value) : value_(value) {}
  std::uint64_t value_;
};

// One state write that is staged but not yet published, handed by the storage to the
// state file's owner and shared by reference. Letting it go has no effect on disk:
// whatever it left there is dealt with by the next staged write or at the next open.
class LocalModelStagedStateFile {
 public:
  struct Fields {
    LocalModelManagedStateFile file = LocalModelManagedStateFile::generation;
    LocalModelStorageOperationID operationID;
    LocalModelStateCommitAuthority authority;
    LocalModelStateLayout layout;
    LocalModelStateEntryID currentEntry;
    LocalModelStateEntryID stagingEntry;
    LocalModelStateEnvelopeDescriptors currentEnvelope;
    LocalModelStateEnvelopeDescriptors stagingEnvelope;
    LocalModelStateEnvelopeDocument current;
    LocalModelStateEnvelopeDocument proposed;
  };

  LocalModelStagedStateFile(Fields fields, LocalModelManagedStorageSerial storage)
      : fields_(std::move(fields)), storage_(storage) {}
  LocalModelStagedStateFile(const LocalModelStagedStateFile&) = delete;
  LocalModelStagedStateFile& operator=(const LocalModelStagedStateFile&) = delete;

  LocalModelManagedStateFile file() const { return fields_.file; }
  const LocalModelStorageOperationID& operationID() const { return fields_.operationID; }
  const LocalModelStateCommitAuthority& authority() const { return fields_.authority; }
  const LocalModelStateLayout& layout() const { return fields_.layout; }
  const LocalModelStateEntryID& currentEntry() const { return fields_.currentEntry; }
  const LocalModelStateEntryID& stagingEntry() const { return fields_.stagingEntry; }
  const LocalModelStateEnvelopeDescriptors& currentEnvelope() const { return fields_.currentEnvelope; }
  const LocalModelStateEnvelopeDescriptors& stagingEnvelope() const { return fields_.stagingEnvelope; }
  const LocalModelStateEnvelopeDocument& current() const { return fields_.current; }
  const LocalModelStateEnvelopeDocument& proposed() const { return fields_.proposed; }

  // Whether `storage` is the storage object that staged this file; the commit acts
  // only on files of its own storage.
  bool isStagedBy(LocalModelManagedStorageSerial storage) const { return storage_ == storage; }

  // Set by the commit, under the storage's locks.
  bool published() const { return published_.load(); }
  void markPublished() { published_.store(true); }
  bool uncertain() const { return uncertain_.load(); }
  void markUncertain() { uncertain_.store(true); }

 private:
  const Fields fields_;
  const LocalModelManagedStorageSerial storage_;
  std::atomic<bool> published_{false};
  std::atomic<bool> uncertain_{false};
};

}  // namespace murmurel
