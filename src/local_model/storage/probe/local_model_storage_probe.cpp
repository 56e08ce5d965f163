// Runs primitives of the model store in a process of its own, so that a test can trace
// its system calls or run it as another user. Prints "ok", "ok:<bytes read>" or the
// description of the storage error on stdout. The calls of the primitives proper are
// framed on stderr by "murmurel-probe-begin" and "murmurel-probe-end".
//
//   local_model_storage_probe tour <folder>        every kind of open, in an empty folder
//   local_model_storage_probe read <folder> <name>
//   local_model_storage_probe read-only <folder> <name>
//   local_model_storage_probe open-private <folder> <name>
//   local_model_storage_probe open <app-support folder>            a writable open, released at once
//   local_model_storage_probe open-read-only <app-support folder>  a read-only open and a read of
//                                                                  the generation state file
//   local_model_storage_probe version

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "base/file_system.h"
#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_managed_storage_error.h"
#include "local_model/storage/local_model_managed_storage_posix.h"
#include "local_model/storage/local_model_managed_storage_posix_read_only.h"
#include "local_model/storage/local_model_state_posix.h"

namespace {

using namespace murmurel;
using Entry = LocalModelStateEntryID;

void mark(const char* text) {
  // Straight to the descriptor, so the marker is one write call between the others.
  [[maybe_unused]] const auto written = ::write(2, text, std::strlen(text));
}

std::string tour(const LocalModelStorageDirectoryDescriptor& root) {
  const auto state = LocalModelManagedStoragePOSIX::openOrCreatePrivateDirectory(root, LocalModelManagedDirectoryID::state);
  const auto marker = LocalModelManagedStoragePOSIX::createExclusiveRegularFile(state.descriptor, "marker");
  LocalModelManagedStoragePOSIX::writeAll("marker", marker);
  (void)LocalModelManagedStoragePOSIX::readRegularFile(state.descriptor, "marker", 4096);
  (void)LocalModelManagedStoragePOSIXReadOnly::readRegularFile(state.descriptor, "marker", 4096);
  (void)LocalModelManagedStoragePOSIXReadOnly::openPrivateDirectoryIfPresent(root, "state");
  const auto slot = LocalModelStatePOSIX::openOrCreate(Entry{"slot"}, state.descriptor);
  LocalModelStatePOSIX::replaceContents("value", slot.descriptor);
  (void)LocalModelStatePOSIX::read(slot.descriptor, 4096);
  (void)LocalModelStatePOSIX::read(Entry{"slot"}, state.descriptor, 4096);
  (void)LocalModelStatePOSIX::validatedIdentityIfPresent(Entry{"slot"}, state.descriptor);
  (void)LocalModelStatePOSIX::openOrCreateEnvelopeDirectory(
      Entry::activeEnvelope(LocalModelManagedStateFile::generation), state.descriptor);
  (void)LocalModelStatePOSIX::openEnvelopeDirectory(Entry::activeEnvelope(LocalModelManagedStateFile::generation),
                                                    state.descriptor, 0700);
  (void)LocalModelStatePOSIX::snapshot(state.descriptor);
  LocalModelStatePOSIX::claimExclusive(Entry{"slot"}, Entry{"claimed"}, state.descriptor);
  return "ok";
}

// The storage's own opens take the application-support folder by its path.
std::string openStorage(const std::string& mode, const std::string& appSupport) {
  if (mode == "open") {
    (void)LocalModelManagedStorage::open(appSupport, nullptr, FileSystem::standard());
    return "ok";
  }
  const auto storage = LocalModelManagedStorage::openReadOnly(appSupport, FileSystem::standard());
  if (!storage) return "absent";
  const auto value = LocalModelManagedStoragePOSIX::readStateFile(
      LocalModelManagedStateFile::generation, storage->stateDescriptor(), LocalModelStateEnvelopeAccess::readOnly);
  return value ? "ok:" + *value : "ok:nothing";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "version") {
    std::cout << "ok" << std::endl;
    return 0;
  }
  if ((mode == "open" || mode == "open-read-only") && argc == 3) {
    std::string result;
    mark("murmurel-probe-begin\n");
    try {
      result = openStorage(mode, argv[2]);
    } catch (const LocalModelManagedStorageError& error) {
      result = error.description();
    }
    mark("murmurel-probe-end\n");
    std::cout << result << std::endl;
    return 0;
  }
  if (argc < 3 || (mode != "tour" && argc < 4)) {
    std::cerr << "usage: local_model_storage_probe tour|read|read-only|open-private|open|open-read-only <folder> [name]\n";
    return 2;
  }
  FileSystem& fileSystem = FileSystem::standard();
  const int fd = fileSystem.openAt(AT_FDCWD, argv[2], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    std::cerr << "cannot open " << argv[2] << ": " << std::strerror(-fd) << "\n";
    return 2;
  }
  const LocalModelStorageDirectoryDescriptor folder(fileSystem, fd);
  const std::string name = argc > 3 ? argv[3] : "";

  std::string result;
  mark("murmurel-probe-begin\n");
  try {
    if (mode == "tour") {
      result = tour(folder);
    } else if (mode == "read") {
      const auto data = LocalModelManagedStoragePOSIX::readRegularFile(folder, name, 4096);
      result = data ? "ok:" + *data : "absent";
    } else if (mode == "read-only") {
      result = "ok:" + LocalModelManagedStoragePOSIXReadOnly::readRegularFile(folder, name, 4096);
    } else if (mode == "open-private") {
      result = LocalModelManagedStoragePOSIXReadOnly::openPrivateDirectoryIfPresent(folder, name) ? "ok" : "absent";
    } else {
      result = "unknown mode";
    }
  } catch (const LocalModelManagedStorageError& error) {
    result = error.description();
  }
  mark("murmurel-probe-end\n");
  std::cout << result << std::endl;
  return 0;
}
