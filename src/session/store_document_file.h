#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/iso8601.h"

namespace murmurel {

class FileSystem;

// Why a store's file could not be read, parsed or written. The text names sizes, byte
// offsets and keys, never the user's words, so it may go into the log.
class StoreDocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The JSON file behind one of the small stores: read once when the store is made,
// rewritten whole and atomically after every change, readable by the user only.
// The same limits hold for reading and writing, so whatever is written can be read back.
class StoreDocumentFile {
 public:
  struct Limits {
    std::size_t maxBytes;
    std::size_t maxDepth;   // nesting levels; the top-level object is level 1
    std::size_t maxValues;  // every key, value, object and array counts one
  };

  // Reads, moves and writes the file through `fileSystem`, which must outlive it.
  StoreDocumentFile(FileSystem& fileSystem, std::filesystem::path path, Limits limits);

  const std::filesystem::path& path() const { return path_; }

  // The parsed document, or nullopt when there is no file. Throws StoreDocumentError
  // when the file exists but cannot be read or parsed within the limits. Removes the
  // temporary copies that saves killed in earlier runs left beside the file first.
  std::optional<nlohmann::json> load() const;

  // Removes the temporary copies of the file that saves killed midway left behind, as
  // far as they are our own and older than this process. Never throws.
  void removeStaleTemporaryCopies() const;

  // Renames the unreadable file to "<name>.corrupt-<UTC time>" (with "-2", "-3" ...
  // when that name is taken) and returns the new name; nullopt when the file has gone
  // meanwhile. On failure the file stays, and every later write() tries the move again
  // first and fails while it cannot, so the unreadable file is never overwritten.
  // Throws StoreDocumentError on failure.
  std::optional<std::string> keepAside(SystemTime now);

  // Encodes the document compactly and replaces the file (mode 0600). Throws
  // StoreDocumentError, json::JsonWriteError or std::system_error.
  void write(const nlohmann::json& document);

 private:
  FileSystem& fileSystem_;
  std::filesystem::path path_;
  Limits limits_;
  std::optional<SystemTime> pendingKeepAside_;
};

}  // namespace murmurel
