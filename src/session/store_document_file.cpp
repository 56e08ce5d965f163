#include "session/store_document_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/corrupt_file.h"
#include "base/file_system.h"
#include "base/json.h"

namespace murmurel {
namespace {

using Json = nlohmann::json;

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// nullopt: no file. Reads at most maxBytes + 1 bytes whatever the file claims.
std::optional<std::string> readBounded(FileSystem& fileSystem, const std::filesystem::path& path,
                                       std::size_t maxBytes) {
  // O_NONBLOCK: a FIFO in the file's place must not hang the application at start.
  const int opened = fileSystem.open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (opened < 0) {
    if (opened == -ENOENT) return std::nullopt;
    throw StoreDocumentError("cannot open the file: " + errnoText(-opened));
  }
  const UniqueFd fd(fileSystem, opened);
  struct stat info {};
  if (const int inspected = fileSystem.fstat(fd.get(), &info); inspected != 0) {
    throw StoreDocumentError("cannot inspect the file: " + errnoText(-inspected));
  }
  if (!S_ISREG(info.st_mode)) throw StoreDocumentError("not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) {
    throw StoreDocumentError("larger than " + std::to_string(maxBytes) + " bytes");
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // The file may have grown since fstat; look for more, within the limit.
      if (bytes.size() > maxBytes) throw StoreDocumentError("larger than " + std::to_string(maxBytes) + " bytes");
      bytes.resize(std::min(maxBytes + 1, bytes.size() + 4096));
    }
    // The file system retries EINTR itself.
    const ssize_t got = fileSystem.read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) throw StoreDocumentError("cannot read the file: " + errnoText(static_cast<int>(-got)));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

// Refuses deep or crowded documents while they are parsed, before they cost memory.
Json parseBounded(const std::string& bytes, const StoreDocumentFile::Limits& limits) {
  std::size_t values = 0;
  auto guard = [&](int depth, Json::parse_event_t event, Json&) {
    using Event = Json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) {
      if (static_cast<std::size_t>(depth) + 1 > limits.maxDepth) {
        throw StoreDocumentError("nested deeper than " + std::to_string(limits.maxDepth) + " levels");
      }
    }
    if (event != Event::object_end && event != Event::array_end && ++values > limits.maxValues) {
      throw StoreDocumentError("more than " + std::to_string(limits.maxValues) + " values");
    }
    return true;
  };
  try {
    return Json::parse(bytes, guard);
  } catch (const Json::parse_error& error) {
    // nlohmann's own text quotes the bytes around the error, which may be the
    // user's words: only the position goes further.
    throw StoreDocumentError("not valid JSON (byte " + std::to_string(error.byte) + ")");
  }
}

struct DocumentShape {
  std::size_t depth = 0;
  std::size_t values = 0;
};

// Counted the way parseBounded counts, without recursion.
DocumentShape shapeOf(const Json& document) {
  DocumentShape shape;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&document, 1}};
  while (!pending.empty()) {
    const auto [value, level] = pending.back();
    pending.pop_back();
    shape.values += 1;
    if (!value->is_structured()) continue;
    shape.depth = std::max(shape.depth, level);
    if (value->is_object()) shape.values += value->size();  // the keys
    for (const Json& child : *value) pending.emplace_back(&child, level + 1);
  }
  return shape;
}

}  // namespace

StoreDocumentFile::StoreDocumentFile(FileSystem& fileSystem, std::filesystem::path path, Limits limits)
    : fileSystem_(fileSystem), path_(std::move(path)), limits_(limits) {}

void StoreDocumentFile::removeStaleTemporaryCopies() const { removeStaleTemporaryFiles(fileSystem_, path_); }

std::optional<Json> StoreDocumentFile::load() const {
  removeStaleTemporaryCopies();
  std::optional<std::string> bytes = readBounded(fileSystem_, path_, limits_.maxBytes);
  if (!bytes) return std::nullopt;
  return parseBounded(*bytes, limits_);
}

std::optional<std::string> StoreDocumentFile::keepAside(SystemTime now) {
  // A retry keeps the time of the first attempt: the name says when the file was found bad.
  if (!pendingKeepAside_) pendingKeepAside_ = now;
  std::optional<std::string> keptAs;
  try {
    keptAs = moveAsideAsCorrupt(fileSystem_, path_, *pendingKeepAside_);
  } catch (const std::system_error& error) {
    throw StoreDocumentError(error.what());
  }
  pendingKeepAside_.reset();
  return keptAs;
}

void StoreDocumentFile::write(const Json& document) {
  const DocumentShape shape = shapeOf(document);
  if (shape.depth > limits_.maxDepth || shape.values > limits_.maxValues) {
    throw StoreDocumentError("the document would hold more than " + std::to_string(limits_.maxValues) + " values");
  }
  const std::string bytes = json::write(document);
  if (bytes.size() > limits_.maxBytes) {
    throw StoreDocumentError("the document would be larger than " + std::to_string(limits_.maxBytes) + " bytes");
  }
  if (pendingKeepAside_) keepAside(*pendingKeepAside_);
  writeFileAtomically(fileSystem_, path_, bytes, AtomicWriteOptions{0600, false});
}

}  // namespace murmurel
